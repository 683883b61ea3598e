#pragma once
// Lowers or mutes the default output for a capture and puts back exactly
// what it changed. The change is remembered by sink name (indices are reused
// by the server), so it is undone on the sink it was made on even after the
// user switched outputs, and only where that sink still holds the value we
// set: a volume the user moved since is left alone, and so is a mute whose
// sink's volume moved since. The pending restore is also kept in a small
// file, written once the change has been made, so a crash in the middle of
// a capture is repaired at the next start, and a change that never happened
// is never "restored".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace platform {
class PulseConnection;
}

namespace vantoril::app {

enum class OutputSuppressionMode { lowerVolume, mute };

struct OutputPropertySnapshot {
    enum class Property { mute, volume };
    Property property = Property::volume;
    double original = 0;  // mute: 0 or 1
    double applied = 0;
    // Mute: the sink's volume when it was muted. A sink whose volume moved
    // since was touched by the user, who may have muted it again for their
    // own reasons: it stays muted.
    std::optional<double> volumeAtChange;

    static OutputPropertySnapshot decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const OutputPropertySnapshot&, const OutputPropertySnapshot&) = default;
};

struct OutputSuppressionToken {
    std::string sinkName;
    std::vector<OutputPropertySnapshot> snapshots;  // in the order applied; may be empty

    static OutputSuppressionToken decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const OutputSuppressionToken&, const OutputSuppressionToken&) = default;
};

class SystemOutputControlling {
public:
    virtual ~SystemOutputControlling() = default;
    // Absent when nothing could be controlled.
    virtual std::optional<OutputSuppressionToken> suppress(OutputSuppressionMode mode) = 0;
    virtual void restore(const OutputSuppressionToken& token) = 0;
};

class PulseSystemOutputController final : public SystemOutputControlling {
public:
    static constexpr double lowerVolumeMaximum = 0.15;
    static constexpr double tolerance = 0.005;

    // recordFile keeps the pending restore between suppress and restore.
    PulseSystemOutputController(std::shared_ptr<platform::PulseConnection> connection,
                                std::filesystem::path recordFile);

    std::optional<OutputSuppressionToken> suppress(OutputSuppressionMode mode) override;
    void restore(const OutputSuppressionToken& token) override;

    // Restores what a previous run left changed (its record file) and
    // removes the record. Call once at start-up.
    void restorePendingFromPreviousRun();

private:
    std::optional<OutputSuppressionToken> applyVolume(const std::string& sink, double current, double maximum);
    void writeRecord(const OutputSuppressionToken& token);
    void removeRecord();

    std::shared_ptr<platform::PulseConnection> connection_;
    std::filesystem::path recordFile_;
};

}  // namespace vantoril::app
