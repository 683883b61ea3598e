/*
 * Turns the service's JSON answer into a response value and back, adds up usage over several
 * uploads, and maps language codes to known languages. Both ways of reading drive the same event
 * reader, one from a built value and the other from raw text, so they accept and refuse the same
 * shapes. The reader dispatches on the length of the path: top-level keys first, then list entries
 * or usage figures, then the members inside those. An entry is gathered in scratch fields and
 * appended when its object closes. The result is taken once, after the last event, because it
 * moves the gathered data out.
 */
#include "cloud/openai/transcription_response.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json/coding_error.h"

namespace vantoril::cloud {

namespace {

using Value = base::json::Value;

using base::json::CodingPath;
using base::json::DecodingError;

// Marked as not returning, so callers need no return or break after it, as in the first case of
// the switches below.
[[noreturn]] void typeMismatch(const CodingPath& path) {
    throw DecodingError(DecodingError::Kind::typeMismatch, path, "wrong type");
}

// The missing key is appended to the path, so the error points at the member itself: a third
// segment without text is reported at segments, 2, text.
[[noreturn]] void keyNotFound(const CodingPath& path, const std::string& key) {
    CodingPath full = path;
    full.emplace_back(key);
    throw DecodingError(DecodingError::Kind::keyNotFound, std::move(full), "missing key " + key);
}

// Gives an empty view when the path is too short or the element is an array index, so callers can
// compare keys without checking either. The view borrows from the path and must not outlive it.
std::string_view keyAt(const CodingPath& path, std::size_t i) {
    if (i >= path.size()) return {};
    const auto* key = std::get_if<std::string>(&path[i]);
    return key ? std::string_view(*key) : std::string_view();
}

// Non-negative integers parse as unsigned; one beyond the signed range is refused.
std::optional<std::int64_t> integerValue(const CodingPath& path, const Value& value) {
    if (value.isNull()) return std::nullopt;
    // The signed kind needs no range check; only the unsigned kind can hold a value too large for
    // the result.
    if (value.kind() == Value::Kind::integer) return value.asInt64();
    // Floating numbers are refused here too, even whole ones such as 12.0, if they arrive as a
    // floating kind.
    if (value.kind() != Value::Kind::unsignedInteger ||
        value.asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        typeMismatch(path);
    }
    return static_cast<std::int64_t>(value.asUInt64());
}

std::optional<double> doubleValue(const CodingPath& path, const Value& value) {
    if (value.isNull()) return std::nullopt;
    // Accepts integer kinds as well, so a start time written as 3 reads as 3.0.
    if (!value.isNumber()) typeMismatch(path);
    return value.asDouble();
}

std::optional<std::string> stringValue(const CodingPath& path, Value& value) {
    if (value.isNull()) return std::nullopt;
    if (!value.isString()) typeMismatch(path);
    // Takes the text out of the event's value instead of copying it, so a value can be read this
    // way only once.
    return std::move(value.asString());
}

// Reads the answer from parser events, keeping only the members it knows:
// unknown members are skipped without being stored, so a large answer costs
// about the text it carries. Strict like Codable: a known member of the wrong
// type fails, null reads as absent, a key written twice keeps its last value.
class ResponseReader final : public base::json::EventHandler {
public:
    // Call once, after all events. Text that was never given, or whose last value was null, ends
    // here as a missing key.
    OpenAITranscriptionResponse result() {
        if (!text_) keyNotFound({}, "text");
        response_.text = std::move(*text_);
        // The move is spelled out because a data member, unlike a local variable, is not moved
        // implicitly on return.
        return std::move(response_);
    }

    void scalar(const CodingPath& path, Value& value) override {
        // Length 1 is a key such as text, length 2 is segments, 0 or usage, seconds, and length 3
        // is segments, 0, start. Length 0 means the whole answer is a bare scalar, null included,
        // which is refused.
        switch (path.size()) {
            case 0: typeMismatch(path);
            case 1: return topLevel(path, &value);
            case 2: return entryOrUsage(path, &value);
            case 3: return member(path, value);
            default: return;
        }
    }

