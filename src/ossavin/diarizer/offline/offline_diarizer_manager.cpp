/*
 * Runs a whole-recording diarization from audio to speaker turns and manages the models it needs.
 * Preparation validates the settings, loads models if none are held, then segments on a worker
 * thread while the calling thread embeds the windows arriving through a bounded channel.
 * Clustering follows on the calling thread and takes the prepared record as its input. The held
 * model set is the main shared state: it is replaced only after a complete load, and both phases
 * refuse to run without it. The process overloads chain the two phases for samples, a sample
 * source or an audio file.
 */
#include "ossavin/diarizer/offline/offline_diarizer_manager.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "base/concurrency/cancellation.h"
#include "base/format/fixed_format.h"
#include "base/format/number_description.h"
#include "ossavin/diarizer/offline/offline_embedding_stage.h"
#include "ossavin/diarizer/offline/offline_segmentation.h"
#include "ossavin/diarizer/offline/plda_transform.h"
#include "ossavin/diarizer/offline/stage_clock.h"
#include "ossavin/shared/audio_source_factory.h"

namespace ossavin {

namespace fs = std::filesystem;

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config, DownloadContext context,
                                               ModelSetLoader loader)
    : config_(std::move(config)), context_(std::move(context)), loader_(std::move(loader)) {
    // The default loader captures this manager and reads its download context when called, so it
    // depends on the manager still being at the same address. A loader passed in replaces it
    // entirely, for the first attempt and the retry alike.
    if (!loader_)
        loader_ = [this](const fs::path& root, mlrt::ComputeUnits units) {
            return OfflineDiarizerModels::load(context_, root, units);
        };
}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

fs::path OfflineDiarizerManager::resolveModelsRoot(const std::optional<fs::path>& directory,
                                                   const DownloadContext& context) {
    // A directory that is given but empty does not fall back to the context's folder; it raises
    // the error below.
    const fs::path named = directory ? *directory : context.modelsRoot;
    if (named.empty()) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer: no models folder was named");
    // Normalisation is purely textual and does not touch the disk: "a/b/../c" becomes "a/c" even
    // if none of it exists.
    return named.lexically_normal();
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory, mlrt::ComputeUnits computeUnits,
                                           bool forceRedownload) {
    // With models already held, the directory and compute units are ignored; switching either one
    // takes a forced reload.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path root = resolveModelsRoot(directory, context_);
    if (forceRedownload) {
        // A failed purge is only logged, so the load still gets its chance with whatever is on
        // disk.
        try {
            purgeDiarizerRepo(root);
        } catch (const std::exception& e) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + e.what());
        }
    }
    // Loading into a local leaves the current models in place until a load succeeds; if both
    // attempts throw, the manager keeps what it had.
    OfflineDiarizerModels loaded;
    try {
        loaded = loader_(root, computeUnits);
    } catch (const std::exception& first) {
        logger_.error(std::string("Initial offline diarizer model load failed: ") + first.what());
        logger_.info("Attempting fallback download and compilation");
        // The cached files may be what made the first load fail, so they are removed before the
        // single retry. A second failure goes to the caller with the retry's exception, while the
        // first one survives only in the log.
        try {
            purgeDiarizerRepo(root);
        } catch (const std::exception& e) {
            logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + e.what());
        }
        try {
            loaded = loader_(root, computeUnits);
        } catch (const std::exception& second) {
            logger_.error(std::string("Fallback offline diarizer model load failed: ") + second.what());
            throw;
        }
        // Must precede prewarming, which dereferences the held models. The duration logged below
        // is read from there as well, since the local has been moved from.
        initialize(std::move(loaded));
        prewarmModels();
        logger_.info("Fallback download + compile completed in " +
                     base::format::sprintf("%.2f", models_->compilationDuration) + "s at " + root.string());
        return;
    }
    initialize(std::move(loaded));
    prewarmModels();
    logger_.info("Offline diarizer models loaded from " + root.string());
}

