/*
 * Converts microphone QA records to and from JSON and digests a benchmark summary into an
 * aggregate. The aggregate's constructor picks one view of the figures with appliesAliases, reads
 * provenance from the summary's settings with the help of decimalInteger and sendsBiasTerms, and
 * summaryLine later prints the result. Sessions and outcomes nest the other records, which convert
 * their own parts. Each decode reads the same keys its encode writes, so a key must be renamed in
 * both, and files written earlier then no longer match.
 */
#include "cli/runners/microphone_qa_records.h"

#include <charconv>
#include <cstdio>

namespace vantoril::cli {

namespace {

// An optional sign and decimal digits only; nothing for anything else.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    // std::from_chars accepts a minus but no plus, so the plus is stripped first and "+12" reads
    // as 12. Without the check for a following minus, "+-12" would reach the parser as a valid
    // "-12".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number has to fill the whole text. For "12 runs" from_chars yields 12 but stops at the
    // space, which is refused here; a value beyond 64 bits is refused through the error code.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Rounds to four decimals: 0.25 becomes "0.2500" and 0.03127 becomes "0.0313".
std::string fixed4(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

}  // namespace

// Under both, this and appliesAliases hold together; under none, neither does. A mode added to the
// enum answers false in the two functions until it is named there.
bool sendsBiasTerms(VocabularyApplyMode mode) noexcept {
    return mode == VocabularyApplyMode::bias || mode == VocabularyApplyMode::both;
}

bool appliesAliases(VocabularyApplyMode mode) noexcept {
    return mode == VocabularyApplyMode::alias || mode == VocabularyApplyMode::both;
}

HumanMicrophoneQADevice HumanMicrophoneQADevice::decode(const base::json::ObjectReader& r) {
    // The values are matched to members by position. uid and name are both strings, so swapping
    // them here or in the struct would still compile and exchange their contents.
    return {r.required<std::string>("uid"), r.required<std::string>("name"), r.required<bool>("wasSystemDefault")};
}

void HumanMicrophoneQADevice::encode(base::json::ObjectWriter& w) const {
    w.encode("uid", uid);
    w.encode("name", name);
    w.encode("wasSystemDefault", wasSystemDefault);
}

HumanMicrophoneQARecording HumanMicrophoneQARecording::decode(const base::json::ObjectReader& r) {
    // Designated initializers must keep the declaration order of the struct. A member left out
    // would still compile and quietly hold its default.
    return {
        .caseID = r.required<std::string>("caseID"),
        .audioPath = r.required<std::string>("audioPath"),
        .referencePath = r.optional<std::string>("referencePath"),
        .audioSHA256 = r.required<std::string>("audioSHA256"),
        .referenceSHA256 = r.optional<std::string>("referenceSHA256"),
        .capture = r.required<LiveCaptureSummary>("capture"),
        .signal = r.required<capture::AudioFileSignalInspection>("signal"),
    };
}

void HumanMicrophoneQARecording::encode(base::json::ObjectWriter& w) const {
    w.encode("caseID", caseID);
    w.encode("audioPath", audioPath);
    w.encode("referencePath", referencePath);
    w.encode("audioSHA256", audioSHA256);
    w.encode("referenceSHA256", referenceSHA256);
    w.encode("capture", capture);
    w.encode("signal", signal);
}

// Inside the body, artifactsPath means the parameter, already moved from in the initializer list;
// code there that needs the path must use this->artifactsPath.
HumanMicrophoneQAAggregate::HumanMicrophoneQAAggregate(VocabularyApplyMode mode, std::string artifactsPath,
                                                       const core::BenchmarkSummary& summary)
    : vocabularyApply(core::toString(mode)), source("live"), artifactsPath(std::move(artifactsPath)) {
    const auto& settings = summary.settings;
    if (!settings.empty()) {
        // "live" from the initializer list stands unless the settings name another pass: a
        // derivedFrom of "both" gives "derived-from-both".
        if (const auto it = settings.find("derivedFrom"); it != settings.end()) source = "derived-from-" + it->second;
        // Settings hold text, so the count is parsed: "4" gives 4, while "four" gives nothing, the
        // same result as a missing key, and summaryLine then omits the field.
        if (const auto it = settings.find("aliasExpectedFalseFireCount"); it != settings.end())
            expectedFalseFireCount = decimalInteger(it->second);
        // Under alias or none the state stays absent even when the settings hold one, since no
        // bias terms are sent in those modes.
        if (const auto it = settings.find("vocabularyCompanionState"); it != settings.end() && sendsBiasTerms(mode))
            vocabularyCompanionState = it->second;
    }
    const auto& a = summary.aggregates;
    // The aliased error rate alone decides the view. Once chosen, an aliased recall, precision or
    // false-fire count that is absent stays absent instead of being filled from the engine
    // figures, so one digest never mixes views. In mode both, rates of 0.08 aliased and 0.12
    // engine record 0.08 as "aliased"; with no aliased rate, 0.12 is recorded as "engine".
    if (appliesAliases(mode) && a.aliasedWeightedWordErrorRate) {
        view = "aliased";
        weightedWordErrorRate = *a.aliasedWeightedWordErrorRate;
        vocabularyTermRecall = a.aliasedVocabularyTermRecall;
        vocabularyTermPrecision = a.aliasedVocabularyTermPrecision;
        vocabularyFalseFireCount = a.aliasedVocabularyFalseFireCount;
    } else {
        view = "engine";
        weightedWordErrorRate = a.weightedWordErrorRate;
        vocabularyTermRecall = a.vocabularyTermRecall;
        vocabularyTermPrecision = a.vocabularyTermPrecision;
        vocabularyFalseFireCount = a.vocabularyFalseFireCount;
    }
    // These counts are taken outside the branch because the summary keeps a single pair for both
    // views.
    runCount = a.runCount;
    failureCount = a.failureCount;
}

std::string HumanMicrophoneQAAggregate::summaryLine() const {
    // Nine fields are fixed, two are conditional and the path closes the line, which makes 10 to
    // 12 columns. Look values up by their key and the path by its last place, not by column
    // number. An absent recall prints "n/a", which keeps it distinct from a measured "0.0000".
    std::vector<std::string> fields = {
        "vocabulary-apply=" + vocabularyApply,
        "view=" + view,
        "source=" + source,
        "runs=" + std::to_string(runCount),
        "failures=" + std::to_string(failureCount),
        "WER=" + fixed4(weightedWordErrorRate),
        "term_recall=" + (vocabularyTermRecall ? fixed4(*vocabularyTermRecall) : "n/a"),
        "term_precision=" + (vocabularyTermPrecision ? fixed4(*vocabularyTermPrecision) : "n/a"),
        "false_fires=" + (vocabularyFalseFireCount ? std::to_string(*vocabularyFalseFireCount) : "n/a"),
    };
    if (expectedFalseFireCount) fields.push_back("expected_false_fires=" + std::to_string(*expectedFalseFireCount));
    if (vocabularyCompanionState) fields.push_back("companion=" + *vocabularyCompanionState);
    fields.push_back(artifactsPath);
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The tab precedes every field but the first, so none trails the path. No newline is added
        // either; the caller ends the line.
        if (i > 0) line.push_back('\t');
        line += fields[i];
    }
    return line;
}

HumanMicrophoneQAAggregate HumanMicrophoneQAAggregate::decode(const base::json::ObjectReader& r) {
    // The declared constructors rule out designated initializers for this type, so it is
    // default-constructed and filled by name.
    HumanMicrophoneQAAggregate a;
    a.vocabularyApply = r.required<std::string>("vocabularyApply");
    a.view = r.required<std::string>("view");
    a.source = r.required<std::string>("source");
    a.artifactsPath = r.required<std::string>("artifactsPath");
    a.runCount = r.required<std::int64_t>("runCount");
    a.failureCount = r.required<std::int64_t>("failureCount");
    a.weightedWordErrorRate = r.required<double>("weightedWordErrorRate");
    a.vocabularyTermRecall = r.optional<double>("vocabularyTermRecall");
    a.vocabularyTermPrecision = r.optional<double>("vocabularyTermPrecision");
    a.vocabularyFalseFireCount = r.optional<std::int64_t>("vocabularyFalseFireCount");
    a.expectedFalseFireCount = r.optional<std::int64_t>("expectedFalseFireCount");
    a.vocabularyCompanionState = r.optional<std::string>("vocabularyCompanionState");
    return a;
}

// The defaulted operator== compares every member, so a new member missing from encode or decode
// can make a record differ from its own reread copy.
void HumanMicrophoneQAAggregate::encode(base::json::ObjectWriter& w) const {
    w.encode("vocabularyApply", vocabularyApply);
    w.encode("view", view);
    w.encode("source", source);
    w.encode("artifactsPath", artifactsPath);
    w.encode("runCount", runCount);
    w.encode("failureCount", failureCount);
    w.encode("weightedWordErrorRate", weightedWordErrorRate);
    w.encode("vocabularyTermRecall", vocabularyTermRecall);
    w.encode("vocabularyTermPrecision", vocabularyTermPrecision);
    w.encode("vocabularyFalseFireCount", vocabularyFalseFireCount);
    w.encode("expectedFalseFireCount", expectedFalseFireCount);
    w.encode("vocabularyCompanionState", vocabularyCompanionState);
}

HumanMicrophoneQASession HumanMicrophoneQASession::decode(const base::json::ObjectReader& r) {
    // Every member is set from the reader, so the struct's defaults, such as status "capturing",
    // play no part in decoding. schemaVersion and status come back as written, without comparison
    // to known values.
    return {
        .schemaVersion = r.required<std::int64_t>("schemaVersion"),
        .suiteID = r.required<std::string>("suiteID"),
        .createdAt = r.required<std::string>("createdAt"),
        .completedAt = r.optional<std::string>("completedAt"),
        .status = r.required<std::string>("status"),
        .hardware = r.required<std::string>("hardware"),
        .operatingSystem = r.required<std::string>("operatingSystem"),
        .ossavinRevision = r.required<std::string>("ossavinRevision"),
        .executableSHA256 = r.required<std::string>("executableSHA256"),
        .liveHumanAttested = r.required<bool>("liveHumanAttested"),
        .inputDevice = r.required<HumanMicrophoneQADevice>("inputDevice"),
        .requestedModelID = r.optional<std::string>("requestedModelID"),
        .benchmarkRuns = r.required<std::int64_t>("benchmarkRuns"),
        .benchmarkExecution = r.required<std::string>("benchmarkExecution"),
        .streamingReplay = r.required<std::string>("streamingReplay"),
        .cloudUploadApproved = r.required<bool>("cloudUploadApproved"),
        .vocabularyCompanionState = r.optional<std::string>("vocabularyCompanionState"),
        .recordings = r.required<std::vector<HumanMicrophoneQARecording>>("recordings"),
        .benchmarkArtifactsPath = r.optional<std::string>("benchmarkArtifactsPath"),
        .vocabularyAggregates = r.optional<std::vector<HumanMicrophoneQAAggregate>>("vocabularyAggregates"),
        .failureCaseID = r.optional<std::string>("failureCaseID"),
        .failure = r.optional<std::string>("failure"),
    };
}

void HumanMicrophoneQASession::encode(base::json::ObjectWriter& w) const {
    w.encode("schemaVersion", schemaVersion);
    w.encode("suiteID", suiteID);
    w.encode("createdAt", createdAt);
    w.encode("completedAt", completedAt);
    w.encode("status", status);
    w.encode("hardware", hardware);
    w.encode("operatingSystem", operatingSystem);
    w.encode("ossavinRevision", ossavinRevision);
    w.encode("executableSHA256", executableSHA256);
    w.encode("liveHumanAttested", liveHumanAttested);
    w.encode("inputDevice", inputDevice);
    w.encode("requestedModelID", requestedModelID);
    w.encode("benchmarkRuns", benchmarkRuns);
    w.encode("benchmarkExecution", benchmarkExecution);
    w.encode("streamingReplay", streamingReplay);
    w.encode("cloudUploadApproved", cloudUploadApproved);
    w.encode("vocabularyCompanionState", vocabularyCompanionState);
    w.encode("recordings", recordings);
    w.encode("benchmarkArtifactsPath", benchmarkArtifactsPath);
    w.encode("vocabularyAggregates", vocabularyAggregates);
    w.encode("failureCaseID", failureCaseID);
    w.encode("failure", failure);
}

HumanMicrophoneQAOutcome HumanMicrophoneQAOutcome::decode(const base::json::ObjectReader& r) {
    // Matched by position as well: the directory and the manifest path are both strings and must
    // keep this order.
    return {r.required<std::string>("sessionDirectory"), r.required<std::string>("manifestPath"),
            r.optional<std::string>("benchmarkArtifactsPath"),
            r.optional<std::vector<HumanMicrophoneQAAggregate>>("vocabularyAggregates")};
}

void HumanMicrophoneQAOutcome::encode(base::json::ObjectWriter& w) const {
    w.encode("sessionDirectory", sessionDirectory);
    w.encode("manifestPath", manifestPath);
    w.encode("benchmarkArtifactsPath", benchmarkArtifactsPath);
    w.encode("vocabularyAggregates", vocabularyAggregates);
}

}  // namespace vantoril::cli
