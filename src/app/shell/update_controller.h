#pragma once
// Update control. On this system updates come from the package manager:
// no updater is packaged, so the controller normally has no factory and
// reports that updates are not configured. The logic is kept whole so a
// build that ships an updater only passes its factory and feed settings.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vantoril::app {

class AppUpdater {
public:
    virtual ~AppUpdater() = default;
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;
    // handler runs on the GUI thread after each change of canCheckForUpdates.
    virtual void observeCanCheckForUpdates(std::function<void()> handler) = 0;
};

struct UpdateConfiguration {
    static constexpr const char* kFeedURLKey = "UpdateFeedURL";
    static constexpr const char* kPublicKeyKey = "UpdatePublicKey";

    std::string feedURL;
    std::string publicKey;
    friend bool operator==(const UpdateConfiguration&, const UpdateConfiguration&) = default;

    // An https feed address and a key that is standard base64 of exactly 32
    // bytes once white space at its ends is trimmed; absent otherwise.
    static std::optional<UpdateConfiguration> fromInfo(const std::map<std::string, std::string>& info);
};

class UpdateController {
public:
    using UpdaterFactory = std::function<std::shared_ptr<AppUpdater>()>;
    static constexpr const char* kNotConfigured = "Updates are not configured in this build.";

    UpdateController(std::optional<std::map<std::string, std::string>> info, UpdaterFactory makeUpdater);
    ~UpdateController();
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Makes and starts the updater once; nothing when not configured.
    void start();
    // Starts a check, or queues one until a check is possible; false when
    // updates are not configured.
    bool checkForUpdates();

    const std::optional<std::string>& configurationIssue() const noexcept { return configurationIssue_; }
    // Whether this build can check for updates at all; otherwise the package
    // manager brings them and no check is offered.
    bool isConfigured() const noexcept { return !configurationIssue_; }
    bool hasUpdater() const noexcept { return updater_ != nullptr; }

private:
    void makeUpdater();

    UpdaterFactory factory_;
    std::shared_ptr<AppUpdater> updater_;
    bool checkRequested_ = false;
    std::optional<std::string> configurationIssue_;
    std::shared_ptr<UpdateController*> self_;  // lifetime token for the observer
};

}  // namespace vantoril::app