    // Objects and arrays arrive here when they open. A null pointer in place of a value tells the
    // shared handlers that a container begins, so both kinds of event pass through the same type
    // checks.
    void enter(const CodingPath& path, Value::Kind kind) override {
        switch (path.size()) {
            case 0:
                if (kind != Value::Kind::object) typeMismatch(path);
                return;
            case 1: return topLevel(path, nullptr, kind);
            case 2: return entryOrUsage(path, nullptr, kind);
            case 3:
                // A container where a known figure or text belongs is an error; under an unknown
                // key it is passed over, and its contents are dropped either there or at greater
                // depth.
                if (isKnownMember(path)) typeMismatch(path);
                return;
            default: return;
        }
    }

    // Only the closing of an object at depth 2 matters, as that completes a language or segment
    // entry. Required members are checked here because keys may come in any order within the
    // entry.
    void leave(const CodingPath& path, Value::Kind kind) override {
        if (path.size() != 2 || kind != Value::Kind::object) return;
        const auto top = keyAt(path, 0);
        if (top == "languages" && response_.languages) {
            if (!code_) keyNotFound(path, "code");
            // Checked before appending, so a list of exactly the maximum length is accepted and
            // the next entry fails without being stored.
            if (response_.languages->size() >= kMaximumResponseLanguages) tooMany(path);
            response_.languages->push_back({std::move(*code_)});
        } else if (top == "segments" && response_.segments) {
            if (!segmentText_) keyNotFound(path, "text");
            if (response_.segments->size() >= kMaximumResponseSegments) tooMany(path);
            segment_.text = std::move(*segmentText_);
            // Leaves the scratch segment moved from; the start of the next entry sets it back to a
            // fresh one.
            response_.segments->push_back(std::move(segment_));
        }
    }

private:
    // Uses the same error kind as malformed JSON but carries the entry's path. decode() relies on
    // that path being non-empty to tell the two apart and keep this message.
    [[noreturn]] static void tooMany(const CodingPath& path) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, path, "too many entries");
    }

    // Must list the same keys as member(). A key added only there would have its scalars checked,
    // while an object or array under it would be skipped silently.
    bool isKnownMember(const CodingPath& path) const {
        const auto top = keyAt(path, 0);
        const auto key = keyAt(path, 2);
        if (top == "languages") return key == "code";
        if (top == "segments") return key == "text" || key == "start" || key == "end" || key == "speaker";
        if (top == "usage") {
            return keyAt(path, 1) == "input_token_details" && (key == "text_tokens" || key == "audio_tokens");
        }
        return false;
    }

    // value: a scalar, or nullptr when a container of `kind` begins.
    void topLevel(const CodingPath& path, Value* value, Value::Kind kind = Value::Kind::null) {
        const auto key = keyAt(path, 0);
        const bool null = value && value->isNull();
        if (key == "text") {
            if (!value) typeMismatch(path);
            // A later null clears an earlier text, so the last value wins even when it is null.
            text_ = stringValue(path, *value);
        } else if (key == "languages" || key == "segments") {
            // Generic because the two lists have different element types. Null makes the list
            // absent, while an opening array starts an empty one, which also discards the entries
            // of an earlier list under the same key.
            auto reset = [&](auto& list) {
                if (null) return list.reset();
                if (value || kind != Value::Kind::array) typeMismatch(path);
                list.emplace();
            };
            if (key == "languages")
                reset(response_.languages);
            else
                reset(response_.segments);
        } else if (key == "usage") {
            if (null) return response_.usage.reset();
            if (value || kind != Value::Kind::object) typeMismatch(path);
            // A fresh value, so a second usage object replaces the first one instead of merging
            // with it.
            response_.usage.emplace();
        }
    }

    void entryOrUsage(const CodingPath& path, Value* value, Value::Kind kind = Value::Kind::null) {
        const auto top = keyAt(path, 0);
        if (top == "languages" || top == "segments") {
            // An entry begins; anything but an object is refused.
            if (value || kind != Value::Kind::object) typeMismatch(path);
            // The scratch fields must be cleared for each entry. Otherwise a segment without a
            // start would inherit the previous one's, and an entry without code would pass the
            // check, since an optional stays engaged after its string is moved out.
            code_.reset();
            segmentText_.reset();
            segment_ = {};
            return;
        }
        // Also drops the depth 2 values found under unknown top-level keys.
        if (top != "usage" || !response_.usage) return;
        auto& usage = *response_.usage;
        const auto key = keyAt(path, 1);
        if (key == "input_token_details") {
            if (value && value->isNull()) return usage.inputTokenDetails.reset();
            if (value || kind != Value::Kind::object) typeMismatch(path);
            usage.inputTokenDetails.emplace();
            return;
        }
        const bool known = key == "type" || key == "seconds" || key == "input_tokens" || key == "output_tokens" ||
                           key == "total_tokens";
        // This test must come before the container check below, so that an object under an unknown
        // usage key is ignored while one under a known key is refused.
        if (!known) return;
        if (!value) typeMismatch(path);
        if (key == "type") usage.type = stringValue(path, *value);
        if (key == "seconds") usage.seconds = doubleValue(path, *value);
        if (key == "input_tokens") usage.inputTokens = integerValue(path, *value);
        if (key == "output_tokens") usage.outputTokens = integerValue(path, *value);
        if (key == "total_tokens") usage.totalTokens = integerValue(path, *value);
    }

