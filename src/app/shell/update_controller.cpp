/*
 * Checks the feed settings once at construction and keeps the factory only if they pass, so an
 * empty factory_ means not configured from then on. The updater is made on the first start or
 * check. A check asked for too early is remembered and run by the updater's own change handler.
 */
#include "app/shell/update_controller.h"

#include <QByteArray>
#include <QUrl>

namespace vantoril::app {

std::optional<UpdateConfiguration> UpdateConfiguration::fromInfo(const std::map<std::string, std::string>& info) {
    const auto feed = info.find(kFeedURLKey);
    if (feed == info.end()) return std::nullopt;
    const QUrl url(QString::fromStdString(feed->second), QUrl::StrictMode);
    // The scheme as written, not lower-cased: "HTTPS:" is not accepted.
    if (!url.isValid() || feed->second.rfind("https:", 0) != 0) return std::nullopt;
    const auto key = info.find(kPublicKeyKey);
    if (key == info.end()) return std::nullopt;
    // The trimmed text serves the check only; the result carries the key as it was written.
    const QByteArray trimmed = QByteArray::fromStdString(key->second).trimmed();
    const auto decoded = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32) return std::nullopt;
    return UpdateConfiguration{feed->second, key->second};
}

UpdateController::UpdateController(std::optional<std::map<std::string, std::string>> info, UpdaterFactory makeUpdater)
    : self_(std::make_shared<UpdateController*>(this)) {
    if (info && UpdateConfiguration::fromInfo(*info) && makeUpdater) {
        factory_ = std::move(makeUpdater);
    } else {
        configurationIssue_ = kNotConfigured;
    }
}

// Handlers still held by a living updater find null here and return.
UpdateController::~UpdateController() { *self_ = nullptr; }

void UpdateController::makeUpdater() {
    updater_ = factory_();
    if (!updater_) return;
    std::weak_ptr<UpdateController*> weak = self_;
    updater_->observeCanCheckForUpdates([weak] {
        auto self = weak.lock();
        if (!self || !*self) return;
        UpdateController& controller = **self;
        if (controller.checkRequested_ && controller.updater_ && controller.updater_->canCheckForUpdates()) {
            // Cleared before the check starts, so a handler call caused by that check does not
            // start another.
            controller.checkRequested_ = false;
            controller.updater_->checkForUpdates();
        }
    });
}

void UpdateController::start() {
    if (updater_ || !factory_) return;
    makeUpdater();
}

bool UpdateController::checkForUpdates() {
    if (!updater_) {
        if (!factory_) return false;
        makeUpdater();
        if (!updater_) return false;
    }
    if (updater_->canCheckForUpdates()) {
        updater_->checkForUpdates();
    } else {
        // A flag, not a count: several early requests lead to one check.
        checkRequested_ = true;
    }
    return true;
}

}  // namespace vantoril::app
