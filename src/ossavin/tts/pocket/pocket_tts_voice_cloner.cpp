/*
 * Builds a voice prompt from recorded audio and stores or reloads such prompts as raw float files.
 * A path is decoded to samples first, then both cloning entry points share one route: check the
 * length, fill a fixed-size encoder input, run the model, copy out the frames that cover real
 * audio, and optionally reproject them. Saving and loading enforce the same limit of 1 to 125
 * frames of 1024 values. The functions pass data only through arguments and results, and bad input
 * is reported by throwing.
 */
#include "ossavin/tts/pocket/pocket_tts_voice_cloner.h"

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/fs/files.h"
#include "mlrt/array/half.h"
#include "mlrt/ops/blas_library.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/tts/pocket/pocket_tts_types.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin::PocketTtsVoiceCloner {

namespace fs = std::filesystem;

namespace {

constexpr int kLatentDim = 32;
constexpr std::uintmax_t kFrameBytes = 4 * embeddingDim;
// 125 frames of 4096 bytes plus 3 is 512003: the largest size checkVoiceFileSize accepts, since up
// to three odd bytes vanish in its division by 4.
constexpr std::uintmax_t kMaxVoiceFileBytes = maxVoiceFrames * kFrameBytes + 3;

const AppLogger& clonerLogger() {
    static const AppLogger logger("PocketTtsVoiceCloner");
    return logger;
}

// One decimal, for messages only; the length test in cloneVoice compares the unrounded value.
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Any standard exception raised while decoding or resampling leaves here as processingFailed, so
// callers see one error kind whatever the converter threw.
std::vector<float> loadAudio(const fs::path& file) {
    try {
        std::vector<float> samples = AudioConverter(double(sampleRate), false).resampleAudioFile(file);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

// The conditioning output is [1, frames, width]; fewer dimensions cannot be read.
void requireFramesAndWidth(const mlrt::MultiArray& output) {
    if (output.rank() < 3)
        throw PocketTTSError::processingFailed("Encoder conditioning output has " + std::to_string(output.rank()) +
                                               " dimensions, expected [1, frames, width]");
}

// A voice file holds 1 to 125 whole frames (one to three trailing bytes aside).
void checkVoiceFileSize(std::uintmax_t size) {
    // The division drops trailing bytes: 4096 and 4099 bytes both give 1024 values, one frame,
    // while 4100 gives 1025 and is refused. Sizes below 4 need their own test, because zero values
    // would pass the remainder check.
    const std::uintmax_t values = size / 4;
    if (size < 4 || values % embeddingDim != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                               " bytes (not divisible by embedding dim " +
                                               std::to_string(embeddingDim) + ")");
    if (values / embeddingDim > std::uintmax_t(maxVoiceFrames))
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(values / embeddingDim) +
                                               " frames (max " + std::to_string(maxVoiceFrames) + ")");
}

}  // namespace

PocketTtsVoiceData cloneVoice(const fs::path& audioFile, const mlrt::Model& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    const std::vector<float> samples = loadAudio(audioFile);
    return cloneVoice(std::span<const float>(samples), encoder, projection);
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const mlrt::Model& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    // Measures the whole recording, before any cut to ten seconds, so the log line can show a
    // duration longer than what is encoded. At least 24000 samples are needed to pass.
    const double duration = double(samples.size()) / sampleRate;
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + seconds(duration) +
                                               "s (minimum " + seconds(minDurationSeconds) + "s required)");
    const std::size_t used = std::min<std::size_t>(samples.size(), encoderInputSamples);
    clonerLogger().info("Encoding " + std::to_string(used) + " samples (" + seconds(duration) +
                        "s) padded/truncated to " + std::to_string(encoderInputSamples));

    mlrt::MultiArray audio({1, 1, encoderInputSamples}, mlrt::MultiArrayDataType::Float32);
    float* input = audio.dataAs<float>();
    // The input length is fixed, so the zeros left after the copied samples act as silence behind
    // a short recording.
    std::fill(input, input + encoderInputSamples, 0.0f);
    std::copy_n(samples.begin(), used, input);
    const auto outputs = encoder.prediction(mlrt::DictionaryFeatureProvider{{"audio", audio}});

    const auto found = ModelArrays::outputArray(*outputs, "conditioning");
    if (!found) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const mlrt::MultiArray& conditioningArray = *found;
    requireFramesAndWidth(conditioningArray);
    const auto available = conditioningArray.shape()[1];
    const auto width = conditioningArray.shape()[2];
    // Rounds up so that a partly filled last frame is kept: 36000 samples are 18.75 frames and
    // give 19. Frames beyond that would describe only the zero padding. A full input of 240000
    // samples gives 125, the limit for a voice file.
    const auto wanted = static_cast<std::int64_t>((used + frameSize - 1) / frameSize);
    const int frames = static_cast<int>(std::min(wanted, available));
    clonerLogger().info("Encoded to " + std::to_string(available) + " frames, using " + std::to_string(frames));

    std::vector<float> conditioning = extractConditioning(conditioningArray, frames, static_cast<int>(width));
    // Reprojection expects 1024 values per frame, so an encoder of another width fails there once
    // there is at least one frame.
    if (projection) conditioning = reproject(conditioning, frames, *projection);
    return {std::move(conditioning), frames, std::nullopt};
}

