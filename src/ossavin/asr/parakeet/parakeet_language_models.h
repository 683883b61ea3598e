/*
 * Fetches, checks and opens the model files and vocabulary of one Parakeet variant, with file
 * names, repository and blank id fixed at compile time by a configuration type. The usual path is
 * downloadAndLoad: download completes the repository folder on disk, then load opens the files
 * from it and returns a set of shared model handles plus the vocabulary. Both hand the hub the
 * parent of the directory they are given, while the vocabulary is read from that directory itself.
 * The same useInt8Encoder value has to reach both steps, because it decides which encoder file is
 * fetched and which is opened.
 */
#pragma once
// A language-specific Parakeet TDT model set, described by a configuration
// type that names its repository, files, vocabulary and blank id:
//
//   struct MyConfig {
//       static constexpr int blankId = 1024;
//       static constexpr Repo repo = Repo::parakeetJa;
//       static inline const std::string displayName = "...", loggerCategory = "...",
//           preprocessorFileName = "...", encoderFileName = "...", decoderFileName = "...",
//           vocabularyFileName = "...";
//       static inline const std::optional<std::string> jointFileName = ..., fp32EncoderFileName = ...;
//       static constexpr bool hasFP32Encoder = false;
//   };
//
// A configuration may offer an 8-bit and a 32-bit float encoder, chosen with
// `useInt8Encoder`. Loading and downloading go through the hub's recovery
// policy; the directory argument names the repository folder.

#include <concepts>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ossavin/asr/parakeet/asr_models.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

// Members are checked for convertibility, not exact type, so string literals or std::string both
// satisfy the name fields. The two optional names must be declared even when unused; std::nullopt
// then stands for "none".
template <class C>
concept ParakeetLanguageModelConfig = requires {
    { C::blankId } -> std::convertible_to<int>;
    { C::repo } -> std::convertible_to<Repo>;
    { C::displayName } -> std::convertible_to<std::string>;
    { C::loggerCategory } -> std::convertible_to<std::string>;
    { C::preprocessorFileName } -> std::convertible_to<std::string>;
    { C::encoderFileName } -> std::convertible_to<std::string>;
    { C::decoderFileName } -> std::convertible_to<std::string>;
    { C::vocabularyFileName } -> std::convertible_to<std::string>;
    { C::jointFileName } -> std::convertible_to<std::optional<std::string>>;
    { C::hasFP32Encoder } -> std::convertible_to<bool>;
    { C::fp32EncoderFileName } -> std::convertible_to<std::optional<std::string>>;
};

