/*
 * Cuts audio into overlapping windows, turns them into mean-normalised log10 mel frames and cuts
 * those into overlapping windows again for the model. Two queues are joined by runMelStage():
 * appended samples wait in the audio queue until a whole chunk exists, and its frames then wait in
 * the mel queue until emitNextChunk() loads them into the shared input. Frames must pass through
 * in stream order, because the running mean and the decoder mask position advance with them. The
 * provider's methods that touch this state take lock_, while runMelStage() expects it to be held
 * already.
 */
#include "ossavin/diarizer/ls_eend/ls_eend_feature_provider.h"

#include <algorithm>

namespace ossavin {

namespace {

// log10(e): turns the front end's natural-log values into log10.
constexpr float kLog10OfE = 0.43429446f;

// The logarithm here is natural and runMelStage() rescales it, so the 1e-10 floor corresponds to
// -10 in log10 units.
AudioMelSpectrogram::Options lseendMelOptions(const LSEENDMetadata& m) {
    AudioMelSpectrogram::Options options;
    options.sampleRate = m.sampleRate;
    options.nMels = m.nMels;
    options.nFFT = m.nFFT();
    options.hopLength = m.hopLength;
    options.winLength = m.winLength;
    options.preemph = 0.0f;
    options.padTo = 1;
    options.logFloor = 1e-10f;
    options.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
    options.windowPeriodic = true;
    return options;
}

// With subsampling s, chunk size k and context c, the padded length is s*(k-1) + 2c+1 frames: k
// windows of 2c+1 frames, each s after the last. For s=10, k=4, c=7 that is 40+7-2 = 45 frames.
// The right context may be negative, as it is here.
StreamingChunkQueue lseendMelQueue(const LSEENDMetadata& m) {
    return StreamingChunkQueue(std::int64_t{m.subsampling} * m.chunkSize, m.contextSize,
                               std::int64_t{m.contextSize} - m.subsampling + 1, m.nMels);
}

// The context totals nFFT - hopLength samples, just enough for a chunk to give subsampling *
// chunkSize full FFT windows. With 10 frames, hop 100 and nFFT 400 the padded chunk is 1300
// samples, and (1300-400)/100+1 = 10. One audio chunk therefore supplies as many mel frames as one
// mel chunk advances.
StreamingChunkQueue lseendAudioQueue(const LSEENDMetadata& m) {
    return StreamingChunkQueue(std::int64_t{m.subsampling} * m.chunkSize * m.hopLength, m.nFFT() / 2,
                               m.nFFT() / 2 - m.hopLength, 1);
}

}  // namespace

// The initialisers read members set before them, so the declaration order in the class matters:
// paddedChunkFloats_ must follow chunkFloats_ and contextFloats_.
StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
    buffer_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(2 * paddedChunkFloats_, leftContextFloats_)));
    // Zeros stand in for the left context the first chunk has no data for.
    buffer_.assign(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

// Erasing moves the unread floats to the front, so head_ has to return to zero with it, and views
// handed out earlier no longer hold. Dropping lazily spares a move on each append.
void StreamingChunkQueue::makeRoom(std::size_t count) {
    // Consumed floats are dropped only when the buffer would otherwise grow.
    if (buffer_.capacity() >= buffer_.size() + count) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
    head_ = 0;
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(values.size());
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendZeros(std::int64_t count) {
    if (count <= 0) return;
    makeRoom(static_cast<std::size_t>(count));
    buffer_.resize(buffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

// Only chunkFloats_ are consumed, so the context at the end is read again by the next chunk. With
// chunk 10 and context 5, the first view covers floats 0 to 14 and the next one 10 to 24.
std::span<const float> StreamingChunkQueue::popNextChunk() {
    if (unreadFloats() < paddedChunkFloats_ || chunkFloats_ <= 0) return {};
    std::span<const float> chunk(buffer_.data() + head_, static_cast<std::size_t>(paddedChunkFloats_));
    head_ += chunkFloats_;
    return chunk;
}

std::span<const float> StreamingChunkQueue::popAllChunks() {
    if (unreadFloats() < paddedChunkFloats_ || chunkFloats_ <= 0) return {};
    // With 37 unread floats, context 5 and chunk 10 this gives 3 chunks: the view holds 35 floats,
    // head_ moves by 30, and 7 floats stay for later.
    const std::int64_t chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
    std::span<const float> all(buffer_.data() + head_,
                               static_cast<std::size_t>(chunks * chunkFloats_ + contextFloats_));
    head_ += chunks * chunkFloats_;
    return all;
}

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    buffer_.resize(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const noexcept {
    if (chunkFloats_ <= 0) return 0;
    // Fewer unread floats than the context would give a negative count, hence the clamp to zero.
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

LSEENDFeatureProvider::Snapshot::Snapshot(LSEENDState state, StreamingChunkQueue melQueue,
                                          StreamingChunkQueue audioQueue, std::vector<float> cmnMean,
                                          std::int64_t cmnCount, std::int64_t decoderMaskEnd)
    : state(std::move(state)),
      melQueue(std::move(melQueue)),
      audioQueue(std::move(audioQueue)),
      cmnMean(std::move(cmnMean)),
      cmnCount(cmnCount),
      decoderMaskEnd(decoderMaskEnd) {}

// The comma expression validates the metadata before any other member uses it, which relies on
// metadata_ being declared first. A snapshot must come from a provider with the same metadata,
// since its queues bring their own sizes. The flush length covers the mel context, the convDelay
// output frames and half an FFT window: hop 100, context 7, convDelay 9, subsampling 10 and nFFT
// 400 give 100*(7+90)+200 = 9900 samples.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_((metadata.validate(), metadata)),
      melSpectrogram_(lseendMelOptions(metadata)),
      converter_(static_cast<double>(metadata.sampleRate), false),
      input_(metadata, restoringFrom ? std::optional<LSEENDState>(std::move(restoringFrom->state)) : std::nullopt),
      melQueue_(restoringFrom ? restoringFrom->melQueue : lseendMelQueue(metadata)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : lseendAudioQueue(metadata)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean : std::vector<float>(static_cast<std::size_t>(metadata.nMels))),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0),
      flushSampleCount_(std::int64_t{metadata.hopLength} *
                            (metadata.contextSize + std::int64_t{metadata.convDelay} * metadata.subsampling) +
                        metadata.nFFT() / 2) {
    decoderMask_.assign(static_cast<std::size_t>(metadata.chunkSize) + static_cast<std::size_t>(metadata.convDelay),
                        1.0f);
    std::fill_n(decoderMask_.begin(), metadata.convDelay, 0.0f);
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

// Call with lock_ held; the mutex is not recursive. Popping all waiting chunks as one stretch
// yields each mel frame once, so no frame counts twice in the mean.
void LSEENDFeatureProvider::runMelStage() {
    const std::span<const float> audio = audioQueue_.popAllChunks();
    if (audio.empty()) return;
    AudioMelSpectrogram::FlatResult mel =
        melSpectrogram_.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    const std::size_t bands = static_cast<std::size_t>(metadata_.nMels);
    const std::size_t values = static_cast<std::size_t>(mel.melLength) * bands;
    float* frame = mel.mel.data();
    for (std::size_t at = 0; at < values; at += bands, frame += bands) {
        cmnCount_ += 1;
        const auto count = static_cast<float>(cmnCount_);
        for (std::size_t b = 0; b < bands; ++b) {
            const float value = frame[b] * kLog10OfE;
            // The mean already includes the current frame, so the first frame normalises to zero.
            // Values 2 then 4 in a band give means 2 and 3, and outputs 0 and 1.
            cmnMean_[b] += (value - cmnMean_[b]) / count;
            frame[b] = value - cmnMean_[b];
        }
    }
    melQueue_.append(std::span<const float>(mel.mel.data(), values));
}

// Without a rate the samples are taken to be at the model's rate already. Without eager
// preprocessing they stay out of readyChunks() until a later call runs the mel stage.
void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard guard(lock_);
    if (sampleRate) {
        const std::vector<float> converted = converter_.resample(samples, *sampleRate);
        audioQueue_.append(converted);
    } else {
        audioQueue_.append(samples);
    }
    if (eagerPreprocessing) runMelStage();
}

// Conversion comes before queueing, so an exception there leaves the queues as they were. The
// count returned is in samples at the model's rate.
std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& file) {
    const std::vector<float> samples = converter_.resampleAudioFile(file);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    runMelStage();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    audioQueue_.appendZeros(flushSampleCount_);
    const std::int64_t chunk = audioQueue_.chunkFloats();
    // Pads to a whole number of chunks beyond the context, or the tail would stay in the queue.
    // With chunk 1000, context 300 and 2450 unread, rest is 150 and 850 zeros follow; the outer
    // modulo adds nothing when rest is 0.
    const std::int64_t rest =
        std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
    audioQueue_.appendZeros((chunk - rest) % chunk);
    if (flush) runMelStage();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    // Picks up audio that was queued without eager preprocessing.
    runMelStage();
    const std::span<const float> chunk = melQueue_.popNextChunk();
    if (chunk.empty()) return nullptr;
    const std::int64_t frames = metadata_.chunkSize;
    const auto maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The mask window slides over convDelay zeros followed by ones, then stops at the end. With
    // chunkSize 4 and convDelay 9, end goes 4, 8, 12, 13 and warmup, the number of zeros in the
    // slice, goes 4, 4, 1, 0.
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + frames);
    decoderMaskEnd_ = end;
    const std::int64_t warmup = std::min(frames, maskCount - end);
    input_.loadInputs(chunk,
                      std::span<const float>(decoderMask_)
                          .subspan(static_cast<std::size_t>(end - frames), static_cast<std::size_t>(frames)),
                      static_cast<int>(warmup));
    return &input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return Snapshot(input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_);
}

// The decoder mask position comes back with the queues even when the model state is kept.
void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    if (!keepingState) input_.setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

// The decoder mask needs no refill, since only the position in it changes after construction.
void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_.resetState();
}

}  // namespace ossavin