// Copies row by row into a dense frames × embDim vector, taking a bulk path when the source is
// already dense. The bounds are checked against the shape first, since the offsets computed below
// rely on them.
std::vector<float> extractConditioning(const mlrt::MultiArray& output, int frames, int embDim) {
    requireFramesAndWidth(output);
    if (frames < 0 || embDim < 0 || frames > output.shape()[1] || embDim > output.shape()[2])
        throw PocketTTSError::processingFailed("Encoder conditioning output is smaller than the frames asked for");
    const std::int64_t frameStride = output.strides()[1];
    const std::int64_t valueStride = output.strides()[2];
    const std::size_t count = std::size_t(frames) * std::size_t(embDim);
    std::vector<float> values(count);
    // Dense means that one requested row ends where the next begins. Asking for 512 of 1024 values
    // leaves a frame stride of 1024, so the bulk copy would pick up the wrong values and the loop
    // is used instead.
    const bool contiguous = valueStride == 1 && frameStride == embDim;
    switch (output.dataType()) {
        // Half floats are read as raw 16-bit patterns and widened to 32-bit floats.
        case mlrt::MultiArrayDataType::Float16:
            if (contiguous) {
                mlrt::halfToFloat(output.dataAs<const std::uint16_t>(), values.data(), count);
                return values;
            }
            break;
        case mlrt::MultiArrayDataType::Float32:
            if (contiguous) {
                std::memcpy(values.data(), output.data(), count * sizeof(float));
                return values;
            }
            break;
        default: break;
    }
    // Strides count elements. With a frame stride of 1088 and a value stride of 1, frame 2, value
    // 5 lies at offset 2181. Batch 0 adds nothing to the offset. Other element types also end up
    // here and are converted one value at a time.
    for (int i = 0; i < frames; ++i)
        for (int j = 0; j < embDim; ++j)
            values[std::size_t(i) * embDim + j] =
                static_cast<float>(output.valueAtOffset(i * frameStride + j * valueStride));
    return values;
}

std::vector<float> reproject(std::span<const float> conditioning, int frames, const SpeakerProjection& projection) {
    const std::size_t matrix = std::size_t(embeddingDim) * kLatentDim;
    // The sizes must be exact, because the BLAS calls below receive bare pointers and would read
    // past a shorter vector.
    if (frames < 0 || conditioning.size() != std::size_t(frames) * embeddingDim ||
        projection.encoderRecoverPinv.size() != matrix || projection.targetProj.size() != matrix)
        throw PocketTTSError::processingFailed(
            "Speaker reprojection needs frames of 1024 values and two 1024 x 32 matrices; got " +
            std::to_string(conditioning.size()) + " values for " + std::to_string(frames) + " frames");
    // Comes after the size check, so matrices of the wrong size are refused even when there are no
    // frames.
    if (frames == 0) return {};
    std::vector<float> latent(std::size_t(frames) * kLatentDim);
    // Reduces each frame from 1024 values to 32. The factor 0 for the old contents makes the call
    // overwrite the output rather than add to it.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, frames, kLatentDim, embeddingDim, 1.0f, conditioning.data(),
                embeddingDim, projection.encoderRecoverPinv.data(), kLatentDim, 0.0f, latent.data(), kLatentDim);
    std::vector<float> result(std::size_t(frames) * embeddingDim);
    // The target matrix is stored as 1024 rows of 32 and used transposed, as 32 × 1024. Its
    // leading dimension stays 32, since that describes the stored rows.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, frames, embeddingDim, kLatentDim, 1.0f, latent.data(),
                kLatentDim, projection.targetProj.data(), kLatentDim, 0.0f, result.data(), embeddingDim);
    return result;
}

void saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    const std::size_t count = voice.audioPrompt.size();
    if (count == 0 || count % embeddingDim != 0 || count / embeddingDim > std::size_t(maxVoiceFrames))
        throw PocketTTSError::processingFailed("Voice prompt of " + std::to_string(count) +
                                               " values is not 1 to 125 whole frames of 1024 values");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count * 4);
    for (float value : voice.audioPrompt) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Lowest byte first by shifting, so the file is the same whatever the machine's byte
        // order: 1.0f, bits 0x3F800000, is written as 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    base::fs::writeAtomically(file, bytes);
    clonerLogger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) +
                        " KB)");
}

PocketTtsVoiceData loadVoice(const fs::path& file) {
    // The size decides before any byte is read; a link is refused by the read.
    std::error_code ec;
    // The status is taken without following links, so a link skips this early check. A failed size
    // query is likewise left for the read to deal with.
    if (fs::is_regular_file(fs::symlink_status(file, ec))) {
        const std::uintmax_t size = fs::file_size(file, ec);
        if (!ec) checkVoiceFileSize(size);
    }
    const auto bytes = base::fs::readRegularFile(file, kMaxVoiceFileBytes);
    if (!bytes) throw base::fs::FileError::reading(file, ENOENT);
    // Checked again on the bytes actually read, as the file may have changed since its size was
    // queried, or the early check may have been skipped.
    checkVoiceFileSize(bytes->size());
    std::vector<float> prompt = PocketTtsConstantsLoader::littleEndianFloats(*bytes);
    const auto frames = static_cast<std::int64_t>(prompt.size() / embeddingDim);
    // A NaN or infinity would spread through every attention step of the voice.
    const auto notFinite = std::find_if(prompt.begin(), prompt.end(), [](float v) { return !std::isfinite(v); });
    if (notFinite != prompt.end())
        throw PocketTTSError::processingFailed("Invalid voice file: frame " +
                                               std::to_string((notFinite - prompt.begin()) / embeddingDim) +
                                               " holds a value that is not finite");
    clonerLogger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                        std::to_string(bytes->size() / 1024) + " KB)");
    return {std::move(prompt), frames, std::nullopt};
}

}  // namespace ossavin::PocketTtsVoiceCloner
