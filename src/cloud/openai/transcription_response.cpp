#include "cloud/openai/transcription_response.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json/coding_error.h"

namespace vantoril::cloud {

namespace {

using Value = base::json::Value;

[[noreturn]] void typeMismatch(const std::string& key) {
    throw base::json::DecodingError(base::json::DecodingError::Kind::typeMismatch, {key}, "wrong type for " + key);
}

const Value* field(const Value& object, const std::string& key) {
    if (!object.isObject()) typeMismatch(key);
    const Value* value = object.find(key);
    if (!value || value->isNull()) return nullptr;
    return value;
}

std::string requiredString(const Value& object, const std::string& key) {
    const Value* value = field(object, key);
    if (!value)
        throw base::json::DecodingError(base::json::DecodingError::Kind::keyNotFound, {key}, "missing key " + key);
    if (!value->isString()) typeMismatch(key);
    return value->asString();
}

std::optional<std::string> optionalString(const Value& object, const std::string& key) {
    const Value* value = field(object, key);
    if (!value) return std::nullopt;
    if (!value->isString()) typeMismatch(key);
    return value->asString();
}

std::optional<double> optionalDouble(const Value& object, const std::string& key) {
    const Value* value = field(object, key);
    if (!value) return std::nullopt;
    if (!value->isNumber()) typeMismatch(key);
    return value->asDouble();
}

// Non-negative integers parse as unsigned; one beyond the signed range is refused.
std::optional<std::int64_t> optionalInt(const Value& object, const std::string& key) {
    const Value* value = field(object, key);
    if (!value) return std::nullopt;
    if (value->kind() == Value::Kind::integer) return value->asInt64();
    if (value->kind() != Value::Kind::unsignedInteger ||
        value->asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        typeMismatch(key);
    }
    return static_cast<std::int64_t>(value->asUInt64());
}

// A number that JSON cannot carry is written as null, which reads back as absent.
Value number(double value) { return std::isfinite(value) ? Value::floating(value) : Value(); }

void put(Value::Object& object, const char* key, const std::optional<double>& value) {
    if (value) object[key] = number(*value);
}

void put(Value::Object& object, const char* key, const std::optional<std::int64_t>& value) {
    if (value) object[key] = Value::integer(*value);
}

void put(Value::Object& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

void addFigure(std::optional<std::int64_t>& sum, const std::optional<std::int64_t>& figure) {
    if (figure) sum = sum.value_or(0) + *figure;
}

}  // namespace

OpenAITranscriptionResponse OpenAITranscriptionResponse::fromJSON(const Value& value) {
    OpenAITranscriptionResponse response;
    response.text = requiredString(value, "text");
    if (const Value* languages = field(value, "languages")) {
        if (!languages->isArray()) typeMismatch("languages");
        response.languages.emplace();
        for (const auto& entry : languages->asArray()) response.languages->push_back({requiredString(entry, "code")});
    }
    if (const Value* segments = field(value, "segments")) {
        if (!segments->isArray()) typeMismatch("segments");
        response.segments.emplace();
        for (const auto& entry : segments->asArray()) {
            response.segments->push_back({requiredString(entry, "text"), optionalDouble(entry, "start"),
                                          optionalDouble(entry, "end"), optionalString(entry, "speaker")});
        }
    }
    if (const Value* usage = field(value, "usage")) {
        Usage u;
        u.type = optionalString(*usage, "type");
        u.seconds = optionalDouble(*usage, "seconds");
        u.inputTokens = optionalInt(*usage, "input_tokens");
        if (const Value* details = field(*usage, "input_token_details")) {
            u.inputTokenDetails =
                Usage::InputTokenDetails{optionalInt(*details, "text_tokens"), optionalInt(*details, "audio_tokens")};
        }
        u.outputTokens = optionalInt(*usage, "output_tokens");
        u.totalTokens = optionalInt(*usage, "total_tokens");
        response.usage = u;
    }
    return response;
}

OpenAITranscriptionResponse OpenAITranscriptionResponse::decode(std::string_view body) {
    return fromJSON(base::json::parse(body));
}

Value OpenAITranscriptionResponse::toJSON() const {
    Value::Object out;
    out["text"] = text;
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
    didReceiveUsage_ = true;
    if (usage->type) types_.insert(*usage->type);
    if (usage->seconds) sums_.reportedAudioSeconds = sums_.reportedAudioSeconds.value_or(0) + *usage->seconds;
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
    core::TranscriptionProviderUsage usage = sums_;
    if (types_.size() == 1) usage.type = *types_.begin();
    if (types_.size() > 1) usage.type = "mixed";
    return usage;
}

std::optional<core::SpeechLanguage> speechLanguage(std::string_view code) {
    std::string normalized;
    for (char c : code) {
        if (c == '_') c = '-';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        normalized += c;
    }
    if (auto language = core::fromString<core::SpeechLanguage>(normalized)) return language;
    if (normalized == "zh" || normalized == "cmn") return core::SpeechLanguage::chineseSimplified;
    if (normalized == "yue" || normalized == "zh-hk") return core::SpeechLanguage::chineseTraditional;
    std::size_t start = normalized.find_first_not_of('-');
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = normalized.find('-', start);
    return core::fromString<core::SpeechLanguage>(normalized.substr(start, end - start));
}

}  // namespace vantoril::cloud