    // Receives scalars only; containers at this depth have been handled by enter(). Keys that
    // match no branch are dropped.
    void member(const CodingPath& path, Value& value) {
        const auto top = keyAt(path, 0);
        const auto key = keyAt(path, 2);
        if (top == "languages") {
            if (key == "code") code_ = stringValue(path, value);
        } else if (top == "segments") {
            if (key == "text") segmentText_ = stringValue(path, value);
            if (key == "start") segment_.start = doubleValue(path, value);
            if (key == "end") segment_.end = doubleValue(path, value);
            if (key == "speaker") segment_.speaker = stringValue(path, value);
        } else if (top == "usage" && keyAt(path, 1) == "input_token_details" && response_.usage &&
                   response_.usage->inputTokenDetails) {
            auto& details = *response_.usage->inputTokenDetails;
            if (key == "text_tokens") details.textTokens = integerValue(path, value);
            if (key == "audio_tokens") details.audioTokens = integerValue(path, value);
        }
    }

    OpenAITranscriptionResponse response_;
    // Kept apart from the response because its plain string could not tell missing text from empty
    // text, and an empty text is valid.
    std::optional<std::string> text_;
    // This and the next two fields hold the entry being read. Languages and segments can share the
    // reset because one entry closes before another opens.
    std::optional<std::string> code_;
    std::optional<std::string> segmentText_;
    OpenAITranscriptionResponse::Segment segment_;
};

// A number that JSON cannot carry is written as null, which reads back as absent.
Value number(double value) { return std::isfinite(value) ? Value::floating(value) : Value(); }

// An absent value adds no key, which keeps absent and zero distinct when the object is read back.
void put(Value::Object& object, const char* key, const std::optional<double>& value) {
    if (value) object[key] = number(*value);
}

void put(Value::Object& object, const char* key, const std::optional<std::int64_t>& value) {
    if (value) object[key] = Value::integer(*value);
}

