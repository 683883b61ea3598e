#pragma once
// The text form of an alias list, one alias per line: the spoken phrase,
// "=>" and the written term. Blank lines are allowed anywhere; there is no
// comment syntax.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "core/vocabulary/transcript_alias.h"

namespace vantoril::core {

// The first problem of an alias list, with its 1-based line. what() is the
// text the rule editor shows.
class TranscriptAliasListError : public base::Error {
public:
    enum class Kind {
        invalidSyntax,
        emptySpokenForm,
        emptyWrittenForm,
        unsupportedSpokenForm,
        duplicateSpokenForm,
        valueTooLong,
        tooManyAliases,
    };

    static constexpr const char* domainName = "VantorilCore.TranscriptAliasListError";

    static TranscriptAliasListError invalidSyntax(int line);
    static TranscriptAliasListError emptySpokenForm(int line);
    static TranscriptAliasListError emptyWrittenForm(int line);
    static TranscriptAliasListError unsupportedSpokenForm(int line);
    static TranscriptAliasListError duplicateSpokenForm(int line, int firstLine);
    // side is "spoken" or "written".
    static TranscriptAliasListError valueTooLong(int line, std::string side, int maximum);
    static TranscriptAliasListError tooManyAliases(int maximum);

    Kind kind() const noexcept { return kind_; }
    int line() const noexcept { return line_; }
    int firstLine() const noexcept { return firstLine_; }
    const std::string& side() const noexcept { return side_; }
    int maximum() const noexcept { return maximum_; }

    friend bool operator==(const TranscriptAliasListError& a, const TranscriptAliasListError& b) {
        return a.kind_ == b.kind_ && a.line_ == b.line_ && a.firstLine_ == b.firstLine_ && a.side_ == b.side_ &&
               a.maximum_ == b.maximum_;
    }

private:
    TranscriptAliasListError(Kind kind, const std::string& message, int line, int firstLine, std::string side,
                             int maximum);

    Kind kind_;
    int line_;
    int firstLine_;
    std::string side_;
    int maximum_;
};

struct TranscriptAliasList {
    TranscriptAliasList() = delete;

    static constexpr int maximumCount = 100;
    static constexpr int maximumSpokenLength = 120;
    static constexpr int maximumWrittenLength = 200;

    // The aliases in line order. Throws TranscriptAliasListError for the first
    // offending line; nothing partial is returned.
    static std::vector<TranscriptAlias> parse(std::string_view text);

    // "spoken => written" per alias, joined by line feeds, no final line feed;
    // aliases with an empty side are left out.
    static std::string serialize(const std::vector<TranscriptAlias>& aliases);
};

}  // namespace vantoril::core