// A plain value: copies share the models through the shared pointers. A default-constructed set
// holds null models; one returned by load has a preprocessor, encoder and decoder, and a joint
// model whenever the configuration names one.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels {
    std::shared_ptr<mlrt::Model> preprocessor;
    std::shared_ptr<mlrt::Model> encoder;
    std::shared_ptr<mlrt::Model> decoder;
    std::shared_ptr<mlrt::Model> joint;  // null when the configuration names none
    // What the caller asked for, or the default. The models themselves are opened with its compute
    // units only; see the loader callback in load.
    mlrt::ModelConfiguration configuration;
    Vocabulary vocabulary;
    int blankId = Config::blankId;

    using ProgressHandler = DownloadProgressHandler;

    // Used by load when the caller passes no configuration. The trial load in download requests
    // the same compute units.
    static mlrt::ModelConfiguration defaultConfiguration() {
        mlrt::ModelConfiguration c;
        c.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
        c.allowLowPrecisionAccumulationOnGPU = true;
        return c;
    }

    // Only the parent of the v3 cache folder is used, which places this set in a sibling folder
    // named after its own repository.
    static std::filesystem::path defaultCacheDirectory() {
        return AsrModels::defaultCacheDirectory(AsrModelVersion::v3).parent_path() / folderName(Config::repo);
    }

    // The encoder file for the choice.
    static std::string chosenEncoder(bool useInt8Encoder) {
        // A configuration without a 32-bit encoder ignores the flag. One that claims such an
        // encoder but leaves its name empty also ends up with encoderFileName, through the
        // value_or below, so the result is a usable name in each case.
        if (!Config::hasFP32Encoder || useInt8Encoder) return Config::encoderFileName;
        std::optional<std::string> fp32 = Config::fp32EncoderFileName;
        return fp32.value_or(std::string(Config::encoderFileName));
    }

    // Opens the models in one hub call, picks them out of the result by file name, and reads the
    // vocabulary last. A missing model or an unusable vocabulary throws, so a partly filled set is
    // not returned; errors thrown by the hub pass through.
    static ParakeetLanguageModels load(const std::filesystem::path& directory, bool useInt8Encoder = true,
                                       const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                       const ProgressHandler& progressHandler = {}) {
        const std::string name = Config::displayName;
        logger().info("Loading " + name + " models from: " + directory.string());
        const mlrt::ModelConfiguration config = configuration.value_or(defaultConfiguration());
        const std::string encoderFile = chosenEncoder(useInt8Encoder);
        // These strings are also the keys under which the loaded models are looked up below, so
        // the request and the lookup must use identical names.
        std::vector<std::string> files{Config::preprocessorFileName, encoderFile, Config::decoderFileName};
        // Decides two things: whether a joint model is requested here, and whether its absence
        // later is an error or simply a null joint.
        std::optional<std::string> jointFile = Config::jointFileName;
        if (jointFile) files.push_back(*jointFile);
        // The hub expects the folder that contains the repository folder: for /m/x it gets /m.
        // `directory` therefore needs the repository's folder name as its last component and no
        // trailing separator, since parent_path of /m/x/ is /m/x.
        auto loaded = ModelHub::loadModels(
            Config::repo, files, directory.parent_path(),
            [units = config.computeUnits](const std::filesystem::path& folder) {
                // Built afresh for each model: the compute units come from the caller's
                // configuration, low-precision accumulation is always on, and other settings of
                // the caller are not carried over.
                mlrt::ModelConfiguration c;
                c.computeUnits = units;
                c.allowLowPrecisionAccumulationOnGPU = true;
                return mlrt::Model::load(folder, c);
            },
            std::nullopt, DownloadConfig{}, progressHandler);
        // Uses find so that a name absent from the result becomes null, which the checks below
        // turn into an error naming the model set.
        auto take = [&](const std::string& file) -> std::shared_ptr<mlrt::Model> {
            auto it = loaded.find(file);
            return it == loaded.end() ? nullptr : it->second;
        };
        ParakeetLanguageModels set;
        set.configuration = config;
        set.preprocessor = take(Config::preprocessorFileName);
        set.encoder = take(encoderFile);
        set.decoder = take(Config::decoderFileName);
        if (!set.preprocessor || !set.encoder || !set.decoder)
            throw AsrModelsError::loadingFailed("Failed to load " + name +
                                                " models (preprocessor, encoder, or decoder missing)");
        if (jointFile) {
            set.joint = take(*jointFile);
            if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + name + " joint model");
        }
        std::string kind = Config::hasFP32Encoder ? (useInt8Encoder ? "int8" : "fp32") : "default";
        logger().info("Loaded preprocessor, encoder (" + kind + "), decoder" + (set.joint ? ", and joint" : ""));
        set.vocabulary = loadVocabulary(directory);
        logger().info("Successfully loaded " + name + " models with " + std::to_string(set.vocabulary.size()) +
                      " tokens");
        return set;
    }

    // Makes the repository folder beside `directory` hold the chosen models
    // (both encoders when asked) and the vocabulary, complete, and returns
    // `directory` (ModelHub::downloadRepository; a forced download replaces
    // the folder only once complete).
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const ProgressHandler& progressHandler = {}) {
        const std::string name = Config::displayName;
        const std::filesystem::path target = directory.value_or(defaultCacheDirectory());
        logger().info("Preparing " + name + " models at: " + target.string());
        // `files` holds models only, because the fetch step opens each entry as a model. The
        // vocabulary is not one, so it joins just the `required` set further down.
        std::vector<std::string> files{Config::preprocessorFileName, Config::decoderFileName};
        const std::string chosen = chosenEncoder(useInt8Encoder);
        files.push_back(chosen);
        std::optional<std::string> fp32 = Config::fp32EncoderFileName;
        // Adds whichever encoder chosenEncoder did not pick: the 32-bit one when encoderFileName
        // was chosen, otherwise encoderFileName. Without a 32-bit name there is no second encoder
        // to add.
        if (Config::hasFP32Encoder && downloadBothEncoders && fp32)
            files.push_back(chosen == std::string(Config::encoderFileName) ? *fp32
                                                                           : std::string(Config::encoderFileName));
        std::optional<std::string> jointFile = Config::jointFileName;
        if (jointFile) files.push_back(*jointFile);
        // A separate set, since it is moved into the request while the fetch callback still reads
        // `files` by reference.
        std::set<std::string> required(files.begin(), files.end());
        required.insert(Config::vocabularyFileName);
        // The repository lives in the folder's parent; each model is loaded
        // once as it arrives, so a damaged download is caught here.
        DownloadContext inParent = DownloadContext::standard();
        inParent.modelsRoot = target.parent_path();
        // The fetch callback must load below the root it is handed, not below the parent of
        // `target`: a forced download may be assembled elsewhere before it replaces the folder.
        ModelHub::downloadRepository(inParent,
                                     {.repo = Config::repo,
                                      .requiredFiles = std::move(required),
                                      .family = name,
                                      .logCategory = std::string(Config::loggerCategory),
                                      .fetch =
                                          [&](const DownloadContext& into) {
                                              // The returned models are dropped at once. This call
                                              // is made for its effect on disk and as a trial
                                              // opening; load opens the files again for use.
                                              ModelHub::loadModels(
                                                  Config::repo, files, into.modelsRoot,
                                                  [](const std::filesystem::path& folder) {
                                                      mlrt::ModelConfiguration c;
                                                      c.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
                                                      return mlrt::Model::load(folder, c);
                                                  },
                                                  std::nullopt, DownloadConfig{}, progressHandler);
                                          }},
                                     force);
        return target;
    }

    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& directory = std::nullopt, bool useInt8Encoder = true,
        const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
        const ProgressHandler& progressHandler = {}) {
        // Asks for one encoder and no forced replacement. The flag goes to both calls so that the
        // encoder fetched is the one opened, and the progress handler is likewise handed to both
        // steps.
        auto folder = download(directory, useInt8Encoder, false, false, progressHandler);
        return load(folder, useInt8Encoder, configuration, progressHandler);
    }

    // The models and the vocabulary are complete in `directory`; either
    // encoder will do when the configuration offers two.
    static bool modelsExist(const std::filesystem::path& directory) {
        // True when the cache check reports nothing incomplete for this one name.
        auto has = [&](const std::string& name) { return ModelCache::incompleteFiles(directory, {name}).empty(); };
        std::vector<std::string> names;
        std::optional<std::string> fp32 = Config::fp32EncoderFileName;
        if (Config::hasFP32Encoder && fp32) {
            // One complete encoder is enough, so neither goes into `names`. A true result does not
            // tell which of the two is present, and load may be asked for the other.
            if (!has(Config::encoderFileName) && !has(*fp32)) return false;
            names = {Config::preprocessorFileName, Config::decoderFileName};
        } else {
            // With a single encoder there is no alternative, so it is required like the other
            // models.
            names = {Config::preprocessorFileName, Config::decoderFileName, Config::encoderFileName};
        }
        std::optional<std::string> jointFile = Config::jointFileName;
        if (jointFile) names.push_back(*jointFile);
        for (const std::string& name : names)
            if (!has(name)) return false;
        return has(Config::vocabularyFileName);
    }

