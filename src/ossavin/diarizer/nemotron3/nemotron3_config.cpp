/*
 * Supplies the settings of the Nemotron 3 streaming diarizer and the zeroed buffers sized from
 * them. The named factories and preset() both draw on one table, and a suffix on the name selects
 * another model file with the same sizes. Neither the constructor nor preset() checks the values,
 * so validate() should be called before a streaming state is built from a configuration. Rejected
 * settings are reported as Nemotron3Error.
 */
#include "ossavin/diarizer/nemotron3/nemotron3_config.h"

#include <cmath>
#include <utility>

namespace ossavin {

namespace {

// invalidState shares the final return with values outside the enumeration, so a label is always
// produced.
const char* nemotron3KindLabel(Nemotron3Error::Kind kind) {
    switch (kind) {
        case Nemotron3Error::Kind::modelLoadFailed: return "modelLoadFailed";
        case Nemotron3Error::Kind::inferenceFailed: return "inferenceFailed";
        case Nemotron3Error::Kind::invalidState: break;
    }
    return "invalidState";
}

// The constructor puts this text in front of the detail to form the message, which is why each
// prefix ends in a colon and a space.
const char* nemotron3KindPrefix(Nemotron3Error::Kind kind) {
    switch (kind) {
        case Nemotron3Error::Kind::modelLoadFailed: return "Failed to load Nemotron 3 diarization model: ";
        case Nemotron3Error::Kind::inferenceFailed: return "Nemotron 3 diarization inference failed: ";
        case Nemotron3Error::Kind::invalidState: break;
    }
    return "Invalid Nemotron 3 diarization state: ";
}

// Holds only what differs between presets; the left context and the cache length are filled in by
// nemotron3Preset(). The views point at string literals, so they stay valid for the whole run.
struct Nemotron3PresetRow {
    std::string_view name;
    int chunkLen;
    int chunkRightContext;
    int fifoLen;
    int spkcacheUpdatePeriod;
    std::string_view modelFileName;
    bool splitGraph;
};

// The numbers follow the field order: "low" has chunks of 9, a right context of 4, a FIFO of 264
// and an update period of 222. Names must be unique, because the lookup returns the first match.
constexpr Nemotron3PresetRow nemotron3Presets[] = {
    {"offline", 340, 40, 40, 300, "Nemotron3Diarizer_offline.mlmodelc", false},
    {"low", 9, 4, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false},
    {"verylow", 6, 2, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false},
    {"ultra", 3, 1, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc", false},
    {"fast", 9, 4, 40, 40, "Nemotron3Diarizer_fast.mlmodelc", false},
    {"efficient", 48, 4, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc", false},
    {"fast24", 24, 4, 40, 40, "Nemotron3Diarizer_fast24.mlmodelc", false},
    {"fast32", 32, 4, 40, 40, "Nemotron3Diarizer_fast32.mlmodelc", false},
    {"fast128", 128, 4, 40, 40, "Nemotron3Diarizer_fast128.mlmodelc", false},
    {"fast32-split", 32, 4, 40, 40, "Nemotron3Diarizer_s32_split.mlmodelc", true},
    {"fast32-split-w8a8", 32, 4, 40, 40, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true},
    {"c128-split", 128, 4, 40, 40, "Nemotron3Diarizer_c128_split.mlmodelc", true},
    {"c128-split-w8a8", 128, 4, 40, 40, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true},
    {"c192-split", 192, 4, 40, 40, "Nemotron3Diarizer_c192_split.mlmodelc", true},
    {"c256-split", 256, 4, 40, 40, "Nemotron3Diarizer_c256_split.mlmodelc", true},
};

// Each preset gets a left context of 0 and a speaker cache of 264. For "low" the arguments are 9,
// 0, 4, 264, 264, 222: the first 264 is the row's fifoLen, the second the fixed spkcacheLen.
Nemotron3Config nemotron3Preset(const Nemotron3PresetRow& row) {
    return Nemotron3Config(row.chunkLen, 0, row.chunkRightContext, row.fifoLen, 264, row.spkcacheUpdatePeriod,
                           std::string(row.modelFileName), row.splitGraph);
}

// The optional is dereferenced unchecked, so the name must be in the table. Renaming a row means
// updating the factory below that uses it.
Nemotron3Config nemotron3PresetNamed(std::string_view name) { return *Nemotron3Config::preset(name); }

}  // namespace

// The full message carries the prefix, while detail_ keeps the bare text for callers that want it
// alone.
Nemotron3Error::Nemotron3Error(Kind kind, const std::string& detail)
    : base::Error("Ossavin.Nemotron3Error", nemotron3KindLabel(kind), static_cast<int>(kind),
                  nemotron3KindPrefix(kind) + detail),
      kind_(kind),
      detail_(detail) {}

Nemotron3Error Nemotron3Error::modelLoadFailed(const std::string& detail) { return {Kind::modelLoadFailed, detail}; }
Nemotron3Error Nemotron3Error::inferenceFailed(const std::string& detail) { return {Kind::inferenceFailed, detail}; }
Nemotron3Error Nemotron3Error::invalidState(const std::string& detail) { return {Kind::invalidState, detail}; }

// Parameters share the members' names, so std::move here empties the parameter, not the member.
// The values are stored unchecked, and the other fields validate() reads, such as numSpeakers, are
// not set here.
Nemotron3Config::Nemotron3Config(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen,
                                 int spkcacheLen, int spkcacheUpdatePeriod, std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

// These factories cover the presets without a split graph. The split ones and the "-int8" forms
// are reached by name through preset().
Nemotron3Config Nemotron3Config::offline() { return nemotron3PresetNamed("offline"); }
Nemotron3Config Nemotron3Config::low() { return nemotron3PresetNamed("low"); }
Nemotron3Config Nemotron3Config::veryLow() { return nemotron3PresetNamed("verylow"); }
Nemotron3Config Nemotron3Config::ultraLow() { return nemotron3PresetNamed("ultra"); }
Nemotron3Config Nemotron3Config::fast() { return nemotron3PresetNamed("fast"); }
Nemotron3Config Nemotron3Config::efficient() { return nemotron3PresetNamed("efficient"); }
Nemotron3Config Nemotron3Config::fast24() { return nemotron3PresetNamed("fast24"); }
Nemotron3Config Nemotron3Config::fast32() { return nemotron3PresetNamed("fast32"); }
Nemotron3Config Nemotron3Config::fast128() { return nemotron3PresetNamed("fast128"); }

// Names are matched exactly, including case, and an unknown one yields no value.
std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
    constexpr std::string_view int8Suffix = "-int8";
    // The strict comparison leaves a bare "-int8" alone, since nothing would remain to look up.
    if (name.size() > int8Suffix.size() && name.ends_with(int8Suffix)) {
        // Looks up the name without its suffix and then changes only the file name: "low-int8"
        // keeps the sizes of "low" but uses "Nemotron3Diarizer_low_int8.mlmodelc". If the shorter
        // name is unknown, the full name is still tried against the table.
        if (std::optional<Nemotron3Config> base = preset(name.substr(0, name.size() - int8Suffix.size()))) {
            constexpr std::string_view extension = ".mlmodelc";
            constexpr std::string_view replacement = "_int8.mlmodelc";
            std::string& file = base->modelFileName;
            // The replacement itself contains the extension, so the search must resume behind it;
            // starting again at the same place would find it forever.
            for (std::size_t at = file.find(extension); at != std::string::npos;
                 at = file.find(extension, at + replacement.size()))
                file.replace(at, extension.size(), replacement);
            return base;
        }
    }
    for (const Nemotron3PresetRow& row : nemotron3Presets)
        if (row.name == name) return nemotron3Preset(row);
    return std::nullopt;
}

void Nemotron3Config::validate() const {
    // Throws on the first violated rule, so each later check can rely on the earlier ones.
    auto fail = [](const std::string& text) { throw Nemotron3Error::invalidState(text); };
    const std::pair<const char*, int> fixed[] = {
        {"numSpeakers", numSpeakers}, {"preEncoderDims", preEncoderDims}, {"subsamplingFactor", subsamplingFactor},
        {"melFeatures", melFeatures}, {"sampleRate", sampleRate},         {"upsampleFactor", upsampleFactor}};
    // These values must be at least 1; numSpeakers in particular is a divisor further down.
    for (const auto& [field, value] : fixed)
        if (value < 1 || value > maxFrames * 4)
            fail(std::string(field) + " must lie in 1..." + std::to_string(maxFrames * 4) + ".");
    if (chunkLen < 1 || chunkLen > maxFrames) fail("chunkLen must lie in 1..." + std::to_string(maxFrames) + ".");
    const std::pair<const char*, int> sizes[] = {{"chunkLeftContext", chunkLeftContext},
                                                 {"chunkRightContext", chunkRightContext},
                                                 {"fifoLen", fifoLen},
                                                 {"spkcacheLen", spkcacheLen},
                                                 {"spkcacheUpdatePeriod", spkcacheUpdatePeriod},
                                                 {"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}};
    // Zero is allowed here, unlike for chunkLen: the presets themselves use a left context of 0.
    for (const auto& [field, value] : sizes)
        if (value < 0 || value > maxFrames)
            fail(std::string(field) + " must lie in 0..." + std::to_string(maxFrames) + ".");
    // The division rounds down, and equality is refused. For example, 264 frames over 4 speakers
    // give 66 each, so at most 65 of them may be silence frames.
    if (spkcacheLen / numSpeakers <= spkcacheSilFramesPerSpk)
        fail("spkcacheLen / numSpeakers must exceed spkcacheSilFramesPerSpk.");
    if (!std::isfinite(predScoreThreshold) || predScoreThreshold <= 0)
        fail("predScoreThreshold must be a positive finite number.");
    // The index must be strictly greater than the number of frame and speaker pairs: for 1000
    // pairs, 1000 is refused and 1001 passes.
    if (std::int64_t{maxIndex} <= packedFrames() * numSpeakers) fail("maxIndex is too small for the cache.");
}

// Each buffer is flat, with frames times values per frame, and a length of 0 gives an empty one.
// The products are formed in 64 bits. The sizes must not be negative, because the cast to size_t
// would turn them into enormous lengths.
Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(static_cast<std::size_t>(std::int64_t{config.spkcacheLen} * config.preEncoderDims), 0.0f),
      spkcachePreds(static_cast<std::size_t>(std::int64_t{config.spkcacheLen} * config.numSpeakers), 0.0f),
      fifo(static_cast<std::size_t>(std::int64_t{config.fifoLen} * config.preEncoderDims), 0.0f),
      fifoPreds(static_cast<std::size_t>(std::int64_t{config.fifoLen} * config.numSpeakers), 0.0f) {}

}  // namespace ossavin
