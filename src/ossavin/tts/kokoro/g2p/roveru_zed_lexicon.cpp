#include "ossavin/tts/kokoro/g2p/roveru_zed_lexicon.h"

#include <optional>
#include <string_view>
#include <variant>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"

namespace ossavin {

namespace {

// What is wrong with the file's content, in words that quote none of it.
struct RomanceLexiconFormatError {
    std::string detail;
};

// Fills the lexicon from the parser's events, without a tree.
class RomanceLexiconReader : public base::json::EventHandler {
public:
    explicit RomanceLexiconReader(const LexiconLimits& limits) : limits_(limits) {}

    void enter(const base::json::CodingPath& path, base::json::Value::Kind kind) override {
        using Kind = base::json::Value::Kind;
        if (path.size() + 1 > limits_.maximumDepth)
            fail("nested deeper than " + std::to_string(limits_.maximumDepth) + " levels");
        if (path.empty()) {
            if (kind != Kind::object) fail("the top level is not an object");
            return;
        }
        const auto member = memberOf(path);
        if (!member) return;  // inside a member the format does not know
        if (path.size() == 1) {
            if (kind != (*member == kHAspire ? Kind::array : Kind::object)) fail(wrongType(*member));
            if (*member == kLower) sawLower_ = true;
            return;
        }
        if (path.size() == 2 && *member != kHAspire) {
            if (kind != Kind::array) fail(wrongType(*member));
            count();
            current_ = &map(*member)[std::get<std::string>(path[1])];
            current_->clear();  // a repeated key keeps its last entry
            pieces_ = 0;
            return;
        }
        fail(wrongType(*member));
    }

    void leave(const base::json::CodingPath& path, base::json::Value::Kind) override {
        if (path.size() == 2) current_ = nullptr;
    }

    void scalar(const base::json::CodingPath& path, base::json::Value& value) override {
        if (path.empty()) fail("the top level is not an object");
        const auto member = memberOf(path);
        if (!member) return;
        if (path.size() == 1) {
            if (value.isNull() && *member != kLower) return;  // an optional member written as null
            fail(wrongType(*member));
        }
        if (!value.isString()) fail(wrongType(*member));
        if (*member == kHAspire) {
            count();
            lexicon_.hAspireWords.insert(std::move(value.asString()));
            return;
        }
        if (path.size() != 3) fail(wrongType(*member));
        if (++pieces_ > limits_.maximumTokensPerEntry)
            fail("an entry has more than " + std::to_string(limits_.maximumTokensPerEntry) + " pieces");
        *current_ += value.asString();
    }

    RoveruZedLexicon finish() {
        if (!sawLower_) fail("\"lower\" is missing");
        return std::move(lexicon_);
    }

private:
    static constexpr std::size_t kLower = 0;
    static constexpr std::size_t kCaseSensitive = 1;
    static constexpr std::size_t kHAspire = 2;
    static constexpr std::string_view kMembers[3] = {"lower", "caseSensitive", "hAspire"};

    [[noreturn]] static void fail(std::string detail) { throw RomanceLexiconFormatError{std::move(detail)}; }

    static std::string wrongType(std::size_t member) {
        return "\"" + std::string(kMembers[member]) + "\" is not " +
               (member == kHAspire ? "an array of strings" : "an object of arrays of strings");
    }

    static std::optional<std::size_t> memberOf(const base::json::CodingPath& path) {
        const auto* key = std::get_if<std::string>(&path[0]);
        if (!key) return std::nullopt;
        for (std::size_t m = 0; m < 3; ++m)
            if (*key == kMembers[m]) return m;
        return std::nullopt;
    }

    std::unordered_map<std::string, std::string>& map(std::size_t member) {
        return member == kLower ? lexicon_.lower : lexicon_.caseSensitive;
    }

    void count() {
        if (++entries_ > limits_.maximumEntries)
            fail("more than " + std::to_string(limits_.maximumEntries) + " entries");
    }

    const LexiconLimits& limits_;
    RoveruZedLexicon lexicon_;
    bool sawLower_ = false;
    std::string* current_ = nullptr;
    std::size_t entries_ = 0;
    std::size_t pieces_ = 0;
};

}  // namespace

const RoveruZedLexicon& RoveruZedLexicon::empty() {
    static const RoveruZedLexicon kEmpty;
    return kEmpty;
}

RoveruZedLexicon RoveruZedLexicon::load(const std::filesystem::path& file, const LexiconLimits& limits) {
    const auto failure = [&](const std::string& detail) {
        return RoveruZedError::inputProcessingFailed("Failed to load lexicon cache " + file.filename().string() + ": " +
                                                     detail);
    };
    std::optional<std::string> text;
    try {
        text = base::fs::readRegularFile(file, limits.maximumFileBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw failure("larger than " + std::to_string(limits.maximumFileBytes) + " bytes");
    } catch (const base::Error& error) {
        throw failure(error.what());
    }
    if (!text) throw failure("no such file");

    RomanceLexiconReader reader(limits);
    try {
        base::json::parseEvents(*text, reader);
        return reader.finish();
    } catch (const RomanceLexiconFormatError& error) {
        throw failure(error.detail);
    } catch (const base::json::DecodingError&) {
        // The parser's own text may quote the file's bytes.
        throw failure("not valid JSON");
    }
}

}  // namespace ossavin
