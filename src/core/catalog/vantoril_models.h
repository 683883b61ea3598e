#pragma once
// The static catalogue of every speech model the system offers: eleven
// on-device models, three cloud models and one companion asset. Nothing here
// changes at run time; lists are built once on first use (thread-safe) and
// shared afterwards. The entries themselves live in vantoril_models_data.cpp.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/models/companion_asset_descriptor.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_descriptor.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {

struct VantorilModels {
    VantorilModels() = delete;

    static inline const SpeechModelID nemotronLatin2240{"local.nemotron-multilingual-latin-2240"};
    static inline const SpeechModelID nemotronLatin1120{"local.nemotron-multilingual-latin-1120"};
    static inline const SpeechModelID nemotronFull2240{"local.nemotron-multilingual-full-2240"};
    static inline const SpeechModelID nemotronFull1120{"local.nemotron-multilingual-full-1120"};
    static inline const SpeechModelID parakeetUnifiedEnglishBatch{"local.parakeet-unified-en-batch"};
    static inline const SpeechModelID parakeetUnifiedEnglish640{"local.parakeet-unified-en-640"};
    static inline const SpeechModelID parakeetUnifiedEnglish1120{"local.parakeet-unified-en-1120"};
    static inline const SpeechModelID parakeetUnifiedEnglish320{"local.parakeet-unified-en-320"};
    static inline const SpeechModelID parakeetTDTSpanishBatch{"local.parakeet-tdt-v3-es-batch"};
    static inline const SpeechModelID cohereTranscribeQ8{"local.cohere-transcribe-03-2026-q8"};
    static inline const SpeechModelID canary1bV2Benchmark{"local.canary-1b-v2-int4-benchmark"};
    static inline const SpeechModelID openAITranscribe{"cloud.openai.gpt-transcribe"};
    static inline const SpeechModelID openAILiveTranscribe{"cloud.openai.gpt-live-transcribe"};
    static inline const SpeechModelID openAIDiarize{"cloud.openai.gpt-4o-transcribe-diarize"};
    static inline const SpeechModelID parakeetVocabularyCompanion{"local.parakeet-ctc-110m-companion"};

    // Pinned model-repository revisions (40 hexadecimal digits).
    static inline const std::string nemotronCoreMLRevision = "1a41b75758b0337ff67db7d5408280aaaf23074e";
    static inline const std::string unifiedCoreMLRevision = "4252711f6f060f9a2f91e5f081a806d7f45eebd8";
    static inline const std::string parakeetV3CoreMLRevision = "aed02740059203c4a87495924f685de3722ae9ce";
    static inline const std::string cohereCoreMLRevision = "fccec19ecf93b40969d4888f27e10d714daeb3cf";
    static inline const std::string parakeetCTC110mCoreMLRevision = "accdafd8cf8a2ff1cabe3c11e54416b405d409aa";
    static inline const std::string canaryCoreMLRevision = "75c1b536fe7ca6b589d2395ed9a43169d71f543b";

    // The 25 languages of the Parakeet v3 batch model (not automatic).
    static const std::set<SpeechLanguage>& parakeetV3Languages();

    // The on-device models, then the cloud models, in catalogue order.
    static const std::vector<SpeechModelDescriptor>& local();
    static const std::vector<SpeechModelDescriptor>& cloud();
    // local() followed by cloud().
    static const std::vector<SpeechModelDescriptor>& all();
    static const std::vector<CompanionAssetDescriptor>& companions();

    // The first descriptor of all() with this id; companions are not found here.
    static std::optional<SpeechModelDescriptor> descriptor(const SpeechModelID& id);
    // The first companion with this id.
    static std::optional<CompanionAssetDescriptor> companion(const SpeechModelID& id);
};

}  // namespace vantoril::core
