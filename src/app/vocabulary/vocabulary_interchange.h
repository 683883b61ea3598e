#pragma once
// Vocabulary files the user brings in and takes out: a two-column CSV
// (heard-as form, word) or the vocabulary JSON document. Import reads the
// whole file within a size limit, merges its words into the model's and
// validates the result before anything changes; export writes every word.
// Failures carry the text the page shows.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/time/clock.h"
#include "core/vocabulary/vocabulary_entry.h"

namespace vantoril::app {

class VocabularyModel;

enum class VocabularyFileFormat { csv, json };

// Failure of an import or export, with the user-facing text as what().
class VocabularyInterchangeError : public base::Error {
public:
    explicit VocabularyInterchangeError(const std::string& message);
};

struct VocabularyInterchange {
    VocabularyInterchange() = delete;

    // Far above the largest valid vocabulary in either format.
    static constexpr std::size_t maximumImportBytes = 8 * 1024 * 1024;

    static constexpr const char* kNotAnExport = "That file is not a Vantoril vocabulary export.";
    static constexpr const char* kNotText = "That file could not be read as text.";
    static constexpr const char* kTooLarge = "That file is too large for a vocabulary (more than 8 MB).";
    static constexpr const char* kNotWritten = "The vocabulary could not be written to that location.";

    // From the file name alone: a ".json" extension (any case) is JSON,
    // everything else CSV.
    static VocabularyFileFormat formatForPath(const std::filesystem::path& path);

    // The words of a file (its suggestions and dismissed keys are ignored).
    // UTF-16 with a byte-order mark is decoded as such; CSV without one is
    // UTF-8, else ISO Latin-1. Throws VocabularyInterchangeError, or the
    // CSV reader's and the rules' errors whose texts the page shows as is.
    static std::vector<core::VocabularyEntry> read(const std::filesystem::path& path,
                                                   const base::Clock& clock = base::wallClock());

    // Reads, merges into the model's words and validates; only then replaces
    // the model's words and starts a save. Throws as read(), and the merge's
    // VocabularyError; the model is unchanged on every failure.
    static void importInto(VocabularyModel& model, const std::filesystem::path& path,
                           const base::Clock& clock = base::wallClock());

    // The file's bytes: the JSON document (version 1, no suggestions, no
    // dismissed keys) or CSV rows in UTF-8 without a byte-order mark.
    static std::string exportText(const std::vector<core::VocabularyEntry>& entries, VocabularyFileFormat format);

    // Writes atomically. A link at the path is followed and the file it
    // points to replaced, keeping an existing file's permissions. Throws
    // VocabularyInterchangeError(kNotWritten).
    static void write(const std::vector<core::VocabularyEntry>& entries, const std::filesystem::path& path,
                      VocabularyFileFormat format);
};

}  // namespace vantoril::app
