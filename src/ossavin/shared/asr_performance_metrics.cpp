/*
 * Renders one run's metrics as readable text and carries them to and from JSON. encode and decode
 * each spell out the keys, so a key renamed in one must be renamed in the other or the values no
 * longer survive a round trip.
 */
#include "ossavin/shared/asr_performance_metrics.h"

#include <fmt/format.h>

#include "base/json/coding.h"

namespace ossavin {

std::string ASRPerformanceMetrics::summary() const {
    // Settled before the main format call because that slot holds either a number with its percent
    // sign, such as 45.5%, or plain text.
    const std::string gpu = gpuUtilization ? fmt::format("{:.1f}%", *gpuUtilization) : "N/A";
    return fmt::format(
        "Performance Metrics:\n- Preprocessor: {:.3f}s\n- Encoder: {:.3f}s\n- Decoder: {:.3f}s\n- Total: {:.3f}s\n"
        "- RTFx: {:.1f}x real-time\n- Peak Memory: {:.1f} MB\n- GPU Utilization: {}",
        preprocessorTime, encoderTime, decoderTime, totalProcessingTime, rtfx, peakMemoryMB, gpu);
}

void ASRPerformanceMetrics::encode(base::json::ObjectWriter& writer) const {
    writer.encode("preprocessorTime", preprocessorTime);
    writer.encode("encoderTime", encoderTime);
    writer.encode("decoderTime", decoderTime);
    writer.encode("totalProcessingTime", totalProcessingTime);
    writer.encode("rtfx", rtfx);
    writer.encode("peakMemoryMB", peakMemoryMB);
    writer.encode("gpuUtilization", gpuUtilization);
}

ASRPerformanceMetrics ASRPerformanceMetrics::decode(const base::json::ObjectReader& reader) {
    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = reader.required<double>("preprocessorTime");
    metrics.encoderTime = reader.required<double>("encoderTime");
    metrics.decoderTime = reader.required<double>("decoderTime");
    metrics.totalProcessingTime = reader.required<double>("totalProcessingTime");
    metrics.rtfx = reader.required<float>("rtfx");
    metrics.peakMemoryMB = reader.required<float>("peakMemoryMB");
    // The one field read as optional, so JSON written without GPU use still decodes and leaves it
    // unset.
    metrics.gpuUtilization = reader.optional<float>("gpuUtilization");
    return metrics;
}

}  // namespace ossavin
