#pragma once
// The vantoril executable on a dictation desktop (X11, or any AppDesktop)
// with a QA root: its
// preferences written before the start, the tiny model set installed as a
// download leaves it (files and receipt) from a loopback hub that also serves
// the running application, and readers of what the application leaves under
// the QA root (the last dictation's metrics, history.json, the day log, the
// capsule's stored place).
// Shared by the end-to-end test and the latency benchmark.
//
// Include after <gtest/gtest.h> or <benchmark/benchmark.h>: the desktop
// header brings in Xlib.

#include <X11/keysym.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/preference_types.h"
#include "support/common/temp_dir.h"
#include "support/desktop/dictation_desktop.h"
#include "support/vantoril_desktop/app_desktop.h"
#include "support/vantoril_desktop/file_open_gate.h"

namespace mlrt::testing {
class WeightBlobWriter;
}

namespace vantoril::e2e {

// What the QA preferences set before the application starts.
struct DictationPreferences {
    bool toggle = false;  // the shortcut starts and stops on presses instead of being held
    bool keepRecordings = false;
    // The capsule shown at rest too, as a new user has it; off, it shows
    // only during a capture.
    bool capsuleAtRest = false;
    // Where the capsule stands; absent: the default place.
    std::optional<app::QuickAccessPlacement> capsulePlacement;
};

// When the model set is installed: before the start (the application
// prepares it at once), or only when the test calls installModelSet() (as
// when another program installs it meanwhile; the application has nothing
// to prepare before the first capture).
enum class ModelSetInstall { beforeStart, byTheTest };

// Extra work inside the tiny model set's encoder (see
// ossavin::testing::ModelSetFiles::encoderWork); empty: the tiny encoder.
using EncoderWork = std::function<std::string(mlrt::testing::WeightBlobWriter& weights)>;

// A finished dictation as the application reported it in its metrics file.
struct DeliveredDictation {
    std::string outcome;  // "inserted", "copied", "saved" or "noSpeech"
    double releaseToDeliveryTime = 0;
    double audioDuration = 0;
    // Every number of the metrics file by its key (the stage timings in
    // seconds: captureStopTime, transcriptionWallTime, insertionCallTime, …).
    std::map<std::string, double> numbers;
};

struct HistoryRecord {
    std::string text;
    std::optional<std::string> recordingPath;
};

class VantorilOnDesktop {
public:
    // The shortcut: Control+F9 (no window manager binding uses it).
    static inline const std::vector<unsigned long> kShortcut = {XK_Control_L, XK_F9};

    // The desktop is the caller's; `scratch` holds everything of this run.
    VantorilOnDesktop(test_support::DictationDesktop& desktop, const std::filesystem::path& scratch,
                      EncoderWork encoderWork = {});
    VantorilOnDesktop(AppDesktop& desktop, const std::filesystem::path& scratch, EncoderWork encoderWork = {});
    ~VantorilOnDesktop();
    VantorilOnDesktop(const VantorilOnDesktop&) = delete;
    VantorilOnDesktop& operator=(const VantorilOnDesktop&) = delete;

    // Writes the preferences, installs the model set and starts the
    // executable; returns once its main window shows and it holds the
    // shortcut. Throws std::runtime_error with what did not happen.
    void start(const DictationPreferences& preferences, ModelSetInstall install = ModelSetInstall::beforeStart);
    // Installs the model set as a download leaves it (files and receipt),
    // without loading it.
    void installModelSet();
    // Holds the application's loading of every model installed so far at
    // the open() of its program file until the gate lets go (see
    // FileOpenGate); their install and receipt checks pass meanwhile.
    // Throws std::runtime_error when there is no model or it cannot be held.
    std::unique_ptr<FileOpenGate> holdModelLoading() const;
    // SIGTERM and the exit status within the bound.
    std::optional<int> quit();

    bool capsuleShown();
    bool microphoneInUse();
    // The sound server's recording streams open now, by index. Each capture
    // opens one of its own, and the server never hands an index out twice:
    // an index not seen before is a new capture.
    std::vector<unsigned> microphoneStreams();

    std::optional<DeliveredDictation> lastDictation() const;
    std::vector<HistoryRecord> history() const;
    // The capsule's place as the next start reads it from the stored
    // preferences; nothing before they are written.
    std::optional<app::QuickAccessPlacement> storedCapsulePlacement() const;
    // The capture phases the application moved through, as "from>to" in the
    // order of its day log.
    std::vector<std::string> phaseMoves() const;
    // Every event of its day log, one a line with its time (whole seconds)
    // and payload: a failure's message tells a capture still waiting for its
    // model or transcription from one held after them.
    std::string diagnosticEvents() const;

    const std::filesystem::path& qaRoot() const { return qaRoot_; }
    // The QA variables of a run in `scratch` (NAME=value): a command of ours
    // reaches the running application only with them.
    static std::vector<std::string> qaEnvironment(const std::filesystem::path& scratch);

    // The transcript of the tiny model set for any speech.
    static constexpr const char* kTranscript = "hola mundo";

private:
    struct Served;
    // The QA run's preferences, which the application keeps in its root.
    std::filesystem::path preferencesFile() const;
    std::unique_ptr<AppDesktop> x11Desktop_;
    AppDesktop& desktop_;
    std::filesystem::path scratch_;
    std::filesystem::path qaRoot_;
    EncoderWork encoderWork_;
    std::unique_ptr<Served> served_;
    std::unique_ptr<test_support::ChildProcess> process_;
};

}  // namespace vantoril::e2e
