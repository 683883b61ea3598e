#pragma once
// Plain records the PulseAudio layer hands out.

#include <cstdint>
#include <string>

namespace platform {

// One source of the server. Monitors (the audio a sink plays) carry
// isMonitor true; everything else is an input such as a microphone.
struct PulseSourceInfo {
    std::uint32_t index = 0;
    std::string name;         // stable identifier used to bind streams
    std::string description;  // what the user sees
    bool isMonitor = false;
    double sampleRate = 0;  // the source's native rate
    std::uint32_t channels = 0;

    bool operator==(const PulseSourceInfo&) const = default;
};

// One sink (an output) of the server. Its monitor source records what the
// sink plays.
struct PulseSinkInfo {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitorSourceName;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    // The loudest channel's volume, 1.0 at the server's normal (100 %).
    double volume = 0;
    bool muted = false;

    bool operator==(const PulseSinkInfo&) const = default;
};

struct PulseServerInfo {
    std::string defaultSourceName;
    std::string defaultSinkName;
};

// The format a stream carries: 32-bit float, interleaved.
struct PulseStreamFormat {
    double sampleRate = 0;
    std::uint32_t channels = 0;

    bool operator==(const PulseStreamFormat&) const = default;
};

enum class PulseSourceEvent { added, changed, removed };

// Changes of the outputs: a sink appeared, changed or disappeared, or the
// server's settings changed (for instance its default sink).
enum class PulseOutputEvent { sinkAdded, sinkChanged, sinkRemoved, serverChanged };

// Why a record stream stopped delivering or changed under its owner.
enum class PulseStreamEvent {
    failed,        // the server killed the stream (its source vanished, none took over)
    disconnected,  // the connection to the server broke (the server went away)
    moved,         // the server moved the stream to another source
};

}  // namespace platform
