#include "platform/keychain/secret_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/common/poll.h"

namespace platform {
namespace {

constexpr const char* kApplicationID = "app.vantoril.Vantoril.tests";

// A private D-Bus session with a real Secret Service (gnome-keyring, unlocked
// with a login password), so tests never touch the user's keyring. The
// daemons are ours: started here, stopped by pid in the destructor. The
// library reaches the session bus through DBUS_SESSION_BUS_ADDRESS and keeps
// that connection for the life of the process, so this binary sets it once,
// for all its tests, before any of them runs.
class PrivateSecretService {
public:
    PrivateSecretService() {
        char pattern[] = "/tmp/secret-service-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        std::filesystem::create_directory(folder_ / "home");
        std::filesystem::create_directory(folder_ / "run");
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);

        // A session bus without service folders: nothing is started on
        // demand, so the only Secret Service on it is the unlocked one below.
        const auto config = folder_ / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << folder_.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        int addressPipe[2];
        if (::pipe(addressPipe) != 0) throw std::runtime_error("pipe failed");
        bus_ = ::fork();
        if (bus_ == 0) {
            ::close(addressPipe[0]);
            quiet();
            const std::string printAddress = "--print-address=" + std::to_string(addressPipe[1]);
            const std::string configFile = "--config-file=" + config.string();
            ::execlp("dbus-daemon", "dbus-daemon", configFile.c_str(), "--nofork", printAddress.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(addressPipe[1]);
        address_ = readLine(addressPipe[0]);
        ::close(addressPipe[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");

        int passwordPipe[2];
        if (::pipe(passwordPipe) != 0) throw std::runtime_error("pipe failed");
        keyring_ = ::fork();
        if (keyring_ == 0) {
            ::dup2(passwordPipe[0], 0);
            ::close(passwordPipe[0]);
            ::close(passwordPipe[1]);
            quiet();
            ::clearenv();
            ::setenv("HOME", (folder_ / "home").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
            ::setenv("PATH", "/usr/bin:/bin", 1);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                     nullptr);
            ::_exit(127);
        }
        ::close(passwordPipe[0]);
        [[maybe_unused]] const auto written = ::write(passwordPipe[1], "pw", 2);
        ::close(passwordPipe[1]);
    }

    ~PrivateSecretService() {
        for (const pid_t pid : {keyring_, bus_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(folder_);
    }

    const std::string& address() const { return address_; }

private:
    // The daemons' own output must not hold the test's output open.
    static void quiet() {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }

    static std::string readLine(int fd) {
        std::string line;
        pollfd waiting{fd, POLLIN, 0};
        char c = 0;
        while (::poll(&waiting, 1, 10'000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    std::filesystem::path folder_;
    std::string address_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

class SecretServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        service_ = std::make_unique<PrivateSecretService>();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", service_->address().c_str(), 1);
    }
    void TearDown() override { service_.reset(); }

private:
    std::unique_ptr<PrivateSecretService> service_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment);

class SecretStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<SecretStore> store;

    void SetUp() override {
        // The keyring needs a moment to claim its name and unlock its collection.
        ASSERT_TRUE(test_support::pollUntil(
            [&] {
                try {
                    auto candidate = std::make_unique<SecretStore>(kApplicationID);
                    // Ready once the login collection, created after the
                    // name is claimed, takes an item.
                    candidate->store("probe", "probe", "probe", "ready");
                    candidate->remove("probe", "probe");
                    store = std::move(candidate);
                    return true;
                } catch (const KeychainError&) {
                    return false;
                }
            },
            std::chrono::seconds(15), std::chrono::milliseconds(50)));
    }
};

TEST_F(SecretStoreTest, StoresReadsReplacesAndRemoves) {
    // Names of the form the key store will use; each test uses its own accounts.
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "openai-api-key"), std::nullopt);

    store->store("app.vantoril.Vantoril", "openai-api-key", "Vantoril OpenAI key", "sk-first-000000");
    store->store("app.vantoril.Vantoril", "other-account", "Other", "other value");
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "openai-api-key"), "sk-first-000000");

    // The same service and account replace the value; no second item appears.
    store->store("app.vantoril.Vantoril", "openai-api-key", "Vantoril OpenAI key", "sk-second-11111");
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "openai-api-key"), "sk-second-11111");
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "other-account"), "other value");

    store->remove("app.vantoril.Vantoril", "openai-api-key");
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "openai-api-key"), std::nullopt);
    store->remove("app.vantoril.Vantoril", "openai-api-key");  // nothing left: no error
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "other-account"), "other value");

    // Another application's schema never sees these items.
    const SecretStore other("app.someone.Else");
    EXPECT_EQ(other.read("app.vantoril.Vantoril", "other-account"), std::nullopt);
}

TEST_F(SecretStoreTest, RefusesValuesItCannotHandOut) {
    EXPECT_THROW(store->store("s", "a", "label", std::string(SecretStore::kMaximumSecretBytes + 1, 'k')),
                 KeychainError);
    EXPECT_EQ(store->read("s", "a"), std::nullopt);

    store->store("s", "bytes", "label", std::string("\xff\xfe not text", 11));
    try {
        store->read("s", "bytes");
        FAIL() << "read bytes that are not UTF-8 as text";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::kInvalidData);
        EXPECT_STREQ(error.what(), "Keychain error 0");
    }
}

}  // namespace
}  // namespace platform
