/*
 * Runs one audio chunk through a segmentation model and reduces each frame's class scores to
 * on/off flags per local speaker. getSegments builds the input and fetches the output array,
 * processSegments checks its layout before reading raw memory, and powersetConversion picks the
 * winning class and looks up its speakers. The model's output provider travels back with the
 * flags.
 */
#include "ossavin/diarizer/streaming/segmentation_processor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "ossavin/diarizer/diarizer_error.h"
#include "ossavin/ml/ane_memory_optimizer.h"
#include "ossavin/ml/zero_copy_feature_provider.h"

namespace ossavin {

namespace {

DiarizerError badSegments(const std::string& what) {
    return DiarizerError::processingFailed("The segmentation model's \"segments\" output " + what + ".");
}

}  // namespace

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const mlrt::Model& segmentationModel,
                                                                 std::int64_t chunkSize) const {
    // Checked first because chunkSize becomes an array dimension on the next lines.
    if (chunkSize < 1) throw DiarizerError::processingFailed("The segmentation chunk must hold at least one sample.");
    ANEMemoryOptimizer optimizer;
    mlrt::MultiArray input = optimizer.createAlignedArray({1, 1, chunkSize}, mlrt::MultiArrayDataType::Float32);
    ANEMemoryOptimizer::optimizedCopy(audioChunk, input, 0, true);
    auto provider = ZeroCopyDiarizerFeatureProvider::create({{"audio", mlrt::FeatureValue(input)}});
    auto output = segmentationModel.prediction(*provider);
    auto value = output ? output->featureValue("segments") : std::nullopt;
    if (!value || value->type() != mlrt::FeatureType::multiArray || !value->multiArrayValue().isValid())
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    // Braced initialisers are evaluated left to right, so the segments are read before output is
    // moved into the result.
    return Result{processSegments(value->multiArrayValue()), std::move(output)};
}

BinarizedSegments SegmentationProcessor::processSegments(const mlrt::MultiArray& segments) {
    const mlrt::Shape& shape = segments.shape();
    if (shape.size() != 3) throw badSegments("has rank " + std::to_string(shape.size()) + ", not 3");
    const std::int64_t windows = shape[0], frames = shape[1], classes = shape[2];
    if (windows < 1) throw badSegments("holds no window for its batch of one");
    if (frames < 1 || frames > maxFrames)
        throw badSegments("holds " + std::to_string(frames) + " frames, not 1 to " + std::to_string(maxFrames));
    if (classes != powersetClasses)
        throw badSegments("holds " + std::to_string(classes) + " classes per frame, not " +
                          std::to_string(powersetClasses));
    // The pointer walk below is valid only for densely packed floats: class 5 of frame 2 is read
    // at offset 2 × 7 + 5 = 19. Any other layout would give wrong scores or reads outside the
    // array.
    if (segments.dataType() != mlrt::MultiArrayDataType::Float32 || !segments.isContiguous() ||
        segments.count() != windows * frames * classes)
        throw badSegments("is not a contiguous array of 32-bit floats of its shape");
    const float* data = segments.dataAs<const float>();
    std::vector<std::vector<std::vector<float>>> scores(1);
    scores[0].reserve(static_cast<std::size_t>(frames));
    for (std::int64_t f = 0; f < frames; ++f) {
        // Offsets start at the beginning of the data, so only window 0 is read, even if the model
        // returns more.
        const float* row = data + f * classes;
        // Comparisons with NaN are false, so a NaN in class 0 would stay the maximum and the frame
        // would pass for silence.
        if (!std::all_of(row, row + classes, [](float v) { return std::isfinite(v); }))
            throw badSegments("holds a score that is not a finite number at frame " + std::to_string(f));
        scores[0].emplace_back(row, row + classes);
    }
    return powersetConversion(scores);
}

BinarizedSegments SegmentationProcessor::powersetConversion(
    const std::vector<std::vector<std::vector<float>>>& scores) {
    BinarizedSegments out;
    out.reserve(scores.size());
    for (const auto& batch : scores) {
        auto& frames = out.emplace_back();
        frames.reserve(batch.size());
        for (const auto& frame : batch) {
            // Flags start at zero, so class 0 needs no further work. The size test is repeated
            // because this function is public and can be called without processSegments; it also
            // keeps best at 6 or below, inside the table.
            auto& flags = frames.emplace_back(localSpeakers, 0.0f);
            if (frame.size() != static_cast<std::size_t>(powersetClasses))
                throw badSegments("holds a frame of " + std::to_string(frame.size()) + " scores");
            // max_element keeps the first of equal scores.
            const auto best = static_cast<std::size_t>(std::max_element(frame.begin(), frame.end()) - frame.begin());
            // A winning class 5 reads the table row true, false, true and gives the flags 1, 0, 1.
            for (int s = 0; s < localSpeakers; ++s)
                if (localSpeakerPowerset[best][static_cast<std::size_t>(s)]) flags[static_cast<std::size_t>(s)] = 1.0f;
        }
    }
    return out;
}

}  // namespace ossavin