private:
    static const AppLogger& logger() {
        // Created on the first call, with thread-safe initialisation by the language. As a static
        // in a template member, there is one logger per configuration type.
        static const AppLogger instance{std::string(Config::loggerCategory)};
        return instance;
    }

    // Keeps three failures apart: a missing file, a file that cannot be opened, and content that
    // does not yield a vocabulary.
    static Vocabulary loadVocabulary(const std::filesystem::path& directory) {
        const std::filesystem::path file = directory / std::string(Config::vocabularyFileName);
        std::error_code ec;
        // The error_code overload does not throw; a failed file status query gives false and is
        // reported as a missing model.
        if (!std::filesystem::exists(file, ec)) throw AsrModelsError::modelNotFound("vocab.json", file);
        std::ifstream in(file, std::ios::binary);
        if (!in)
            throw std::filesystem::filesystem_error("cannot read vocabulary", file,
                                                    std::make_error_code(std::errc::io_error));
        // The extra parentheses around the first iterator stop the compiler from reading this as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::optional<Vocabulary> vocabulary;
        // An exception from parsing or conversion is swallowed on purpose: it leaves the optional
        // empty, and the check below reports one uniform loading error.
        try {
            vocabulary = AsrModels::vocabularyFromDocument(base::json::parse(text));
        } catch (const std::exception&) {}
        if (!vocabulary)
            throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
        logger().info("Loaded " + std::string(Config::displayName) + " vocabulary with " +
                      std::to_string(vocabulary->size()) + " tokens from " + file.string());
        return std::move(*vocabulary);
    }
};

}  // namespace ossavin
