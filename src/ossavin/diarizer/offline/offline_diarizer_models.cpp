/*
 * Assembles the diarizer's model set and the psi vector that goes with it. `load` requests the
 * models in two groups, picks each one out of the returned map by file name, and finishes with
 * `loadPLDAPsi` on the same base folder. That reader passes the first parameters file it can read
 * to `decodePLDAPsi`, which digs out a Base64 string, decodes it and rebuilds the floats. Every
 * step throws on failure, so a caller gets a complete set or none. `purgeDiarizerRepo` stands
 * apart and deletes the folder so that a later load starts afresh.
 */
#include "ossavin/diarizer/offline/offline_diarizer_models.h"

#include <openssl/evp.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "base/format/fixed_format.h"
#include "base/fs/files.h"
#include "base/json/parse.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/download_mlrt/mlrt_model_loader.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// The function-local static is built on first use, thread-safely, so logging does not depend on
// the order in which globals are initialised.
const AppLogger& modelsLog() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

constexpr std::string_view offlineVariant = "offline";

OfflineDiarizationError psiUndecodable() {
    return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
}

// Standard Base64 with its line breaks and spaces skipped; none when any
// other character lies outside the alphabet or what is left is not valid
// Base64.
std::optional<std::string> decodeBase64(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=')
            clean.push_back(c);
        else if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return std::nullopt;
    }
    // Padding is mandatory here: after the whitespace is dropped, the text must form whole groups
    // of four characters.
    if (clean.size() % 4 != 0) return std::nullopt;
    const std::size_t padding = clean.ends_with("==") ? 2 : clean.ends_with("=") ? 1 : 0;
    // An equals sign may stand only in the trailing padding. "AB=C" has padding 0 and its sign at
    // index 2, below 4, so it is refused; with no sign at all, `find` returns the largest value
    // and the test passes.
    if (clean.find('=') < clean.size() - padding) return std::nullopt;
    std::string bytes(clean.size() / 4 * 3, '\0');
    if (clean.empty()) return bytes;
    const int written =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes and reports three bytes per group. A psi vector
    // of 512 bytes arrives as 684 characters, decodes to 513 with one padding sign, and is cut
    // back to 512 here.
    bytes.resize(static_cast<std::size_t>(written) - padding);
    return bytes;
}

// A null entry counts as missing, so what the set stores is never a null pointer. `file` is the
// lookup key, while `name` only goes into the error.
std::shared_ptr<mlrt::Model> take(const std::map<std::string, std::shared_ptr<mlrt::Model>>& models,
                                  std::string_view file, std::string_view name) {
    const auto it = models.find(std::string(file));
    if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(std::string(name));
    return it->second;
}

}  // namespace

std::vector<double> OfflineDiarizerModels::decodePLDAPsi(std::string_view document) {
    base::json::Value root;
    try {
        root = base::json::parse(document);
    } catch (const std::exception&) {
        throw psiUndecodable();
    }
    // Each lookup runs only if the level above is an object, so a document of the wrong form falls
    // through as null to the single check below.
    const base::json::Value* tensors = root.isObject() ? root.find("tensors") : nullptr;
    const base::json::Value* psi = tensors && tensors->isObject() ? tensors->find("psi") : nullptr;
    const base::json::Value* data = psi && psi->isObject() ? psi->find("data_base64") : nullptr;
    if (!data || !data->isString()) throw psiUndecodable();
    const auto bytes = decodeBase64(data->asString());
    // Whole little-endian 32-bit floats, one per PLDA dimension, all finite.
    if (!bytes || bytes->size() != psiValueCount * sizeof(float)) throw psiUndecodable();
    std::vector<double> values;
    values.reserve(psiValueCount);
    for (std::size_t i = 0; i < psiValueCount; ++i) {
        std::uint32_t word = 0;
        // Built from the highest byte down, so the result does not depend on the host's byte
        // order: 00 00 80 3F becomes 0x3F800000, which is 1.0. The unsigned cast keeps bytes from
        // 0x80 up from sign-extending into the word.
        for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>((*bytes)[i * 4 + b]);
        const auto value = std::bit_cast<float>(word);
        if (!std::isfinite(value)) throw psiUndecodable();
        values.push_back(static_cast<double>(value));
    }
    return values;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
    const std::string file(ModelNames::OfflineDiarizer::pldaParameters);
    // The order is the priority. The first candidate that yields text decides the outcome: if it
    // fails to decode, the error is thrown and later candidates are not tried.
    for (const fs::path& candidate :
         {directory / file, directory / folderName(Repo::diarizer) / file, directory / repoName(Repo::diarizer) / file,
          directory / (folderName(Repo::diarizer) + "-offline") / file}) {
        std::optional<std::string> text;
        try {
            text = base::fs::readRegularFile(candidate, maxParametersFileBytes);
        } catch (const base::fs::FileTooLargeError&) {
            throw OfflineDiarizationError::processingFailed("PLDA parameters file is larger than " +
                                                            std::to_string(maxParametersFileBytes) + " bytes");
        }
        if (text) return decodePLDAPsi(*text);
    }
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
}

OfflineDiarizerModels OfflineDiarizerModels::load(const DownloadContext& context,
                                                  const std::optional<fs::path>& directory,
                                                  mlrt::ComputeUnits computeUnits,
                                                  const DownloadProgressHandler& progressHandler) {
    namespace names = ModelNames::OfflineDiarizer;
    const fs::path base = directory.value_or(context.modelsRoot);
    modelsLog().info("Loading offline diarization models from " + base.string());
    const auto start = std::chrono::steady_clock::now();
    const std::string variant(offlineVariant);
    const auto groupA = loadMlrtModels(
        context, Repo::diarizer,
        {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)},
        base, computeUnits, variant, DownloadConfig{}, progressHandler);
    OfflineDiarizerModels models;
    models.segmentationModel = take(groupA, names::segmentationFile, names::segmentation);
    models.embeddingModel = take(groupA, names::embeddingFile, names::embedding);
    models.pldaRhoModel = take(groupA, names::pldaRhoFile, names::pldaRho);
    // A load call takes one compute unit setting for all its files, so the CPU-bound model needs a
    // call of its own.
    const auto groupB = loadMlrtModels(context, Repo::diarizer, {std::string(names::fbankFile)}, base,
                                       mlrt::ComputeUnits::cpuOnly, variant, DownloadConfig{}, progressHandler);
    models.fbankModel = take(groupB, names::fbankFile, names::fbank);
    models.pldaPsi = loadPLDAPsi(base);
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    modelsLog().info(
        "Offline diarization models ready (compile: " + base::format::sprintf("%.3f", models.compilationDuration) +
        "s, computeUnits: segmentation/embedding/plda=." + mlrt::toString(computeUnits) + ", fbank=.cpuOnly)");
    return models;
}

void purgeDiarizerRepo(const fs::path& modelsRoot) {
    const fs::path folder = modelsRoot / folderName(Repo::diarizer);
    // Taken before the existence check and held until return, so the check and the removal see the
    // same state.
    const FolderLock lock(folder);
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still counts as present and
    // is removed.
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    fs::remove_all(folder);
}

}  // namespace ossavin
