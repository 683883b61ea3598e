/*
 * Changes the default sink's mute or volume and returns a token holding the old and new values,
 * which restore later compares with the sink's present state before putting anything back. Each
 * successful change also goes to the record file, and restore deletes that file when it ends. At
 * start-up the same file is decoded into a token and run through restore, so a repair after a
 * crash follows the same checks as a normal one.
 */
#include "app/delivery/system_output_controller.h"

#include <algorithm>
#include <cmath>

#include "base/fs/files.h"
#include "platform/pulse/pulse_connection.h"

namespace vantoril::app {
namespace {

// A record larger than this is not ours.
constexpr std::uintmax_t kMaximumRecordBytes = 64 * 1024;

}  // namespace

OutputPropertySnapshot OutputPropertySnapshot::decode(const base::json::ObjectReader& r) {
    OutputPropertySnapshot s;
    std::string property = r.required<std::string>("property");
    // The names have to match those written by encode. An unknown one throws, which makes
    // restorePendingFromPreviousRun drop the whole record instead of guessing which property to
    // change.
    if (property == "mute")
        s.property = Property::mute;
    else if (property == "volume")
        s.property = Property::volume;
    else
        throw base::json::DecodingError(base::json::DecodingError::Kind::dataCorrupted, {}, "unknown property");
    s.original = r.required<double>("original");
    s.applied = r.required<double>("applied");
    s.volumeAtChange = r.optional<double>("volumeAtChange");
    return s;
}

void OutputPropertySnapshot::encode(base::json::ObjectWriter& w) const {
    w.encode("property", std::string(property == Property::mute ? "mute" : "volume"));
    w.encode("original", original);
    w.encode("applied", applied);
    w.encode("volumeAtChange", volumeAtChange);
}

OutputSuppressionToken OutputSuppressionToken::decode(const base::json::ObjectReader& r) {
    return {r.required<std::string>("sinkName"), r.required<std::vector<OutputPropertySnapshot>>("snapshots")};
}

void OutputSuppressionToken::encode(base::json::ObjectWriter& w) const {
    w.encode("sinkName", sinkName);
    w.encode("snapshots", snapshots);
}

PulseSystemOutputController::PulseSystemOutputController(std::shared_ptr<platform::PulseConnection> connection,
                                                         std::filesystem::path recordFile)
    : connection_(std::move(connection)), recordFile_(std::move(recordFile)) {}

std::optional<OutputSuppressionToken> PulseSystemOutputController::suppress(OutputSuppressionMode mode) {
    try {
        std::string sinkName = connection_->serverInfo().defaultSinkName;
        std::optional<platform::PulseSinkInfo> sink = connection_->sinkNamed(sinkName);
        if (!sink) return std::nullopt;
        if (mode == OutputSuppressionMode::lowerVolume)
            return applyVolume(sink->name, sink->volume, lowerVolumeMaximum);
        // Already silent, so the token carries no snapshots: restore will change nothing and the
        // user's own mute survives the capture.
        if (sink->muted) return OutputSuppressionToken{sink->name, {}};
        OutputSuppressionToken token{sink->name, {{OutputPropertySnapshot::Property::mute, 0, 1, sink->volume}}};
        // The record is written only once the change is made: a record from
        // before it would, after a crash, unmute a sink the user muted since.
        if (connection_->setSinkMute(sink->name, true)) {
            writeRecord(token);
            return token;
        }
        // Reached when the mute was not accepted: the volume goes to zero instead, and the token
        // then holds a volume snapshot, so restore compares volumes and not the mute flag.
        return applyVolume(sink->name, sink->volume, 0.0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<OutputSuppressionToken> PulseSystemOutputController::applyVolume(const std::string& sink, double current,
                                                                               double maximum) {
    // Taking the smaller value means suppression never raises the volume: with a maximum of 0.15,
    // a sink at 0.8 goes to 0.15 and one at 0.1 stays at 0.1.
    double target = std::min(maximum, current);
    // A difference within the tolerance counts as no change, so nothing is set or recorded and the
    // empty token still reports success.
    if (std::abs(current - target) <= tolerance) return OutputSuppressionToken{sink, {}};
    OutputSuppressionToken token{sink, {{OutputPropertySnapshot::Property::volume, current, target}}};
    if (!connection_->setSinkVolume(sink, target)) return std::nullopt;
    writeRecord(token);
    return token;
}

void PulseSystemOutputController::restore(const OutputSuppressionToken& token) {
    try {
        // Undone in reverse order of application, with the sink read afresh for each snapshot, so
        // that a later check sees what an earlier step has just put back.
        for (auto it = token.snapshots.rbegin(); it != token.snapshots.rend(); ++it) {
            std::optional<platform::PulseSinkInfo> sink = connection_->sinkNamed(token.sinkName);
            if (!sink) break;  // the device is gone; nothing to put back
            if (it->property == OutputPropertySnapshot::Property::mute) {
                // A mute without its sink's volume comes from a record
                // written before the change: it proves nothing was changed.
                const bool asLeft = sink->muted == (it->applied != 0) && it->volumeAtChange &&
                                    std::abs(sink->volume - *it->volumeAtChange) <= tolerance;
                if (asLeft) connection_->setSinkMute(token.sinkName, it->original != 0);
            } else if (std::abs(sink->volume - it->applied) <= tolerance) {
                // Compared with a tolerance because the volume read back need not equal the one
                // set exactly. After lowering 0.8 to 0.15, a reading of 0.152 still brings back
                // 0.8, while 0.2 counts as the user's choice and stays.
                connection_->setSinkVolume(token.sinkName, it->original);
            }
        }
    } catch (const std::exception&) {
        // The server went away: the sink's state went with it.
    }
    // Removed even when nothing was put back or the connection threw: a record left behind would
    // be applied again at the next start, to a sink whose state may have another cause by then.
    removeRecord();
}

void PulseSystemOutputController::restorePendingFromPreviousRun() {
    std::optional<OutputSuppressionToken> token;
    try {
        // Not followed through a link, only a regular file within the limit.
        const std::optional<std::string> text = base::fs::readRegularFile(recordFile_, kMaximumRecordBytes);
        if (!text) return;
        token = base::json::decode<OutputSuppressionToken>(*text);
    } catch (const std::exception&) {}
    // Text that fails to decode leaves the token empty, and the record is deleted so the next
    // start does not meet it again. A decoded token goes to restore, which removes the record
    // itself.
    if (token)
        restore(*token);
    else
        removeRecord();
}

void PulseSystemOutputController::writeRecord(const OutputSuppressionToken& token) {
    try {
        base::fs::createDirectories(recordFile_.parent_path(), std::filesystem::perms::owner_all);
        // Replacing the file atomically keeps a crash during the write from leaving half a record
        // for the next start to decode.
        base::fs::writeAtomically(recordFile_, base::json::encode(token));
    } catch (const std::exception&) {
        // Without the record only the crash repair is lost; the capture goes on.
    }
}

void PulseSystemOutputController::removeRecord() {
    // The error code overload keeps a failed removal from throwing out of restore, whose own try
    // block has ended by this point.
    std::error_code ignored;
    std::filesystem::remove(recordFile_, ignored);
}

}  // namespace vantoril::app
