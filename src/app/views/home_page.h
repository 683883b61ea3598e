#pragma once
// The home page: "Today" with the "Transcribe file" command, then the
// capture header or the day header, the shortcut health and diagnostics
// consent cards, the statistics tiles, the setup bar and the recent
// dictations; it hosts the sheet in which the setup bar's rule is edited.
// The composition root answers HomePageSource from the store and calls the
// *Changed() methods when the values behind them change.
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/presenters/app_rule_editor.h"
#include "app/presenters/capture_header.h"
#include "app/presenters/home_cards.h"
#include "app/presenters/home_page.h"
#include "app/presenters/shell_theme.h"
#include "app/views/home_dashboard_view.h"
#include "app/views/setup_bar_view.h"

namespace vantoril::app {

class AppRuleEditorView;
class CaptureHeaderView;
class HomeCardsView;

// What the page reads of the store and the preferences, and the two pieces
// of store work it starts.
class HomePageSource {
public:
    virtual ~HomePageSource() = default;
    virtual MenuCapturePhase phase() const = 0;
    virtual std::string failureMessage() const = 0;
    virtual CaptureHeaderInput captureHeader() const = 0;
    virtual AccentStyle accent() const = 0;
    // The capture service's current level, read without waiting.
    virtual float rmsLevel() const = 0;
    virtual HomeCards cards() const = 0;
    virtual SetupBarState setupBar() const = 0;
    virtual SetupBarMenus setupBarMenus() const = 0;
    virtual std::vector<CaptureModeProfile> modeProfiles() const = 0;
    virtual std::vector<core::SpeechModelDescriptor> modelCatalogue() const = 0;
    // Starts the transcription; the store reports its outcome.
    virtual void transcribeFile(const std::filesystem::path& file) = 0;
    // Stores the rule and answers on the GUI thread with a failure's text.
    virtual void saveRule(const AppRule& rule, std::function<void(std::optional<std::string>)> finished) = 0;
};

class HomePage : public QScrollArea {
public:
    using FilePicker = std::function<std::optional<std::filesystem::path>(QWidget* parent)>;

    // `pickFile` defaults to the desktop's open dialog for audio and video.
    HomePage(HomePageSource& source, HomeDashboardView::Sources dashboard, HomeCardActions& cardActions,
             SetupBarActions& setupActions, FilePicker pickFile = {}, QWidget* parent = nullptr);
    ~HomePage() override;

    void phaseChanged();
    void captureChanged();
    void cardsChanged();
    void setupBarChanged();
    void historyChanged();

    // The setup bar's rule link: opens the sheet on the rule.
    void openRuleEditor(const AppRule& rule);
    // The toolbar command: picks a file and hands it to the store.
    void transcribeFile();

    QPushButton* transcribeFileButton() const { return transcribe_; }
    HomeDashboardView* dashboard() const { return dashboard_; }
    CaptureHeaderView* captureHeader() const { return captureHeader_; }
    HomeCardsView* cards() const { return cards_; }
    SetupBarView* setupBar() const { return setupBar_; }
    QDialog* ruleSheet() const { return ruleDialog_; }
    AppRuleEditorView* ruleEditor() const { return ruleEditor_; }
    const HomeRuleSheet& ruleSheetState() const { return ruleSheet_; }

private:
    void saveRule(const AppRule& rule);
    void ruleSaveFinished(const std::optional<std::string>& failure);
    void closeRuleSheet();

    HomePageSource& source_;
    RecentDictationActions& recentActions_;
    FilePicker pickFile_;
    QPushButton* transcribe_;
    HomeDashboardView* dashboard_;
    CaptureHeaderView* captureHeader_;
    HomeCardsView* cards_;
    SetupBarView* setupBar_;
    HomeRuleSheet ruleSheet_;
    QPointer<QDialog> ruleDialog_;
    AppRuleEditorView* ruleEditor_ = nullptr;
    // Store answers that arrive after the page is gone find this expired.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The desktop's open dialog over audio and video files.
std::optional<std::filesystem::path> pickAudioOrVideoFile(QWidget* parent);
// Whether the shared MIME database takes the file for audio or video.
bool isAudioOrVideoFile(const std::filesystem::path& file);

}  // namespace vantoril::app
