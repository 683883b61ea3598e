#include "app/store/data_file_warnings.h"

namespace vantoril::app {

std::string keptAsideWarning(DataFile file, const std::filesystem::path& aside) {
    const std::string where = aside.string();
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

std::string keptAsideAtSaveWarning(const std::filesystem::path& path, const std::filesystem::path& aside) {
    return "Something stood in the place of " + path.string() + " and was kept as " + aside.string() +
           "; the file was saved anew";
}

std::string keptAsideFolderWarning(const std::filesystem::path& folder, const std::filesystem::path& aside) {
    return "Something stood in the place of the folder " + folder.string() + " and was kept as " + aside.string() +
           "; the folder is made anew";
}

std::string recordingNotKeptWarning(const std::filesystem::path& folder) {
    return "Vantoril cannot write to the Recordings folder " + folder.string() +
           ", so the recording of this dictation was not kept; make the folder writable to keep recordings again";
}

namespace {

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

}  // namespace

std::string notReadWarning(DataFile file, const std::filesystem::path& path,
                           const std::optional<std::string>& brokenLink) {
    const std::string where = path.string();
    if (brokenLink)
        return nameOf(file) + " could not be read from " + where + ": " + *brokenLink +
               "; changes are not saved until it leads to a file";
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

std::string notSavedWarning(DataFile file, const std::filesystem::path& path,
                            const std::optional<std::string>& brokenLink) {
    const std::string where = path.string() + (brokenLink ? ": " + *brokenLink : "");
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
