#pragma once
// A Kokoro repository folder written by the tests: seven small compiled
// stage programs with the real feature names and element types, vocab.json
// and voice packs.
//
// Vocabulary: "a".."h" are ids 1..8, "ə" 9, " " 10, "." 11, "," 12.
// Stages (b = token id + 0.5, per token; mS, mT = means of the style vectors):
//   albert      bert_dur = id + 0.5 x mask
//   postAlbert  duration = script.durations[id] / speed, d = bert_dur + mS, t_en = 2 bert_dur
//   alignment   each token repeated for its frames: en = t_en, asr = d
//   prosody     F0 = en + 2 mS (fp32), N = en / 2 (fp16)
//   noise       x_source_0 = F0 + mT, x_source_1 = -F0
//   vocoder     x_pre = asr + F0 + N + x_source_0 + x_source_1 + mT,
//               each frame repeated samplesPerFrame times
//   tail        audio = x_pre x audioScale
// so each frame of token b sounds (4 b + 3 mS + 2 mT) x audioScale, and the
// audio holds sum(durations) x samplesPerFrame samples. Every program carries
// the flexible-shape attribute that current bundles have.
//
// Voice pack row r: timbre elements all timbreOf(r), prosody elements all styleOf(r).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log/capture_log_sink.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/repo.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_constants.h"
#include "support/common/temp_dir.h"

namespace ossavin::testing {

inline constexpr int kKokoroVocabularySize = 16;
inline constexpr const char* kKokoroHubRepo = "Corvenel/kokoro-82m-coreml";

// A whole file as bytes in a string.
std::string readText(const std::filesystem::path& file);

struct KokoroScript {
    // Frames per token id (ids 0..15); default 2 for every id.
    std::vector<float> durations = std::vector<float>(kKokoroVocabularySize, 2.0f);
    int samplesPerFrame = 4;
    float audioScale = 0.01f;
    bool legacy = false;                  // programs without the flexible-shape attribute
    std::set<std::string> withoutStages;  // bundle names not written
    bool alignmentWithoutAsr = false;
    bool coremldata = true;  // the description file a published bundle carries
};

float timbreOf(std::size_t row);
float styleOf(std::size_t row);

// The sample value of every frame of a token with this id, by the formula above.
float expectedFrameValue(int id, std::size_t styleRow, float audioScale);

std::string kokoroVocabularyJson();
std::vector<std::uint8_t> voicePackBytes();
// The JSON form of the same pack.
std::string voicePackJson();

// MIL lines that compute `tensor<int32, [?]> token`, the index of the
// token each frame belongs to, from `pred_dur` (int32 [1, D]): the
// repetition the alignment stage performs.
std::string frameTokenIndexMil();

// A temporary models folder and a log for a test's cache.
struct KokoroCache {
    test_support::TempDir dir;
    std::shared_ptr<base::CaptureLogSink> log = std::make_shared<base::CaptureLogSink>();
    std::filesystem::path models = dir.path() / "Models";

    std::filesystem::path repoOf(RoveruZedVariant variant) const { return models / folderName(repo(variant)); }
};

// A context for tests: the synthesis cache and temporary files in `dir`,
// lines to `log` when given; offline, or over a loopback hub.
DownloadContext offlineContext(const std::filesystem::path& dir, std::shared_ptr<base::LogSink> log = nullptr);
DownloadContext loopbackContext(const std::string& baseUrl, const std::filesystem::path& dir,
                                std::shared_ptr<base::LogSink> log = nullptr);

// The seven bundles into `folder`.
void writeKokoroStages(const std::filesystem::path& folder, const KokoroScript& script = {});
// Stages, vocab.json and af_heart.bin: a complete English repository folder.
void writeKokoroRepository(const std::filesystem::path& folder, const KokoroScript& script = {});

}  // namespace ossavin::testing
