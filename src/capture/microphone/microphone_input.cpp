/*
 * Builds a running microphone input in steps that each depend on the one before: connect, resolve
 * the device, read its source's format, make a pipeline for that format, then record into it. Each
 * failing step throws its own error, so the caller can tell an absent server from an absent
 * microphone. Stopping runs from the stream to the pipeline and leaves the connection for last.
 */
#include "capture/microphone/microphone_input.h"

#include <pulse/def.h>

#include "capture/devices/audio_input_device_catalog.h"
#include "capture/errors/capture_error.h"
#include "platform/pulse/pulse_error.h"

namespace vantoril::capture {

MicrophoneInput startMicrophoneInput(const MicrophoneInputRequest& request, const PipelineFactory& makePipeline) {
    MicrophoneInput input;
    try {
        input.connection =
            platform::PulseConnection::connect(AudioInputDeviceCatalog::kClientName, request.answerLimit);
    } catch (const platform::PulseError& e) {
        // No server to ask is not a missing microphone: say which it is.
        if (!e.refusedAccess())
            throw CaptureError(CaptureError::Kind::soundServerUnreachable, std::current_exception());
        // The server is there but refused access. With a chosen device this counts as a list that
        // could not be read, without one as no input at all.
        throw CaptureError(request.inputDeviceUID ? CaptureError::Kind::couldNotEnumerateInputDevices
                                                  : CaptureError::Kind::noInputDevice,
                           std::current_exception());
    }

    std::optional<platform::PulseSourceInfo> source;
    try {
        source = AudioInputDeviceCatalog::configure(*input.connection, request.inputDeviceUID);
        input.boundDeviceUID = request.inputDeviceUID;
    } catch (const CaptureError& e) {
        // Only a missing device may be replaced by the default source. A list that cannot be read
        // is thrown even when fallback is allowed.
        if (!(e.kind() == CaptureError::Kind::inputDeviceUnavailable && request.fallBackToDefault)) throw;
        input.boundDeviceUID.reset();
    }
    std::exception_ptr defaultLookupError;
    // Empty when no device was requested or when the requested one is being replaced. The name
    // below is PulseAudio's own alias for the current default source.
    if (!source) {
        try {
            source = input.connection->sourceNamed("@DEFAULT_SOURCE@");
        } catch (const platform::PulseError&) {
            source.reset();
            defaultLookupError = std::current_exception();
        }
    }
    // The format is taken from the source, so a rate or channel count of zero could not describe a
    // stream. The cause stays null when the lookup itself did not fail.
    if (!source || !(source->sampleRate > 0) || source->channels == 0)
        throw CaptureError(CaptureError::Kind::noInputDevice, defaultLookupError);

    const platform::AudioFormat format{source->sampleRate, source->channels, platform::SampleFormat::float32, true};
    // Made before the stream because the stream's buffer handler comes from the pipeline.
    input.pipeline = makePipeline(format);
    if (!input.pipeline) throw CaptureError(CaptureError::Kind::couldNotCreateConverter);

    platform::PulseRecordRequest record;
    // Left empty for the default source, although its details were looked up above, so the server
    // chooses the source and may move the stream later.
    record.sourceName = input.boundDeviceUID;
    record.format = {format.sampleRate, format.channelCount};
    record.bufferFrames = request.bufferFrames;
    record.streamName = request.streamName;
    try {
        input.stream = input.connection->record(record, {input.pipeline->makeTapBlock(), request.onEvent});
    } catch (const platform::PulseError& e) {
        // The device was found a moment ago but can be unplugged before the stream opens; the
        // server then answers that no such entity exists.
        if (input.boundDeviceUID && e.code() == PA_ERR_NOENTITY)
            throw CaptureError(CaptureError::Kind::couldNotSelectInputDevice, std::current_exception());
        throw;
    }
    return input;
}

std::unique_ptr<platform::PulseConnection> stopMicrophoneRecording(MicrophoneInput& input) noexcept {
    // With the stream stopped no buffer arrives any more: the flush needs no
    // connection.
    if (input.stream) input.stream->stop();
    input.stream.reset();
    if (input.pipeline) input.pipeline->finish();
    input.pipeline.reset();
    input.boundDeviceUID.reset();
    // Handing the connection back lets the caller decide where the close, which may block, takes
    // place: MicrophoneEngine does it in a detached task, stopMicrophoneInput on the calling
    // thread.
    return std::move(input.connection);
}

void stopMicrophoneInput(MicrophoneInput& input) noexcept { stopMicrophoneRecording(input).reset(); }

}  // namespace vantoril::capture
