// Usage: home-preview OUTPUT.png [capture]
// Lays out the home page over a fixed history in a private temporary folder
// and saves a picture of it: by default the day's dashboard with both
// cards, with "capture" a meeting being recorded with its words so far.
#include <QApplication>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <random>

#include "base/concurrency/manual_executor.h"
#include "app/views/capture_header_view.h"
#include "app/views/home_page.h"
#include "app/views/live_level_waveform_view.h"
#include "support/home/home_actions_recorder.h"

namespace {

using namespace vantoril::app;

// The store's side of the page with fixed values.
struct PreviewSource : HomePageSource {
    // captureHeader() takes its phase from here too, so the one flag keeps both answers in step.
    MenuCapturePhase phase() const override { return capturing ? MenuCapturePhase::recording : MenuCapturePhase::idle; }
    std::string failureMessage() const override { return {}; }
    CaptureHeaderInput captureHeader() const override {
        // Only the phase depends on the flag; the other fields are filled in even when idle.
        CaptureHeaderInput input;
        input.phase = phase();
        input.activeMode = vantoril::core::TranscriptionMode::meeting;
        input.activeSource = vantoril::capture::AudioCaptureSource::microphoneAndSystem;
        input.activeLanguage = vantoril::core::SpeechLanguage::english;
        input.partialTranscript = "so the plan is to ship the export fix on Monday and keep the toolbar compact";
        input.shortcutLabel = "Super+Space";
        input.activation = CaptureActivationBehavior::toggle;
        return input;
    }
    AccentStyle accent() const override { return AccentStyle::standard(); }
    float rmsLevel() const override { return 0.3f; }
    HomeCards cards() const override {
        return HomeCards::make(GlobalShortcutStatus::inactive(AccessibilityGrantDiagnosis::neverGranted), "Super+Space",
                               false, true);
    }
    SetupBarState setupBar() const override {
        SetupBarState state;
        state.profile.id = "builtin.dictation";
        state.profile.name = "Dictation";
        state.inputDevices = {{"alsa_input.usb", "USB Microphone", true}};
        state.resolvedModelName = "Parakeet v3 · Multilingual";
        state.ruleCandidate = SetupBarState::RuleCandidate{"Mail", true};
        return state;
    }
    SetupBarMenus setupBarMenus() const override { return {}; }
    std::vector<CaptureModeProfile> modeProfiles() const override { return {}; }
    std::vector<vantoril::core::SpeechModelDescriptor> modelCatalogue() const override { return {}; }
    void transcribeFile(const std::filesystem::path&) override {}
    // Drops the rule and never calls the callback, so nothing may wait for its result here.
    void saveRule(const AppRule&, std::function<void(std::optional<std::string>)>) override {}
    // main sets this before it builds the page, so the page never sees it change.
    bool capturing = false;
};

HistoryEntry entry(int number, const char* created, const char* text, const char* app, double seconds) {
    HistoryEntry e;
    std::string digits = std::to_string(number);
    // Pads the number with zeros to the 12 digits of the last UUID group: 5 becomes eleven zeros
    // and a 5. The parsed result is dereferenced unchecked, so the text must stay a valid UUID,
    // and numbers must differ for ids to differ.
    e.id = *base::UUID::fromString("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
    // Also dereferenced unchecked: every fixture date must parse as ISO 8601.
    e.createdAt = *base::parseISO8601(created);
    e.text = text;
    e.rawText = text;
    e.modelID = "local.parakeet-tdt-v3";
    // An empty name leaves the field as it was default-constructed instead of storing an empty
    // string.
    if (app[0] != '\0') e.applicationName = app;
    e.audioDuration = seconds;
    e.detectedLanguages = {vantoril::core::SpeechLanguage::english};
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: home-preview OUTPUT.png [capture]\n");
        return 2;
    }
    QApplication application(argc, argv);
    namespace fs = std::filesystem;
    // The random suffix keeps runs started side by side out of each other's folder, which matters
    // because the whole folder is deleted at the end.
    fs::path folder = fs::temp_directory_path() / ("home-preview-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    int status = 0;
    {
        // Everything that uses the folder lives in this block, so the page, model and store handle
        // are destroyed before the folder is removed. Within it the order matters as well: later
        // objects take references to earlier ones and are destroyed before them.
        vantoril::capture::RecordingFileStore files(folder);
        RecordingFolder recordings(files);
        base::ManualExecutor executor;
        HistoryModel model(std::make_shared<HistoryStore>(folder), recordings, executor);
        // Dated to fit the page's fixed clock, 15:00 UTC on 12 December: entries 3 to 5 fall on
        // that day, entry 2 on the day before and entry 1 a week earlier. Moving the clock means
        // moving these dates too.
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

        // Locale and zone are fixed, so the machine's own settings don't shift an entry to another
        // day or change how its time is written.
        LocaleFormatting formatting("en_US", DayCalendar::inZone("UTC"), "UTC");
        test_support::HomeActionsRecorder actions;
        PreviewSource source;
        // Any other third argument is accepted and gives the default dashboard.
        source.capturing = argc == 3 && std::string(argv[2]) == "capture";
        HomePage window(source,
                        {model,
                         actions,
                         formatting,
                         [] { return std::string("Super+Space"); },
                         [] { return *base::parseISO8601("2025-12-12T15:00:00Z"); },
                         folder / "Recordings",
                         {}},
                        actions, actions);
        window.resize(980, 1180);
        // A few frames of a steady level, as the timer would draw them.
        for (int frame = 0; frame < 90; ++frame) window.captureHeader()->waveform()->stepFrame(1.0 / 30);
        // No event loop runs in this tool; the single processEvents call delivers the events
        // pending after show, before the picture is taken.
        window.show();
        application.processEvents();
        // grab() has the widget paint itself into a pixmap, so nothing on the screen can cover it.
        // A failed save only sets the status, so the cleanup below still runs.
        if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
            std::fprintf(stderr, "home-preview: could not write %s\n", argv[1]);
            status = 1;
        }
    }
    // With an error code remove_all reports failure without throwing, so a leftover folder doesn't
    // change the exit status.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