// Requires models to be held. The two halves have separate handlers, so a failure in segmentation
// does not keep the embedding stack from being warmed, and neither failure undoes a successful
// load.
void OfflineDiarizerManager::prewarmModels() const {
    auto start = StageClock::now();
    try {
        const std::int64_t window = config_.samplesPerWindow();
        // Model preparation can be called without validate() having run, so the window size may
        // still be 0 here.
        if (window < 1) throw OfflineDiarizationError::invalidConfiguration("the window holds no samples");
        if (!models_->segmentationModel) throw OfflineDiarizationError::modelNotLoaded("segmentation");
        // One silent sample is enough input to send the segmentation model through its ordinary
        // processing path; the result is discarded.
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>(1, 0.0f)),
                                               *models_->segmentationModel, config_);
        logger_.debug("Segmentation model prewarmed in " + base::format::sprintf("%.3f", secondsSince(start)) + "s");
    } catch (const std::exception& e) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + e.what());
    }
    start = StageClock::now();
    try {
        if (!models_->fbankModel || !models_->embeddingModel)
            throw OfflineDiarizationError::modelNotLoaded("embedding");
        OfflineEmbeddingExtractor(models_->fbankModel, models_->embeddingModel,
                                  {config_.samplesPerWindow(), config_.embedding.batchSize})
            .performEmbeddingWarmup();
        logger_.debug("Embedding stack prewarmed in " + base::format::sprintf("%.3f", secondsSince(start)) + "s");
    } catch (const std::exception& e) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + e.what());
    }
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds, const ProgressCallback& progress) {
    // Comes before model loading, so a bad setting costs no download, and before the window and
    // step sizes are derived.
    config_.validate();
    if (!models_) prepareModels();
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    if (!audioSource) throw OfflineDiarizationError::processingFailed("No audio source was given");
    // Both threads work from this copy, so the run does not look at the manager's model set again
    // after this point.
    const OfflineDiarizerModels models = *models_;
    const auto start = StageClock::now();
    const std::int64_t step = config_.samplesPerStep();
    const std::int64_t sampleCount = audioSource->sampleCount();
    // Rounds up, with a minimum of 1: 1000000 samples at a step of 32000 give 31 and a remainder,
    // hence 32, and empty audio gives 1. The figure serves only as the total in progress reports.
    const std::int64_t expectedChunks = std::max<std::int64_t>(sampleCount / step + (sampleCount % step ? 1 : 0), 1);

    // The embedding stage is built before any thread starts, so a model
    // without its features fails the run at once.
    OfflineEmbeddingStage embeddingStage(
        OfflineEmbeddingExtractor(models.fbankModel, models.embeddingModel,
                                  {config_.samplesPerWindow(), config_.embedding.batchSize}),
        PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);

    // The worker captures the channel and the result variables below by reference, so they are
    // declared before it and must outlive it; the join further down guarantees that.
    SegmentationChunkChannel channel(channelCapacity_);
    SegmentationOutput segmentation;
    double segmentationSeconds = 0;
    std::exception_ptr segmentationError;
    // The worker answers the caller's cancellation as the caller's thread does.
    std::thread segmentationWorker([&, stop = base::currentStopToken()] {
        const base::StopTokenScope scope(stop);
        const auto workerStart = StageClock::now();
        try {
            segmentation = OfflineSegmentationProcessor().process(
                *audioSource, *models.segmentationModel, config_, [&](SegmentationChunk chunk) {
                    // The callback runs on the worker thread, not the caller's. The index is
                    // zero-based, hence the 1 added. If the callback throws, the run fails as a
                    // segmentation error.
                    if (progress) progress(chunk.chunkIndex + 1, expectedChunks);
                    return channel.push(std::move(chunk)) ? SegmentationChunkContinuation::proceed
                                                          : SegmentationChunkContinuation::stop;
                });
            channel.finish();
        } catch (...) {
            // An exception leaving a thread function would terminate the process, so it is stored
            // for the caller. Finishing the channel on this path as well tells the consumer that
            // no more windows will come.
            segmentationError = std::current_exception();
            channel.finish(segmentationError);
        }
        segmentationSeconds = secondsSince(workerStart);
    });

    std::vector<TimedEmbedding> embeddings;
    std::exception_ptr embeddingError;
    const auto embeddingStart = StageClock::now();
    try {
        embeddings = embeddingStage.extractEmbeddings(*audioSource, channel);
    } catch (...) {
        // Held back instead of propagated, because destroying a std::thread that has not been
        // joined terminates the process.
        embeddingError = std::current_exception();
        // Frees a producer waiting for room; segmentation runs on to its end
        // without handing further windows on.
        channel.abandon();
    }
    // Taken before the join, so it covers embedding alone, including waits for windows. Both
    // stages overlap in time, so their durations can add up to more than the wall time.
    const double embeddingSeconds = secondsSince(embeddingStart);
    // After the join, the worker's writes to the segmentation, its duration and its error can be
    // read here without a lock.
    segmentationWorker.join();
    // Checked first because a segmentation failure is also passed into the channel, so an
    // embedding error may be merely its consequence.
    if (segmentationError) std::rethrow_exception(segmentationError);
    if (embeddingError) std::rethrow_exception(embeddingError);

    logger_.debug("Segmentation completed in " + base::format::description(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                  base::format::description(embeddingSeconds) + "s (async)");
    PreparedDiarization prepared;
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(segmentation);
    prepared.timedEmbeddings = std::move(embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentationSeconds;
    prepared.embeddingExtractionSeconds = embeddingSeconds;
    prepared.prepareWallSeconds = secondsSince(start);
    return prepared;
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio, const ProgressCallback& progress) {
    return prepare(std::make_shared<const ArrayAudioSampleSource>(std::move(audio)), 0, progress);
}

// Uses the models held now, which need not be the set that prepared the record if they were
// replaced in between.
DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    SpanEmbedder spanEmbedder;
    // Without the option or an audio source the embedder stays empty, and no second embedding
    // stage is built.
    if (config_.zeroVoteReembed.enabled && prepared.audioSource) {
        auto stage = std::make_shared<const OfflineEmbeddingStage>(
            OfflineEmbeddingExtractor(models_->fbankModel, models_->embeddingModel,
                                      {config_.samplesPerWindow(), config_.embedding.batchSize}),
            PLDATransform(models_->pldaRhoModel, models_->pldaPsi), config_);
        // The closure shares ownership of the stage and the audio, so it does not rely on this
        // function's locals or on the prepared record.
        spanEmbedder = [stage, source = prepared.audioSource](double from,
                                                              double to) -> std::optional<std::vector<float>> {
            try {
                return stage->embedSpan(*source, from, to);
            } catch (const std::exception&) {
                // A span that cannot be embedded yields no value, so one failure does not abort
                // the clustering.
                return std::nullopt;
            }
        };
    }
    return OfflineClustering(config_, logger_).cluster(prepared, *models_, spanEmbedder);
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progress) {
    return cluster(prepare(std::move(audio), progress));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds, const ProgressCallback& progress) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progress));
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& audioFile, const ProgressCallback& progress) {
    DiskBackedSourceResult loaded =
        AudioSourceFactory().makeDiskBackedSource(audioFile, static_cast<int>(config_.segmentation.sampleRate));
    // Shared ownership lets the prepared record keep the source for clustering, while this
    // function retains a handle for the cleanup.
    auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(loaded.source));
    try {
        DiarizationResult result = process(source, loaded.loadDuration, progress);
        // Must wait until clustering is over, since re-embedding can read the audio again. The
        // handler below does the same on failure and then rethrows the original exception.
        source->cleanup();
        return result;
    } catch (...) {
        source->cleanup();
        throw;
    }
}

}  // namespace ossavin
