// inputs against a private PulseAudio daemon: two virtual microphones, the
// default one marked, monitors of outputs left out; and the capture
// module's message when no server answers.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json/json.h"
#include "cli/cli_test_fixture.h"
#include "support/pulse/pulse_daemon.h"

namespace vantoril::cli {
namespace {

class InputsCommandTest : public testing::CliTest {
protected:
    // The child sees only the variables in this map, so the server address has to be copied over
    // from the test process. PULSE_SERVER must be set there, because a null pointer cannot be
    // assigned to a string.
    std::map<std::string, std::string> pulseEnvironment(const test_support::PulseDaemon& daemon) const {
        auto env = environment();
        env["PULSE_SERVER"] = std::getenv("PULSE_SERVER");
        env["XDG_RUNTIME_DIR"] = daemon.runtimeDir().string();
        return env;
    }
};

// Zeta comes after Alpha by both uid and name, so its place at the top cannot come from
// alphabetical sorting.
TEST_F(InputsCommandTest, ListsTheInputDevicesWithTheDefaultFirst) {
    test_support::PulseDaemon daemon;
    daemon.loadPipeSource("zmic", 48000, 1, "Zeta Microphone");
    daemon.loadPipeSource("amic", 48000, 1, "Alpha Microphone");
    daemon.setDefaultSource("zmic");

    const auto text = testing::runCli({"inputs"}, {pulseEnvironment(daemon)});
    ASSERT_EQ(text.status, 0) << text.err;
    // The whole output is compared, so one more source, such as an output's monitor, would fail
    // the test.
    EXPECT_EQ(text.out,
              "INPUT UID\tDEFAULT\tNAME\n"
              "zmic\tyes\tZeta Microphone\n"
              "amic\tno\tAlpha Microphone\n");

    const auto json = testing::runCli({"inputs", "--json"}, {pulseEnvironment(daemon)});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              "[\n"
              "  {\n"
              "    \"isDefault\" : true,\n"
              "    \"name\" : \"Zeta Microphone\",\n"
              "    \"uid\" : \"zmic\"\n"
              "  },\n"
              "  {\n"
              "    \"isDefault\" : false,\n"
              "    \"name\" : \"Alpha Microphone\",\n"
              "    \"uid\" : \"amic\"\n"
              "  }\n"
              "]\n");
}

TEST_F(InputsCommandTest, NoSoundServerIsAnError) {
    auto env = environment();
    // The socket path lies in the test's own folder and is not created, and the runtime folder is
    // the private tmp, so a sound server of the user's is not found there.
    env["PULSE_SERVER"] = "unix:" + (dir / "no-such-socket").string();
    env["XDG_RUNTIME_DIR"] = (dir / "tmp").string();
    const auto result = testing::runCli({"inputs"}, {env});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // The wording after the prefix is left open; the newline count holds it to a single line.
    EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}  // namespace
}  // namespace vantoril::cli
