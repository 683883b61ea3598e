// Usage: home-preview OUTPUT.png
// Lays out the home page's cards, setup bar and dashboard over a fixed
// history in a private temporary folder and saves a picture of the window.
#include <QApplication>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <random>

#include "app/views/home_cards_view.h"
#include "app/views/home_dashboard_view.h"
#include "app/views/setup_bar_view.h"

namespace {

using namespace vantoril::app;

struct Quiet : RecentDictationActions, HomeCardActions, SetupBarActions {
    void openInHistory(const base::UUID&) override {}
    void openHistoryPage() override {}
    void fixWord(const HistoryEntry&) override {}
    void showNotice(const std::string&) override {}
    void openAccessibilitySettings() override {}
    void requestAccessibility() override {}
    void repairAccessibility() override {}
    void reconcileRuntimeState() override {}
    void setShareDiagnostics(bool) override {}
    void selectModeProfile(const std::string&) override {}
    void manageModes() override {}
    void setLanguage(vantoril::core::SpeechLanguage) override {}
    void setInputDeviceUID(const std::optional<std::string>&) override {}
    void refreshMicrophones() override {}
    void manageMicrophones() override {}
    void setMeetingAudioSource(vantoril::capture::AudioCaptureSource) override {}
    void setTiming(vantoril::core::TranscriptionTiming) override {}
    void useAutomaticRouting() override {}
    void useModel(const std::string&) override {}
    void openModels() override {}
    void editRule() override {}
    void adjustSettings() override {}
};

HistoryEntry entry(int number, const char* created, const char* text, const char* app, double seconds) {
    HistoryEntry e;
    std::string digits = std::to_string(number);
    e.id = *base::UUID::fromString("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
    e.createdAt = *base::parseISO8601(created);
    e.text = text;
    e.rawText = text;
    e.modelID = "local.parakeet-tdt-v3";
    if (app[0] != '\0') e.applicationName = app;
    e.audioDuration = seconds;
    e.detectedLanguages = {vantoril::core::SpeechLanguage::english};
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: home-preview OUTPUT.png\n");
        return 2;
    }
    QApplication application(argc, argv);
    namespace fs = std::filesystem;
    fs::path folder = fs::temp_directory_path() / ("home-preview-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    int status = 0;
    {
        HistoryStore store(folder);
        vantoril::capture::RecordingFileStore files(folder);
        RecordingFolder recordings(files);
        HistoryModel model(store, recordings);
        const HistoryEntry fixture[] = {
            entry(1, "2025-12-05T16:10:00Z", "Reminder to book the venue for the team offsite.", "Calendar", 14),
            entry(2, "2025-12-11T17:45:00Z", "Notes from the design review: keep the toolbar compact.", "Notes", 95),
            entry(3, "2025-12-12T09:05:00Z", "Thanks for the quick turnaround, the numbers look right to me.", "Mail",
                  65),
            entry(4, "2025-12-12T10:20:00Z", "Let's move the stand-up to half past ten tomorrow.", "Chat", 12),
            entry(5, "2025-12-12T11:02:00Z", "The export now keeps the original file names and skips empty folders.",
                  "Editor", 31),
        };
        for (const HistoryEntry& e : fixture) model.add(e, std::nullopt);

        LocaleFormatting formatting("en_US", DayCalendar::inZone("UTC"), "UTC");
        Quiet actions;
        QWidget window;
        window.resize(980, 1180);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(18);
        auto* cards = new HomeCardsView(actions, &window);
        cards->show(HomeCards::make(GlobalShortcutStatus::inactive(AccessibilityGrantDiagnosis::neverGranted),
                                    "Super+Space", false));
        auto* dashboard = new HomeDashboardView({model,
                                                 actions,
                                                 formatting,
                                                 [] { return std::string("Super+Space"); },
                                                 [] { return *base::parseISO8601("2025-12-12T15:00:00Z"); },
                                                 folder / "Recordings",
                                                 {}},
                                                &window);
        auto* bar = new SetupBarView(actions, &window);
        SetupBarState state;
        state.profile.id = "builtin.dictation";
        state.profile.name = "Dictation";
        state.inputDevices = {{"alsa_input.usb", "USB Microphone", true}};
        state.resolvedModelName = "Parakeet v3 · Multilingual";
        state.ruleCandidate = SetupBarState::RuleCandidate{"Mail", true};
        bar->show(state, {});
        column->addWidget(cards);
        column->addWidget(dashboard);
        column->addWidget(bar);
        window.show();
        application.processEvents();
        if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
            std::fprintf(stderr, "home-preview: could not write %s\n", argv[1]);
            status = 1;
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
