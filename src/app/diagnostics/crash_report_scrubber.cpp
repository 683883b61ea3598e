/*
 * Rewrites text in one left-to-right pass, replacing user names, home folders, tokens and certain
 * JSON values with "_" or "~". scrubText tries the replace helpers at each position whose
 * character could start a match and otherwise copies that character. The helpers share one
 * contract: on success they append the replacement and move the position past the match, on
 * failure they touch neither. scrubValue carries the same pass into JSON strings at depth, and
 * scrub applies both to the fields of a crash event.
 */
#include "app/diagnostics/crash_report_scrubber.h"

#include <array>
#include <cctype>
#include <cstdlib>

#include "base/json/json.h"
#include "core/diagnostics/diagnostic_json.h"

namespace vantoril::app {

namespace {

// The cast matters: isspace is undefined for negative values, which bytes above 127 become where
// char is signed.
bool endsNameSegment(char c) {
    return c == '/' || c == '"' || c == '\'' || std::isspace(static_cast<unsigned char>(c));
}

// The position must not exceed the text's size, or the unsigned subtraction wraps round and the
// length check passes wrongly.
bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool isTokenCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
           c == '/' || c == '=';
}

std::size_t skipSpaces(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// "userID" : "value"  ->  "userID":"_"
bool replaceMember(std::string_view text, std::size_t& at, std::string& out) {
    // Both quotes belong to the name, so a longer key such as "userIDs" does not match.
    static constexpr std::array<std::string_view, 3> names = {"\"userID\"", "\"hostname\"", "\"computerName\""};
    for (std::string_view name : names) {
        if (!startsWith(text, at, name)) continue;
        std::size_t p = at + name.size();
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        // Returning is enough here, without trying the other names: no two of them can match at
        // the same position.
        if (p >= text.size() || text[p] != ':') return false;
        ++p;
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        // Only string values are replaced; a number or null after the colon is copied as it
        // stands.
        if (p >= text.size() || text[p] != '"') return false;
        const std::size_t close = text.find('"', p + 1);
        if (close == std::string_view::npos) return false;
        // Written without the spaces that stood around the colon: "hostname" : "mac1" becomes
        // "hostname":"_".
        out.append(name).append(":\"_\"");
        at = close + 1;
        return true;
    }
    return false;
}

// Replaces the token after a prefix ("Bearer ", "X-Vantoril-Key: ").
bool replaceToken(std::string_view text, std::size_t& at, std::string& out) {
    struct Prefix {
        std::string_view text;
        bool colon;
    };
    // The header name must be followed by a colon, with spaces allowed on both sides, while
    // "bearer" needs at least one space or tab.
    static constexpr std::array<Prefix, 2> prefixes = {Prefix{"bearer", false}, Prefix{"x-vantoril-key", true}};
    for (const auto& prefix : prefixes) {
        if (!startsWithIgnoringCase(text, at, prefix.text)) continue;
        // A letter or digit just before means the prefix is the tail of a longer word, as in
        // "forbearer", and the text is left alone.
        if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) return false;
        std::size_t p = at + prefix.text.size();
        if (prefix.colon) {
            p = skipSpaces(text, p);
            if (p >= text.size() || text[p] != ':') return false;
            ++p;
        } else if (p >= text.size() || (text[p] != ' ' && text[p] != '\t')) {
            return false;
        }
        p = skipSpaces(text, p);
        std::size_t end = p;
        while (end < text.size() && isTokenCharacter(text[end])) ++end;
        if (end == p) return false;
        // Keeps the prefix with its original case and spacing. In "Bearer abc.1, next" the token
        // spans positions 7 to 12, so the output is "Bearer _" and the scan resumes at the comma.
        out.append(text.substr(at, p - at)).append("_");
        at = end;
        return true;
    }
    return false;
}

// /Users/<name> and /home/<name>: the name segment becomes "_".
bool replaceHomeSegment(std::string_view text, std::size_t& at, std::string& out) {
    for (std::string_view root : {std::string_view("/Users/"), std::string_view("/home/")}) {
        if (!startsWith(text, at, root)) continue;
        std::size_t end = at + root.size();
        while (end < text.size() && !endsNameSegment(text[end])) ++end;
        // An empty name, as in "/Users//x", is no match, so the caller can still try its other
        // rules.
        if (end == at + root.size()) return false;
        // For "/Users/ann/Library" this writes "/Users/_" and stops at the slash, so "/Library" is
        // then scanned like any other text.
        out.append(root).append("_");
        at = end;
        return true;
    }
    return false;
}

bool replacePrefixAtBoundary(std::string_view text, std::size_t& at, std::string_view prefix, std::string& out) {
    // The minimum length keeps an empty home directory, or a bare "/", from matching at every
    // slash.
    if (prefix.size() < 2 || !startsWith(text, at, prefix)) return false;
    const std::size_t end = at + prefix.size();
    // The prefix must end where a path segment ends: "/root/x" and a final "/root" match,
    // "/rootfs" does not.
    if (end < text.size() && !endsNameSegment(text[end])) return false;
    out.append("~");
    at = end;
    return true;
}

}  // namespace

