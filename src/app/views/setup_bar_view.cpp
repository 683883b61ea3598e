/*
 * Builds the fixed frame of the bar once, in the constructor, and fills in the chips, the summary
 * and the rule link in show(). A call with the same state and menus as the last one returns at
 * once; otherwise the old chips are dropped and new ones made, with a fresh menu from menuFor(). A
 * menu entry calls straight into the actions object and leaves the chip titles as they are, so a
 * choice appears in the bar when show() is next called with the changed state. The actions object
 * is held by reference and must outlive the view.
 */
#include "app/views/setup_bar_view.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QVBoxLayout>

#include "app/views/flow_layout.h"
#include "app/views/microphone_picker_view.h"
#include "app/views/qt_text.h"

namespace vantoril::app {
namespace {

// The freedesktop icon-theme name for a chip's symbol.
QString iconName(const std::string& symbol) {
    if (symbol == "globe") return "preferences-desktop-locale";
    if (symbol == "mic") return "audio-input-microphone";
    if (symbol == "desktopcomputer.and.speaker") return "computer";
    if (symbol == "bolt") return "media-playback-start";
    if (symbol == "cloud") return "network-server";
    if (symbol == "cpu") return "cpu";
    if (symbol == "person.2.wave.2") return "system-users";
    // A symbol not listed above falls back to this icon, so a new chip kind that should have its
    // own needs a line here.
    return "document-edit";
}

// An inline picker: checkable items, the current one checked.
template <class Value, class Choose>
void addPicker(QMenu* menu, const std::vector<std::pair<QString, Value>>& items, const Value& current, Choose choose) {
    // The group is exclusive by default, so checking one item clears the others. The menu owns it,
    // and a new one per call keeps two pickers in one menu apart. If no value equals current,
    // nothing is checked.
    auto* group = new QActionGroup(menu);
    for (const auto& [title, value] : items) {
        QAction* item = menu->addAction(title);
        item->setCheckable(true);
        item->setChecked(value == current);
        group->addAction(item);
        // The signal used is triggered, which setChecked() does not send, so filling the menu
        // never calls choose. The lambda copies the value because items belongs to the caller and
        // is gone by the time the user clicks.
        QObject::connect(item, &QAction::triggered, menu, [choose, value = value] { choose(value); });
    }
}

}  // namespace

SetupBarView::SetupBarView(SetupBarActions& actions, QWidget* parent) : QWidget(parent), actions_(actions) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto* title = new QLabel("SETUP", this);
    title->setContentsMargins(4, 0, 4, 0);
    stack->addWidget(title);
    chipArea_ = new QWidget(this);
    // The layout installs itself on its parent, and show() reaches it again through
    // chipArea_->layout().
    new FlowLayout(chipArea_, 8, 8);
    stack->addWidget(chipArea_);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(12);
    summary_ = new QLabel(this);
    summary_->setTextFormat(Qt::PlainText);
    // Ignoring the width hint stops a long summary from forcing a minimum width on the bar; with
    // its stretch of 1 the label takes what the two links leave over.
    summary_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // On a narrow page the line wraps rather than losing its end.
    summary_->setWordWrap(true);
    rule_ = new QPushButton(this);
    rule_->setFlat(true);
    adjust_ = new QPushButton(QString::fromUtf8("Adjust\u2026"), this);
    adjust_->setFlat(true);
    connect(rule_, &QPushButton::clicked, this, [this] { actions_.editRule(); });
    connect(adjust_, &QPushButton::clicked, this, [this] { actions_.adjustSettings(); });
    row->addWidget(summary_, 1);
    row->addSpacing(12);
    row->addWidget(rule_);
    row->addWidget(adjust_);
    stack->addLayout(row);
}

