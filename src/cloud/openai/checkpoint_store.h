#pragma once
// Resume state of a long file transcription: one private JSON file per resume
// id recording who the run is for (model, languages, prompt digest, source,
// cut plan) and the service's answer for every piece done. A later run with
// the same id and the same inputs reuses those answers instead of uploading
// again; a file that no longer fits the run is deleted.
//
// The folder, and every folder made above it, is 0700 and each file is
// created 0600 (never wider, not even for a moment) through a temporary file
// renamed into place, without following links we did not make.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/value/uuid.h"
#include "cloud/openai/file_audio_segmenter.h"
#include "cloud/openai/transcription_response.h"
#include "core/models/transcription_request.h"

namespace vantoril::cloud {

struct OpenAIFileTranscriptionCheckpoint {
    struct SegmentBoundary {
        double sourceStartTime = 0;
        double sourceEndTime = 0;
        friend bool operator==(const SegmentBoundary&, const SegmentBoundary&) = default;
    };
    struct Metadata {
        int schemaVersion = 2;
        std::string modelID;
        std::vector<std::string> languages;
        std::string promptDigest;
        double sourceDuration = 0;
        std::int64_t sourceByteCount = 0;
        std::vector<SegmentBoundary> segmentBoundaries;
        friend bool operator==(const Metadata&, const Metadata&) = default;
    };
    struct CompletedSegment {
        int index = 0;
        double sourceStartTime = 0;
        double sourceEndTime = 0;
        OpenAITranscriptionResponse response;
        double processingTime = 0;
        friend bool operator==(const CompletedSegment&, const CompletedSegment&) = default;
    };

    Metadata metadata;
    std::vector<CompletedSegment> completedSegments;
    friend bool operator==(const OpenAIFileTranscriptionCheckpoint&,
                           const OpenAIFileTranscriptionCheckpoint&) = default;
};

class OpenAIFileTranscriptionCheckpointError : public base::Error {
public:
    // "Could not save the private OpenAI transcription resume state"
    OpenAIFileTranscriptionCheckpointError();
};

// Largest checkpoint file read back; a bigger one counts as unfitting.
inline constexpr std::uintmax_t kMaximumCheckpointBytes = 64u << 20;

class OpenAIFileTranscriptionCheckpointStore {
public:
    explicit OpenAIFileTranscriptionCheckpointStore(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(const base::UUID& resumeID) const;

    OpenAIFileTranscriptionCheckpoint::Metadata metadata(const core::TranscriptionRequest& request,
                                                         double sourceDuration, std::int64_t sourceByteCount,
                                                         const std::vector<OpenAIUploadSegment>& segments) const;
    // The stored checkpoint when it fits; otherwise nothing, after deleting the
    // file. Throws only when that deletion fails.
    std::optional<OpenAIFileTranscriptionCheckpoint> loadValidated(
        const base::UUID& resumeID, const OpenAIFileTranscriptionCheckpoint::Metadata& expected) const;
    void save(const OpenAIFileTranscriptionCheckpoint& checkpoint, const base::UUID& resumeID) const;
    // A missing file is no error.
    void remove(const base::UUID& resumeID) const;

    static std::string promptDigest(const core::TranscriptionRequest& request);

private:
    std::filesystem::path root_;
};

}  // namespace vantoril::cloud