ScrubRules ScrubRules::fromEnvironment() {
    const char* home = std::getenv("HOME");
    ScrubRules rules;
    // A home of "/" would turn ordinary paths into "~", so it counts as unset. Trailing slashes
    // are removed because the boundary check expects the separator after the prefix, not inside
    // it.
    if (home && std::string_view(home) != "/") {
        rules.homeDirectory = home;
        while (rules.homeDirectory.size() > 1 && rules.homeDirectory.back() == '/') rules.homeDirectory.pop_back();
    }
    return rules;
}

std::string CrashReportScrubber::scrubText(std::string_view text, const ScrubRules& rules) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        // Order decides the result: a home of "/home/ann" is caught by the first rule and comes
        // out as "/home/_", while "/data/ann" reaches the second and becomes "~".
        if (c == '/' &&
            (replaceHomeSegment(text, at, out) || replacePrefixAtBoundary(text, at, rules.homeDirectory, out) ||
             replacePrefixAtBoundary(text, at, "/root", out)))
            continue;
        if (c == '"' && replaceMember(text, at, out)) continue;
        // These letters are the first characters of the prefixes in replaceToken; a prefix
        // starting with another letter must be added here too, or it is never tried.
        if ((c == 'b' || c == 'B' || c == 'x' || c == 'X') && replaceToken(text, at, out)) continue;
        out.push_back(c);
        ++at;
    }
    return out;
}

namespace {

base::json::Value scrubValueAt(const base::json::Value& value, const ScrubRules& rules, int depth) {
    // The outermost value has depth 0, so depths 0 to 64 are processed and anything deeper becomes
    // "_". This also bounds the recursion.
    if (depth > CrashReportScrubber::kMaximumDepth) return base::json::Value("_");
    if (value.isString()) return base::json::Value(CrashReportScrubber::scrubText(value.asString(), rules));
    if (value.isArray()) {
        base::json::Value::Array items;
        items.reserve(value.size());
        for (const auto& item : value.asArray()) items.push_back(scrubValueAt(item, rules, depth + 1));
        return base::json::Value(std::move(items));
    }
    if (value.isObject()) {
        base::json::Value::Object members;
        for (const auto& [key, member] : value.asObject()) members.emplace(key, scrubValueAt(member, rules, depth + 1));
        return base::json::Value(std::move(members));
    }
    return value;
}

// Edits the frames in place; an absent trace, package or file name stays absent.
void scrubTrace(std::optional<CrashStackTrace>& trace, const ScrubRules& rules) {
    if (!trace) return;
    for (auto& frame : trace->frames) {
        if (frame.package) frame.package = CrashReportScrubber::scrubText(*frame.package, rules);
        if (frame.fileName) frame.fileName = CrashReportScrubber::scrubText(*frame.fileName, rules);
    }
}

}  // namespace

base::json::Value CrashReportScrubber::scrubValue(const base::json::Value& value, const ScrubRules& rules) {
    return scrubValueAt(value, rules, 0);
}

base::json::Value::Object CrashReportScrubber::payloadDictionary(const vantoril::core::DiagnosticEnvelope& envelope) {
    try {
        base::json::Value parsed = base::json::parse(vantoril::core::DiagnosticJSON::encode(envelope));
        // The envelope goes through its JSON text and back, so the result has the same member
        // names and value forms as the encoded envelope. This pointer refers into parsed, hence
        // the copy made below.
        const base::json::Value* payload = parsed.find("payload");
        if (!payload || !payload->isObject()) return {};
        base::json::Value::Object data = payload->asObject();
        // The envelope's number wins if the payload already has a member called "seq".
        data.insert_or_assign("seq", base::json::Value::integer(envelope.seq));
        return data;
    } catch (const std::exception&) {
        // A failure to encode or parse gives the same empty result as a missing payload, so
        // callers cannot tell the two apart.
        return {};
    }
}

// Works on its own copy of the event and returns it; a caller that wants to avoid copying can move
// the event in.
CrashEvent CrashReportScrubber::scrub(CrashEvent event, const ScrubRules& rules) {
    event.serverName.reset();
    if (event.threads)
        for (auto& thread : *event.threads) scrubTrace(thread.stacktrace, rules);
    if (event.exceptions)
        for (auto& exception : *event.exceptions) {
            exception.type = scrubText(exception.type, rules);
            exception.value = scrubText(exception.value, rules);
            scrubTrace(exception.stacktrace, rules);
        }
    if (event.debugImages)
        for (auto& image : *event.debugImages)
            if (image.codeFile) image.codeFile = scrubText(*image.codeFile, rules);
    if (event.context)
        for (auto& [name, members] : *event.context)
            for (auto& [key, value] : members) value = scrubValue(value, rules);
    if (event.extra)
        for (auto& [key, value] : *event.extra) value = scrubValue(value, rules);
    return event;
}

}  // namespace vantoril::app