// The menu is a child of owner, which show() sets to the chip's button, so deleting the button
// deletes its menu and connections too.
QMenu* SetupBarView::menuFor(const SetupChip& chip, const SetupBarState& state, const SetupBarMenus& menus,
                             QWidget* owner) {
    auto* menu = new QMenu(owner);
    // The lambdas below capture this reference, which binds them to the actions object itself, not
    // to a local variable, so they stay valid after the function returns.
    SetupBarActions& actions = actions_;
    switch (chip.kind) {
        case SetupChip::Kind::mode: {
            std::vector<std::pair<QString, std::string>> items;
            // The name is shown but the id is passed on, so two profiles with the same name remain
            // separate choices.
            for (const auto& profile : menus.profiles) items.emplace_back(toQString(profile.name), profile.id);
            addPicker(menu, items, state.profile.id,
                      [&actions](const std::string& id) { actions.selectModeProfile(id); });
            menu->addSeparator();
            connect(menu->addAction(QString::fromUtf8("Manage modes\u2026")), &QAction::triggered, menu,
                    [&actions] { actions.manageModes(); });
            break;
        }
        case SetupChip::Kind::language: {
            std::vector<std::pair<QString, core::SpeechLanguage>> items;
            // The index is cast straight to the enum, so its values must run from 0 without gaps,
            // as many as there are raw values.
            for (std::size_t i = 0; i < core::RawEnum<core::SpeechLanguage>::rawValues.size(); ++i) {
                auto language = static_cast<core::SpeechLanguage>(i);
                items.emplace_back(toQString(core::displayName(language)), language);
            }
            addPicker(menu, items, state.language, [&actions](core::SpeechLanguage l) { actions.setLanguage(l); });
            break;
        }
        case SetupChip::Kind::microphone: {
            fillMicrophonePicker(
                menu,
                MicrophonePickerOptions::make(state.inputDevices, state.inputDeviceUID, state.favoriteInputDeviceUIDs,
                                              state.excludedInputDeviceUIDs),
                [&actions](const std::optional<std::string>& uid) { actions.setInputDeviceUID(uid); });
            menu->addSeparator();
            connect(menu->addAction("Refresh microphones"), &QAction::triggered, menu,
                    [&actions] { actions.refreshMicrophones(); });
            connect(menu->addAction(QString::fromUtf8("Manage microphones\u2026")), &QAction::triggered, menu,
                    [&actions] { actions.manageMicrophones(); });
            break;
        }
        case SetupChip::Kind::meetingAudio: {
            std::vector<std::pair<QString, capture::AudioCaptureSource>> items;
            for (capture::AudioCaptureSource source : capture::kAllAudioCaptureSources)
                items.emplace_back(toQString(meetingAudioTitle(source)), source);
            addPicker(menu, items, state.meetingAudioSource,
                      [&actions](capture::AudioCaptureSource s) { actions.setMeetingAudioSource(s); });
            break;
        }
        case SetupChip::Kind::timing: {
            std::vector<std::pair<QString, core::TranscriptionTiming>> items;
            for (core::TranscriptionTiming timing :
                 {core::TranscriptionTiming::live, core::TranscriptionTiming::afterRecording})
                items.emplace_back(toQString(core::title(timing)), timing);
            addPicker(menu, items, state.timing, [&actions](core::TranscriptionTiming t) { actions.setTiming(t); });
            break;
        }
        case SetupChip::Kind::model: {
            // This item stays outside the group that addPicker() makes for the fixed models, so
            // checking one side does not uncheck the other; the marks agree again once show()
            // rebuilds the menu.
            QAction* automatic = menu->addAction("Automatic routing");
            automatic->setCheckable(true);
            automatic->setChecked(menus.usesAutomaticModel);
            // Switching it off does nothing: a fixed model below leaves it.
            connect(automatic, &QAction::triggered, menu, [&actions, automatic](bool on) {
                if (on) {
                    actions.useAutomaticRouting();
                } else {
                    // The click has already cleared the mark when this runs, so it is put back.
                    // That sends toggled, not triggered, so the handler does not run again.
                    automatic->setChecked(true);
                }
            });
            menu->addSection("Fixed model");
            std::vector<std::pair<QString, std::string>> items;
            for (const auto& model : menus.models) items.emplace_back(toQString(model.name), model.id);
            addPicker(menu, items, menus.selectedModelID, [&actions](const std::string& id) { actions.useModel(id); });
            menu->addSeparator();
            connect(menu->addAction(QString::fromUtf8("Open Models\u2026")), &QAction::triggered, menu,
                    [&actions] { actions.openModels(); });
            break;
        }
    }
    return menu;
}

// Hides QWidget::show() for callers of this class, and does not itself make the bar visible.
void SetupBarView::show(const SetupBarState& state, const SetupBarMenus& menus) {
    if (shown_ && shown_->first == state && shown_->second == menus) return;
    // The copies are what the next call compares against, so anything the chips depend on must be
    // part of the equality of these two types.
    shown_.emplace(state, menus);
    SetupBarTexts texts = SetupBarTexts::make(state);
    for (QPushButton* chip : chips_) {
        chipArea_->layout()->removeWidget(chip);
        // Out of sight at once: the chip is deleted only when the event loop
        // gets to it, and a bar rebuilt while the window is first shown
        // (before the loop runs) would leave it drawn between the new chips.
        chip->hide();
        // A choice in a chip's own menu may lead back here while that menu is still sending its
        // signal; deleting the button at once would destroy the menu under it.
        chip->deleteLater();
    }
    // The old buttons are waiting for deletion, so chips() must stop handing them out now.
    chips_.clear();
    for (const SetupChip& chip : texts.chips) {
        // A push button keeps room for its menu's arrow beside the text; a
        // tool button that pops its menu at once draws it over the text.
        auto* button = new QPushButton(QIcon::fromTheme(iconName(chip.symbol)), toQString(chip.title), chipArea_);
        // setMenu() does not take ownership, which is why the button is also passed as the menu's
        // parent.
        button->setMenu(menuFor(chip, state, menus, button));
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        chipArea_->layout()->addWidget(button);
        chips_.push_back(button);
    }
    summary_->setText(toQString(texts.cleanupSummary));
    rule_->setVisible(texts.ruleLink.has_value());
    rule_->setText(texts.ruleLink ? toQString(*texts.ruleLink) : QString());
}

}  // namespace vantoril::app
