#pragma once
// Resume state of a meeting review: one private JSON file per history entry
// holding the plan of the pass, the recording's size and modification second,
// the two model ids and every unit review finished so far. A later pass over
// the same recording, plan and models continues from it; a file that does not
// fit (another recording, plan, model or policy version, a broken or
// oversized file) is deleted and never trusted.
//
// The folder is 0700 (set again on every save) and each file 0600, written
// atomically through a temporary file renamed into place inside the folder,
// never through a link we did not make.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/value/uuid.h"
#include "core/models/speech_model_id.h"
#include "core/second_opinion/meeting_quality_records.h"

namespace vantoril::core {

struct MeetingQualityCheckpoint {
    // The recording as it was when the pass began. Unknown values are 0, so
    // a file whose attributes cannot be read can still resume.
    struct SourceIdentity {
        std::uint64_t byteCount = 0;
        std::int64_t modifiedSeconds = 0;

        // Size and content-modification second (truncated toward zero) of the
        // recording; both 0 when the file cannot be queried.
        static SourceIdentity of(const std::filesystem::path& recording);

        static SourceIdentity decode(const base::json::ObjectReader& reader);
        void encode(base::json::ObjectWriter& writer) const;
        friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
    };

    std::int64_t policyVersion = 0;
    SourceIdentity identity;
    SpeechModelID primaryModelID;
    SpeechModelID secondaryModelID;
    std::vector<MeetingQualityUnit> units;
    std::vector<MeetingQualityUnitReview> completedReviews;

    static MeetingQualityCheckpoint decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
};

// Why a checkpoint file could not be written or read back.
class MeetingQualityCheckpointError : public base::Error {
public:
    enum class Kind { unwritable, tooLarge, tooManyEntries, unreadable, notARegularFile, malformed };
    MeetingQualityCheckpointError(Kind kind, const std::filesystem::path& file, const std::string& detail = {});
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class MeetingQualityCheckpointStore {
public:
    // Largest checkpoint file written or read.
    static constexpr std::uintmax_t maximumFileBytes = 64u << 20;
    // Most units in a plan and reviews in a checkpoint (a 48-hour recording
    // plans under 3900 units of at least 45 s).
    static constexpr std::size_t maximumUnitCount = 4096;

    // Files live directly in `root`; nothing is touched until the first save.
    explicit MeetingQualityCheckpointStore(std::filesystem::path root) : root_(std::move(root)) {}

    // Vantoril/MeetingQuality in the user's data folder.
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const noexcept { return root_; }
    // The entry's file: its identifier in lower case, then ".json".
    std::filesystem::path path(const base::UUID& id) const;

    // Creates the folder (0700) when missing, sets it to 0700 and replaces the
    // entry's file atomically with a 0600 one. Throws
    // MeetingQualityCheckpointError; the old file then stays as it was.
    void save(const MeetingQualityCheckpoint& checkpoint, const base::UUID& id) const;

    // Deletes the entry's file; a missing file or a failure is ignored.
    void remove(const base::UUID& id) const noexcept;

    // The stored checkpoint when it fits the pass `matching` describes (policy
    // version, identity, model ids and plan; its reviews are ignored) and its
    // reviews belong to that plan. No file: none, nothing deleted. Any other
    // misfit or read error: the file is deleted and none given.
    std::optional<MeetingQualityCheckpoint> load(const base::UUID& id, const MeetingQualityCheckpoint& matching) const;

    // The stored checkpoint as it is, without judging whether it fits. Throws
    // MeetingQualityCheckpointError for a missing, linked, oversized,
    // malformed or overfull file.
    MeetingQualityCheckpoint read(const base::UUID& id) const;

private:
    std::filesystem::path root_;
};

}  // namespace vantoril::core