void put(Value::Object& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

// Sums saturate: a service that reports absurd figures cannot wrap a total
// around into a small or negative number.
void addFigure(std::optional<std::int64_t>& sum, const std::optional<std::int64_t>& figure) {
    // The sum stays absent until some upload reports the figure, so "not reported" is not shown as
    // zero.
    if (!figure) return;
    std::int64_t total = 0;
    // Adding can only overflow when both numbers have the same sign, so the sign of the new figure
    // tells which limit was crossed: the maximum less 1, plus 5, becomes the maximum.
    if (__builtin_add_overflow(sum.value_or(0), *figure, &total)) {
        total = *figure > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    sum = total;
}

void addFigure(std::optional<double>& sum, const std::optional<double>& figure) {
    if (!figure) return;
    const double total = sum.value_or(0) + *figure;
    if (std::isnan(total)) return;  // only infinities of both signs give this
    constexpr double largest = std::numeric_limits<double>::max();
    // Keeps the sum finite: 1e308 plus 1e308 overflows to infinity and is stored as the largest
    // double, about 1.8e308.
    sum = std::clamp(total, -largest, largest);
}

}  // namespace

OpenAITranscriptionResponse OpenAITranscriptionResponse::fromJSON(const Value& value) {
    ResponseReader reader;
    base::json::emitEvents(value, reader);
    return reader.result();
}

// Wraps the whole read, so errors from the parser and from the reader's own checks leave through
// the same filter. The kind and path are kept; only the message may be replaced.
OpenAITranscriptionResponse OpenAITranscriptionResponse::decode(std::string_view body) {
    try {
        ResponseReader reader;
        base::json::parseEvents(body, reader);
        return reader.result();
    } catch (const DecodingError& error) {
        // The parser's own message quotes the bytes where it stopped, and an
        // answer may echo the key: only our text and our own keys go on.
        const bool parserMessage = error.kind() == DecodingError::Kind::dataCorrupted && error.codingPath().empty();
        throw DecodingError(error.kind(), error.codingPath(),
                            parserMessage ? "The transcription answer is not valid JSON" : error.debugDescription());
    }
}

Value OpenAITranscriptionResponse::toJSON() const {
    Value::Object out;
    out["text"] = text;
    // An empty list is still written, as an empty array, and so reads back as present, not absent.
    if (languages) {
        Value::Array list;
        for (const auto& language : *languages) list.emplace_back(Value::Object{{"code", language.code}});
        out["languages"] = std::move(list);
    }
    if (segments) {
        Value::Array list;
        for (const auto& segment : *segments) {
            Value::Object entry;
            entry["text"] = segment.text;
            put(entry, "start", segment.start);
            put(entry, "end", segment.end);
            put(entry, "speaker", segment.speaker);
            list.emplace_back(std::move(entry));
        }
        out["segments"] = std::move(list);
    }
    // Usage without a single figure is written as an empty object, which reads back as reported
    // usage.
    if (usage) {
        Value::Object u;
        put(u, "type", usage->type);
        put(u, "seconds", usage->seconds);
        put(u, "input_tokens", usage->inputTokens);
        if (usage->inputTokenDetails) {
            Value::Object details;
            put(details, "text_tokens", usage->inputTokenDetails->textTokens);
            put(details, "audio_tokens", usage->inputTokenDetails->audioTokens);
            u["input_token_details"] = std::move(details);
        }
        put(u, "output_tokens", usage->outputTokens);
        put(u, "total_tokens", usage->totalTokens);
        out["usage"] = std::move(u);
    }
    return out;
}

void OpenAIProviderUsageAccumulator::add(const std::optional<OpenAITranscriptionResponse::Usage>& usage) {
    if (!usage) return;
    // Set even when the usage holds no figures, so the result is then present with absent sums.
    didReceiveUsage_ = true;
    // The set keeps distinct names only. An upload without a type does not count as a different
    // one: one typed upload and one untyped give the typed one's name.
    if (usage->type) types_.insert(*usage->type);
    addFigure(sums_.reportedAudioSeconds, usage->seconds);
    addFigure(sums_.inputTokens, usage->inputTokens);
    if (usage->inputTokenDetails) {
        addFigure(sums_.audioInputTokens, usage->inputTokenDetails->audioTokens);
        addFigure(sums_.textInputTokens, usage->inputTokenDetails->textTokens);
    }
    addFigure(sums_.outputTokens, usage->outputTokens);
    addFigure(sums_.totalTokens, usage->totalTokens);
}

std::optional<core::TranscriptionProviderUsage> OpenAIProviderUsageAccumulator::result() const {
    if (!didReceiveUsage_) return std::nullopt;
    // Works on a copy, so the type is never written into the sums, and further uploads can be
    // added after asking for a result.
    core::TranscriptionProviderUsage usage = sums_;
    if (types_.size() == 1) usage.type = *types_.begin();
    if (types_.size() > 1) usage.type = "mixed";
    return usage;
}

std::optional<core::SpeechLanguage> speechLanguage(std::string_view code) {
    std::string normalized;
    for (char c : code) {
        if (c == '_') c = '-';
        // Folds ASCII letters only, without consulting the locale; other bytes pass through
        // unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        normalized += c;
    }
    // The full code goes first, so one that is a known value in itself is not cut down to its
    // first part.
    if (auto language = core::fromString<core::SpeechLanguage>(normalized)) return language;
    if (normalized == "zh" || normalized == "cmn") return core::SpeechLanguage::chineseSimplified;
    if (normalized == "yue" || normalized == "zh-hk") return core::SpeechLanguage::chineseTraditional;
    // Skips leading hyphens; a code that is empty or made of hyphens alone has no subtag and gives
    // no language.
    std::size_t start = normalized.find_first_not_of('-');
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = normalized.find('-', start);
    // For "--pt-br" start is 2 and end is 4, which gives "pt". Without a further hyphen end is
    // npos, and the oversized count is cut off at the end of the string.
    return core::fromString<core::SpeechLanguage>(normalized.substr(start, end - start));
}

}  // namespace vantoril::cloud
