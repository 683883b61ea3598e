#include "cloud/openai/transcription_response.h"

#include <algorithm>

#include "base/json/coding_error.h"

namespace vantoril::cloud {

namespace {

using Value = base::json::Value;

[[noreturn]] void typeMismatch(const std::string& key) {
    throw base::json::DecodingError(base::json::DecodingError::Kind::typeMismatch, {key}, "wrong type for " + key);
}

const Value* field(const Value& object, const std::string& key) {
    if (!object.is_object()) typeMismatch(key);
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string requiredString(const Value& object, const std::string& key) {
    const Value* value = field(object, key);
    if (!value)
        throw base::json::DecodingError(base::json::DecodingError::Kind::keyNotFound, {key}, "missing key " + key);
    if (!value->is_string()) typeMismatch(key);
    return value->get<std::string>();
}

std::optional<std::string> optionalString(const Value& object, const std::string& key) {
    const Value* value = field(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) typeMismatch(key);
    return value->get<std::string>();
}

std::optional<double> optionalDouble(const Value& object, const std::string& key) {
    const Value* value = field(object, key);
    if (!value) return std::nullopt;
    if (!value->is_number()) typeMismatch(key);
    return value->get<double>();
}

std::optional<std::int64_t> optionalInt(const Value& object, const std::string& key) {
    const Value* value = field(object, key);
    if (!value) return std::nullopt;
    if (!value->is_number_integer()) typeMismatch(key);
    return value->get<std::int64_t>();
}

template <class T>
void put(Value& object, const char* key, const std::optional<T>& value) {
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
        if (!languages->is_array()) typeMismatch("languages");
        response.languages.emplace();
        for (const auto& entry : *languages) response.languages->push_back({requiredString(entry, "code")});
    }
    if (const Value* segments = field(value, "segments")) {
        if (!segments->is_array()) typeMismatch("segments");
        response.segments.emplace();
        for (const auto& entry : *segments) {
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
    Value out = Value::object();
    out["text"] = text;
    if (languages) {
        Value list = Value::array();
        for (const auto& language : *languages) list.push_back(Value{{"code", language.code}});
        out["languages"] = list;
    }
    if (segments) {
        Value list = Value::array();
        for (const auto& segment : *segments) {
            Value entry = Value::object();
            entry["text"] = segment.text;
            put(entry, "start", segment.start);
            put(entry, "end", segment.end);
            put(entry, "speaker", segment.speaker);
            list.push_back(entry);
        }
        out["segments"] = list;
    }
    if (usage) {
        Value u = Value::object();
        put(u, "type", usage->type);
        put(u, "seconds", usage->seconds);
        put(u, "input_tokens", usage->inputTokens);
        if (usage->inputTokenDetails) {
            Value details = Value::object();
            put(details, "text_tokens", usage->inputTokenDetails->textTokens);
            put(details, "audio_tokens", usage->inputTokenDetails->audioTokens);
            u["input_token_details"] = details;
        }
        put(u, "output_tokens", usage->outputTokens);
        put(u, "total_tokens", usage->totalTokens);
        out["usage"] = u;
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
