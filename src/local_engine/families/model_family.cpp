/*
 * Turns a catalogue identifier into the family that serves it, and a family into the repository,
 * revision and folder of its files. classify comes first: its result carries the frame counts or
 * the route that the latency and path functions take as input. Nothing here touches the disk or
 * keeps state, so the same input gives the same answer.
 */
#include "local_engine/families/model_family.h"

#include <array>
#include <utility>

#include "core/catalog/vantoril_models.h"

namespace vantoril::local {

using core::VantorilModels;

std::optional<OssaModelFamily> OssaModelFamily::classify(const core::SpeechModelID& model) {
    using F = OssaModelFamily;
    // Tested in this order; the first exact match decides.
    const std::array<std::pair<const core::SpeechModelID*, F>, 11> table = {{
        {&VantorilModels::canary1bV2Benchmark, F{Canary{}}},
        {&VantorilModels::cohereTranscribeQ8, F{Cohere{}}},
        {&VantorilModels::parakeetTDTSpanishBatch, F{ParakeetV3Batch{}}},
        {&VantorilModels::parakeetUnifiedEnglishBatch, F{UnifiedBatch{}}},
        {&VantorilModels::parakeetUnifiedEnglish320, F{UnifiedStreaming{70, 2, 2}}},
        {&VantorilModels::parakeetUnifiedEnglish640, F{UnifiedStreaming{70, 7, 1}}},
        {&VantorilModels::parakeetUnifiedEnglish1120, F{UnifiedStreaming{70, 7, 7}}},
        {&VantorilModels::nemotronLatin2240, F{Nemotron{{"es-ES", 2240}}}},
        {&VantorilModels::nemotronLatin1120, F{Nemotron{{"es-ES", 1120}}}},
        {&VantorilModels::nemotronFull2240, F{Nemotron{{"auto", 2240}}}},
        {&VantorilModels::nemotronFull1120, F{Nemotron{{"auto", 1120}}}},
    }};
    // Compares the whole raw value, so an identifier that merely starts like a known one gets no
    // family.
    for (const auto& [id, family] : table)
        if (id->rawValue == model.rawValue) return family;
    return std::nullopt;
}

// Left frames are past audio and add no delay. The geometry {70, 7, 1} gives (7 + 1) x 80 = 640
// ms, and {70, 2, 2} gives 320 ms.
int latencyMilliseconds(const OssaModelFamily::UnifiedStreaming& geometry) {
    return (geometry.chunkFrames + geometry.rightFrames) * 80;
}

std::string nemotronSubdirectory(const NemotronRoute& route) {
    return ossavin::nemotronLanguageDirectory(route.language) + "/" + std::to_string(route.chunkMilliseconds) + "ms";
}

// The last two components must match nemotronSubdirectory, which names the same place inside the
// repository.
std::filesystem::path nemotronDirectory(const std::filesystem::path& modelRoot, const NemotronRoute& route) {
    return modelRoot / ossavin::folderName(ossavin::Repo::nemotronMultilingual) /
           ossavin::nemotronLanguageDirectory(route.language) / (std::to_string(route.chunkMilliseconds) + "ms");
}

FamilyRepository familyRepository(const OssaModelFamily& family, const std::filesystem::path& modelRoot) {
    using ossavin::Repo;
    auto at = [&](Repo repo, const std::string& revision) {
        return FamilyRepository{repo, revision, modelRoot / ossavin::folderName(repo)};
    };
    if (family.is<OssaModelFamily::Canary>()) return at(Repo::canary1bV2, VantorilModels::canaryCoreMLRevision);
    if (family.is<OssaModelFamily::Cohere>()) {
        // The models sit in cohere-transcribe/q8; the repository root (the
        // vocabulary and the receipts) is its parent.
        FamilyRepository result = at(Repo::cohereTranscribeCoreml, VantorilModels::cohereCoreMLRevision);
        // Without this step an install would write into the q8 folder itself.
        result.installFolder = result.installFolder.parent_path();
        return result;
    }
    if (family.is<OssaModelFamily::ParakeetV3Batch>())
        return at(Repo::parakeetV3, VantorilModels::parakeetV3CoreMLRevision);
    if (family.is<OssaModelFamily::Nemotron>())
        return at(Repo::nemotronMultilingual, VantorilModels::nemotronCoreMLRevision);
    // Serves both the batch and the streaming unified families. A new family without its own check
    // above would also land here.
    return at(Repo::parakeetUnified, VantorilModels::unifiedCoreMLRevision);
}

// For example, "a.b.v3" becomes "a-b-v3".
std::string receiptName(const core::SpeechModelID& model) {
    std::string name = model.rawValue;
    std::replace(name.begin(), name.end(), '.', '-');
    return name;
}

}  // namespace vantoril::local
