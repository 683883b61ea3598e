/*
 * Gates file transcription by phase and media type, and runs the rule sheet as a state machine:
 * open() starts editing, save() waits, and saveFinished() closes the sheet or returns it to
 * editing.
 */
#include "app/presenters/home_page.h"

#include <algorithm>

namespace vantoril::app {

bool TranscribeFileCommand::isEnabled(MenuCapturePhase phase) {
    return phase == MenuCapturePhase::idle || phase == MenuCapturePhase::failed;
}

bool isAudioOrVideoType(std::string_view mimeType, const std::vector<std::string>& ancestors) {
    auto media = [](std::string_view type) { return type.starts_with("audio/") || type.starts_with("video/"); };
    return media(mimeType) || std::any_of(ancestors.begin(), ancestors.end(), media);
}

void HomeRuleSheet::open(const AppRule& rule) {
    // Only the id is compared, so the typed rule, its error and a running save survive.
    if (isOpen() && rule_ && rule_->id == rule.id) return;
    stage_ = Stage::editing;
    rule_ = rule;
    error_.reset();
    ++generation_;
}

bool HomeRuleSheet::save(const AppRule& edited) {
    if (stage_ != Stage::editing) return false;
    stage_ = Stage::saving;
    rule_ = edited;
    error_.reset();
    return true;
}

void HomeRuleSheet::saveFinished(const std::optional<std::string>& failure) {
    // An answer that arrives after the sheet was closed is ignored.
    if (stage_ != Stage::saving) return;
    if (!failure) {
        close();
        return;
    }
    stage_ = Stage::editing;
    error_ = failure;
    ++generation_;
}

void HomeRuleSheet::close() {
    stage_ = Stage::closed;
    rule_.reset();
    error_.reset();
}

}  // namespace vantoril::app
