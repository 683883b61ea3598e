#pragma once
// The catalogue of selectable streaming recognisers: each variant's raw
// value, display name, model repository, engine family and chunk geometry,
// and the factory that builds its recogniser behind the streaming contract.
// The tables are data; nothing here touches the file system.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mlrt/model/model_configuration.h"
#include "ossavin/asr/streaming/nemotron_chunk_size.h"
#include "ossavin/asr/streaming/streaming_asr_manager.h"
#include "ossavin/asr/streaming/streaming_chunk_size.h"
#include "ossavin/download/repo.h"
#include "ossavin/unified/unified_config.h"

namespace ossavin {

enum class StreamingModelVariant {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
};

enum class StreamingEngineFamily { parakeetEou, nemotron, parakeetUnified };

// All eleven variants in declaration order.
const std::vector<StreamingModelVariant>& allStreamingModelVariants();
std::string_view rawValue(StreamingModelVariant variant);
std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view text);
std::string_view displayName(StreamingModelVariant variant);
Repo repo(StreamingModelVariant variant);
StreamingEngineFamily engineFamily(StreamingModelVariant variant);
std::string_view rawValue(StreamingEngineFamily family);
std::optional<StreamingEngineFamily> streamingEngineFamilyFromRawValue(std::string_view text);

// Geometry of the variant's own family; absent for the other families.
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);
// Present for the four streaming Unified variants only.
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant);

// A new recogniser for the variant, not loaded; loads no model and touches
// no file. Without a configuration a default one is used. The Unified
// variants get their recognisers (the offline one with the 2080 ms
// geometry, int8 encoder), the end-of-utterance variants theirs with a
// 1280 ms debounce and no debug features, the Nemotron variants theirs with
// the variant's chunk size.
std::shared_ptr<StreamingAsrManager> createManager(
    StreamingModelVariant variant, const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt);

}  // namespace ossavin
