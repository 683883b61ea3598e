// Feeds arbitrary bytes to the vocabulary CSV and JSON readers, the alias
// list parser and the clean-up functions. Any crash, sanitizer report or
// exception other than the readers' own errors is a bug.
//
// The first byte picks the target; the rest is the input (split in two at
// the first NUL for the functions that compare two texts).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/coding_error.h"
#include "core/cleanup/correction_detector.h"
#include "core/cleanup/transcript_cleanup_validator.h"
#include "core/cleanup/transcript_filler_cleaner.h"
#include "core/vocabulary/transcript_alias_list.h"
#include "core/vocabulary/vocabulary_csv.h"
#include "core/vocabulary/vocabulary_document.h"
#include "core/vocabulary/vocabulary_error.h"
#include "core/vocabulary/vocabulary_rules.h"

namespace {

using namespace vantoril::core;

void fuzzCsv(std::span<const std::uint8_t> bytes) {
    const std::string text = VocabularyCSV::decodeText(bytes);
    try {
        const auto entries = VocabularyCSV::parse(text);
        (void)VocabularyCSV::serialize(entries);
        (void)VocabularyRules::merging(entries, {});
    } catch (const VocabularyCSVError&) {
    } catch (const VocabularyError&) {}
}

void fuzzDocument(std::string_view text) {
    try {
        const VocabularyDocument document = VocabularyDocument::fromJSON(text);
        (void)document.jsonText();
        (void)VocabularyRules::validate(document.entries);
    } catch (const base::json::DecodingError&) {
    } catch (const base::json::EncodingError&) {
    } catch (const VocabularyDocumentTooLarge&) {
    } catch (const VocabularyError&) {}
}

void fuzzAliases(std::string_view text) {
    try {
        (void)TranscriptAliasList::serialize(TranscriptAliasList::parse(text));
    } catch (const TranscriptAliasListError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t target = data[0] % 6;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const std::size_t split = text.find('\0');
    const std::string_view first = text.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
    switch (target) {
        case 0: fuzzCsv(rest); break;
        case 1: fuzzDocument(text); break;
        case 2: fuzzAliases(text); break;
        case 3: (void)TranscriptFillerCleaner::clean(text); break;
        case 4: (void)TranscriptCleanupValidator::validate(first, second); break;
        case 5: (void)CorrectionDetector::detect(first, second); break;
    }
    return 0;
}
