/*
 * Turns a problem with a data or recording file into one sentence for the user, and neither
 * touches a file nor keeps state. Where the wording depends on the kind of data, a switch on the
 * enum picks it, and paths and reasons are joined in as given. The read and save warnings share
 * the helpers between them: when a link is to blame, the text is built from a display name, the
 * link's reason and a common ending.
 */
#include "app/store/data_file_warnings.h"

#include "base/fs/data_file.h"

namespace vantoril::app {

std::string keptAsideWarning(DataFile file, const std::filesystem::path& aside) {
    const std::string where = aside.string();
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when DataFile grows. Only a value outside the enum gets past the switch, and it yields an
    // empty text.
    switch (file) {
        case DataFile::settings: return "Settings could not be read and were reset; the old file was kept as " + where;
        case DataFile::history:
            return "History could not be read and was kept as " + where + "; new dictations go to a new History";
        case DataFile::vocabulary:
            return "Vocabulary could not be read and was kept as " + where + "; new words go to a new Vocabulary";
        case DataFile::rules:
            return "App rules could not be read and were kept as " + where + "; new rules go to a new list";
        case DataFile::modes:
            return "Custom modes could not be read and were kept as " + where + "; new modes go to a new list";
    }
    return {};
}

// Takes no DataFile, so the path is all that tells the user which file is meant.
std::string keptAsideAtSaveWarning(const std::filesystem::path& path, const std::filesystem::path& aside) {
    return "Something stood in the place of " + path.string() + " and was kept as " + aside.string() +
           "; the file was saved anew";
}

std::string keptAsideFolderWarning(const std::filesystem::path& folder, const std::filesystem::path& aside) {
    return "Something stood in the place of the folder " + folder.string() + " and was kept as " + aside.string() +
           "; the folder is made anew";
}

// The error's two texts are set into a fixed sentence: problem() opens it and must read as a
// clause, and remedy() follows the semicolon and must read as an instruction that "to keep
// recordings again" can continue.
std::string recordingNotKeptWarning(const capture::RecordingsFolderError& refused, LostRecording lost) {
    switch (lost) {
        case LostRecording::dictationRecording:
            return refused.problem() + ", so the recording of this dictation was not kept; " + refused.remedy() +
                   " to keep recordings again";
        case LostRecording::meetingRecording:
            return refused.problem() + ", so the recording of this meeting was not kept; " + refused.remedy() +
                   " to keep recordings again";
        // Leaves the switch for the longer text below, so that return is the normal answer for
        // this case and not just a fallback.
        case LostRecording::recoveryFile: break;
    }
    return refused.problem() +
           ", so this dictation was not written to the file that lets an interrupted dictation be recovered; " +
           refused.remedy() + " so that interrupted dictations can be recovered again";
}

namespace {

// The name opens the sentence and is followed by "could not be", so it has to fit that phrase and
// match the names spelled out in the other switches.
std::string nameOf(DataFile file) {
    switch (file) {
        case DataFile::settings: return "Settings";
        case DataFile::history: return "History";
        case DataFile::vocabulary: return "Vocabulary";
        case DataFile::rules: return "App rules";
        case DataFile::modes: return "Custom modes";
    }
    return {};
}

// Whether the store reads its file only at the start, so that a link
// mended while the application runs is read only at the next start.
bool readOnlyAtStart(DataFile file) {
    // A value outside the enum counts as read only at the start, which gives the stricter advice
    // to restart.
    switch (file) {
        case DataFile::settings:
        case DataFile::history:
        case DataFile::vocabulary: return true;
        case DataFile::rules:
        case DataFile::modes: return false;
    }
    return true;
}

// Here "it" means the link, so the reason placed before this ending must have named one. Being a
// string_view, it is converted to std::string before it is joined with +.
constexpr std::string_view untilMendedAndRestarted =
    "changes are not saved until it leads to a file and Vantoril starts again";

}  // namespace

std::string notReadWarning(DataFile file, const std::filesystem::path& path,
                           const std::optional<std::string>& brokenLinkAtStart) {
    const std::string where = path.string();
    // A broken link is answered before the switch, because then no kind of file is saved until the
    // link is mended. For a reason R, history ends "R; changes are not saved until it leads to a
    // file and Vantoril starts again", while rules and modes stop after "leads to a file".
    if (brokenLinkAtStart)
        return nameOf(file) + " could not be read from " + where + " when Vantoril started: " + *brokenLinkAtStart +
               "; " +
               (readOnlyAtStart(file) ? std::string(untilMendedAndRestarted)
                                      : "changes are not saved until it leads to a file");
    // Without a link to blame the consequences differ: settings fall back to defaults, history
    // stops saving, and the other three move the unreadable file aside at their next save.
    switch (file) {
        case DataFile::settings: return "Settings could not be read from " + where + "; the defaults are used";
        case DataFile::history:
            return "History could not be read from " + where + "; new dictations are not saved until it can be read";
        case DataFile::vocabulary:
            return "Vocabulary could not be read from " + where + "; it is kept aside when the next word is saved";
        case DataFile::rules:
            return "App rules could not be read from " + where + "; the file is kept aside when the next rule is saved";
        case DataFile::modes:
            return "Custom modes could not be read from " + where +
                   "; the file is kept aside when the next mode is saved";
    }
    return {};
}

std::string notSavedWarning(DataFile file, const std::filesystem::path& path, const std::exception_ptr& failure) {
    // Not const, because a link's reason may be appended to it below.
    std::string where = path.string();
    // Rethrowing is how the type inside an exception_ptr is found out. A null failure throws
    // nothing and goes straight to the plain texts.
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const base::fs::DataFileNotReadError& notRead) {
        // Refused until the next start reads the file: told as the link
        // stands now, since the user may have mended it meanwhile.
        const std::string undone = file == DataFile::vocabulary ? "the last change was undone; " : "";
        // A link still broken needs mending and a restart; without a broken link now, the text
        // below asks for the restart alone.
        if (notRead.brokenLink())
            return nameOf(file) + " could not be saved to " + where + ": " + *notRead.brokenLink() + "; " + undone +
                   std::string(untilMendedAndRestarted);
        return nameOf(file) + " could not be saved to " + where +
               ": it led to no file when Vantoril started, so it was not read; " + undone +
               "changes are not saved until Vantoril starts again";
    } catch (const base::fs::DataFileLinkError& broken) {
        where += ": " + broken.reason();
    } catch (...) {}
    // Reached with no failure given, with a link error, or with another exception whose own text
    // is dropped. With a link error the reason sits after the path, as in "saved to PATH: REASON;
    // the change was not made". Settings and history say the changes are still unsaved, the other
    // three that the change is gone.
    switch (file) {
        case DataFile::settings:
            return "Settings could not be saved to " + where + "; recent changes are not saved yet";
        case DataFile::history: return "History could not be saved to " + where + "; recent changes are not saved yet";
        case DataFile::vocabulary: return "Vocabulary could not be saved to " + where + "; the last change was undone";
        case DataFile::rules: return "App rules could not be saved to " + where + "; the change was not made";
        case DataFile::modes: return "Custom modes could not be saved to " + where + "; the change was not made";
    }
    return {};
}

}  // namespace vantoril::app
