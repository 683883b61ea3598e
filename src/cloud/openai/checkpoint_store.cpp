/*
 * Keeps the progress of a file transcription as one JSON file per resume id, so that finished
 * segments can be reused. metadata() describes the current job; loadValidated() reads a stored
 * checkpoint, compares it with that description and deletes it when it cannot be read or does not
 * fit. save() writes a temporary file in an owner-only folder and renames it over the old
 * checkpoint. Reading problems end as "no checkpoint", whereas a failed save or removal throws
 * OpenAIFileTranscriptionCheckpointError.
 */
#include "cloud/openai/checkpoint_store.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>
#include <limits>
#include <stdexcept>

#include "base/json/json.h"
#include "cloud/openai/input_sanitizer.h"

namespace vantoril::cloud {

namespace {

using Value = base::json::Value;
using Checkpoint = OpenAIFileTranscriptionCheckpoint;

// The largest difference at which two times still count as equal: 12.5 matches 12.5004 but not
// 12.502.
constexpr double kTolerance = 0.001;

// NaN and infinity match nothing, not even themselves.
bool close(double a, double b) { return std::isfinite(a) && std::isfinite(b) && std::abs(a - b) <= kTolerance; }

[[noreturn]] void unavailable() { throw OpenAIFileTranscriptionCheckpointError(); }

// Every key is required on reading; a missing key or a wrong type throws.
const Value& member(const Value& object, const char* key) {
    // What this and the other readers throw is caught in loadValidated(), which then treats the
    // checkpoint as unusable.
    const Value* value = object.find(key);
    if (!value) throw std::runtime_error(key);
    return *value;
}

double number(const Value& object, const char* key) {
    const Value& value = member(object, key);
    if (!value.isNumber()) throw std::runtime_error(key);
    return value.asDouble();
}

// Non-negative integers parse as unsigned; one beyond the signed range is refused.
std::int64_t integer(const Value& object, const char* key) {
    const Value& value = member(object, key);
    if (value.kind() == Value::Kind::integer) return value.asInt64();
    if (value.kind() != Value::Kind::unsignedInteger ||
        value.asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::runtime_error(key);
    }
    return static_cast<std::int64_t>(value.asUInt64());
}

int smallInteger(const Value& object, const char* key) {
    const std::int64_t value = integer(object, key);
    // Checked before the cast, which could otherwise turn 4294967296 into 0 and let it pass as a
    // valid index.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw std::runtime_error(key);
    }
    return static_cast<int>(value);
}

// A number that JSON cannot carry is written as null, which fails the reading
// above, so such a checkpoint is discarded rather than refused on saving.
Value floating(double value) { return std::isfinite(value) ? Value::floating(value) : Value(); }

// Compact text; members in byte order of their keys (Value::Object is sorted)
// and "/" left unescaped.
std::string jsonText(const Value& value) { return base::json::encode(value, {.withoutEscapingSlashes = true}); }

// The keys must stay the same as those fromJSON() asks for. Renaming one makes checkpoints already
// on disk unreadable, and loadValidated() deletes them.
Value toJSON(const Checkpoint& checkpoint) {
    Value::Array boundaries;
    for (const auto& b : checkpoint.metadata.segmentBoundaries) {
        boundaries.emplace_back(Value::Object{{"sourceStartTime", floating(b.sourceStartTime)},
                                              {"sourceEndTime", floating(b.sourceEndTime)}});
    }
    Value::Array completed;
    for (const auto& c : checkpoint.completedSegments) {
        completed.emplace_back(Value::Object{{"index", Value::integer(c.index)},
                                             {"sourceStartTime", floating(c.sourceStartTime)},
                                             {"sourceEndTime", floating(c.sourceEndTime)},
                                             {"response", c.response.toJSON()},
                                             {"processingTime", floating(c.processingTime)}});
    }
    const auto& m = checkpoint.metadata;
    Value::Array languages(m.languages.begin(), m.languages.end());
    return Value::Object{{"metadata", Value::Object{{"schemaVersion", Value::integer(m.schemaVersion)},
                                                    {"modelID", m.modelID},
                                                    {"languages", std::move(languages)},
                                                    {"promptDigest", m.promptDigest},
                                                    {"sourceDuration", floating(m.sourceDuration)},
                                                    {"sourceByteCount", Value::integer(m.sourceByteCount)},
                                                    {"segmentBoundaries", std::move(boundaries)}}},
                         {"completedSegments", std::move(completed)}};
}

std::string stringMember(const Value& object, const char* key) {
    const Value& value = member(object, key);
    if (!value.isString()) throw std::runtime_error(key);
    return value.asString();
}

// Checks only that the members are present and have the right types; whether the values belong to
// the current job is decided by fits().
Checkpoint fromJSON(const Value& root) {
    Checkpoint checkpoint;
    const Value& m = member(root, "metadata");
    checkpoint.metadata.schemaVersion = smallInteger(m, "schemaVersion");
    checkpoint.metadata.modelID = stringMember(m, "modelID");
    for (const auto& language : member(m, "languages").asArray()) {
        checkpoint.metadata.languages.push_back(language.asString());
    }
    checkpoint.metadata.promptDigest = stringMember(m, "promptDigest");
    checkpoint.metadata.sourceDuration = number(m, "sourceDuration");
    checkpoint.metadata.sourceByteCount = integer(m, "sourceByteCount");
    for (const auto& b : member(m, "segmentBoundaries").asArray()) {
        checkpoint.metadata.segmentBoundaries.push_back({number(b, "sourceStartTime"), number(b, "sourceEndTime")});
    }
    for (const auto& c : member(root, "completedSegments").asArray()) {
        // The values are matched to the fields of the segment by position, so their order here
        // must follow the declaration.
        checkpoint.completedSegments.push_back(
            {smallInteger(c, "index"), number(c, "sourceStartTime"), number(c, "sourceEndTime"),
             OpenAITranscriptionResponse::fromJSON(member(c, "response")), number(c, "processingTime")});
    }
    return checkpoint;
}

bool metadataMatches(const Checkpoint::Metadata& stored, const Checkpoint::Metadata& expected) {
    // Everything but the times must be equal, including the order of the languages: "en", "de"
    // does not match "de", "en". The equal number of boundaries lets the loop below index both
    // lists.
    if (stored.schemaVersion != expected.schemaVersion || stored.modelID != expected.modelID ||
        stored.languages != expected.languages || stored.promptDigest != expected.promptDigest ||
        stored.sourceByteCount != expected.sourceByteCount || !close(stored.sourceDuration, expected.sourceDuration) ||
        stored.segmentBoundaries.size() != expected.segmentBoundaries.size()) {
        return false;
    }
    for (std::size_t i = 0; i < stored.segmentBoundaries.size(); ++i) {
        if (!close(stored.segmentBoundaries[i].sourceStartTime, expected.segmentBoundaries[i].sourceStartTime) ||
            !close(stored.segmentBoundaries[i].sourceEndTime, expected.segmentBoundaries[i].sourceEndTime)) {
            return false;
        }
    }
    return true;
}

// The completed segments must be an unbroken run from the start of the plan. With five planned
// segments, indexes 0, 1, 2 fit, but 0, 2 do not, because position 1 holds index 2. An empty list
// fits, and so does a complete one.
bool fits(const Checkpoint& checkpoint, const Checkpoint::Metadata& expected) {
    if (!metadataMatches(checkpoint.metadata, expected)) return false;
    const auto& plan = expected.segmentBoundaries;
    if (checkpoint.completedSegments.size() > plan.size()) return false;
    for (std::size_t i = 0; i < checkpoint.completedSegments.size(); ++i) {
        const auto& done = checkpoint.completedSegments[i];
        if (done.index != static_cast<int>(i) || !close(done.sourceStartTime, plan[i].sourceStartTime) ||
            !close(done.sourceEndTime, plan[i].sourceEndTime) || !std::isfinite(done.processingTime) ||
            done.processingTime < 0) {
            return false;
        }
    }
    return true;
}

// Reads at most kMaximumCheckpointBytes from a regular file, not through a link.
std::optional<std::string> readPrivateFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string data;
    // The open descriptor is examined, not the path, so the file that was checked is the file that
    // is read. The size limit is applied before memory is set aside for it.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uintmax_t>(info.st_size) <= kMaximumCheckpointBytes) {
        data.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // A read error or a file that shrank meanwhile leaves got short; part of a checkpoint is
        // never returned.
        if (got != data.size()) return std::nullopt;
        return data;
    }
    ::close(fd);
    return std::nullopt;
}

// Owns one file descriptor and closes it on every way out, exceptions included; -1 means it owns
// none. Copying is deleted because two owners would close the same number twice.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens the checkpoint folder, creating it and each missing folder above it
// 0700 whatever the umask. The folders that already exist above the first
// missing one are the user's own layout and are taken as they are; from
// there on every step is made and entered relative to its parent without
// following a link, so no link can redirect what we create, and the
// checkpoint folder itself must be a real folder, made 0700 again.
Descriptor openPrivateFolder(const std::filesystem::path& root) {
    std::filesystem::path folder = root.lexically_normal();
    // A trailing slash leaves an empty last name: "/a/b/" becomes "/a/b" here, so that the first
    // step is "b".
    if (!folder.has_filename()) folder = folder.parent_path();
    std::vector<std::string> steps{folder.filename().string()};
    std::filesystem::path base = folder.parent_path();
    struct stat info {};
    // Collects the missing folders from the deepest up. For "/home/u/x/y" where only "/home/u"
    // exists, steps becomes y, x and base ends as "/home/u"; the loop further down therefore runs
    // backwards.
    while (!base.empty() && base != base.root_path() && ::lstat(base.c_str(), &info) != 0) {
        if (errno != ENOENT) unavailable();
        steps.push_back(base.filename().string());
        base = base.parent_path();
    }
    // An empty base means a relative path without an existing parent part, which starts at the
    // working directory.
    Descriptor current(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.fd < 0) unavailable();
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        if (*step == "." || *step == ".." || step->empty()) unavailable();
        const bool created = ::mkdirat(current.fd, step->c_str(), 0700) == 0;
        // An existing entry is no failure yet: it may be the checkpoint folder from an earlier
        // save. The openat below refuses it if it is a link or not a folder.
        if (!created && errno != EEXIST) unavailable();
        Descriptor next(::openat(current.fd, step->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) unavailable();
        const bool last = step + 1 == steps.rend();
        // The umask may have taken bits from the mode given to mkdirat, so it is set again on the
        // open folder. A folder above the last one that turned out to exist keeps its mode.
        if ((created || last) && ::fchmod(next.fd, 0700) != 0) unavailable();
        // After the swap, next holds the parent and closes it at the end of this round, while
        // current holds the folder just entered.
        std::swap(current.fd, next.fd);
    }
    // Hands the descriptor to the caller and leaves -1 behind; otherwise the destructor of current
    // would close the folder being returned.
    return Descriptor(std::exchange(current.fd, -1));
}

}  // namespace

OpenAIFileTranscriptionCheckpointError::OpenAIFileTranscriptionCheckpointError()
    : base::Error("VantorilOpenAI.OpenAIFileTranscriptionCheckpointError", "unavailable", 0,
                  "Could not save the private OpenAI transcription resume state") {}

std::filesystem::path OpenAIFileTranscriptionCheckpointStore::path(const base::UUID& resumeID) const {
    std::string name = resumeID.uuidString();
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return root_ / (name + ".json");
}

// The digest stands for the prompt and keywords in the checkpoint, so their text is not written
// there. It is taken after sanitizing, so a difference that sanitizing removes does not invalidate
// a checkpoint.
std::string OpenAIFileTranscriptionCheckpointStore::promptDigest(const core::TranscriptionRequest& request) {
    const auto prompt = input_sanitizer::prompt(
        request.prompt, request.context ? request.context->selectedText : std::nullopt, std::nullopt);
    const auto keywords =
        input_sanitizer::keywords(request.context ? request.context->keywords : std::vector<std::string>{});
    // The object keeps its keys sorted: "keywords" before "prompt".
    Value::Object identity{{"keywords", Value::Array(keywords.begin(), keywords.end())}};
    // Without a prompt the key is left out, which hashes differently from a prompt that is present
    // but empty.
    if (prompt) identity["prompt"] = *prompt;
    const std::string text = jsonText(identity);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    // Two hex digits and the terminating NUL. The 32 digest bytes give 64 characters, and the
    // padding turns 0x0A into "0a".
    char byte[3];
    for (unsigned char d : digest) {
        std::snprintf(byte, sizeof byte, "%02x", d);
        hex += byte;
    }
    return hex;
}

// Leaves completedSegments out of account and does not set schemaVersion, which keeps the default
// of its type. The boundaries follow the order of the segments, which fits() relies on.
Checkpoint::Metadata OpenAIFileTranscriptionCheckpointStore::metadata(
    const core::TranscriptionRequest& request, double sourceDuration, std::int64_t sourceByteCount,
    const std::vector<OpenAIUploadSegment>& segments) const {
    Checkpoint::Metadata metadata;
    metadata.modelID = request.modelID.rawValue;
    for (const auto language : request.languages) metadata.languages.emplace_back(core::toString(language));
    metadata.promptDigest = promptDigest(request);
    metadata.sourceDuration = sourceDuration;
    metadata.sourceByteCount = sourceByteCount;
    for (const auto& segment : segments) {
        metadata.segmentBoundaries.push_back({segment.sourceStartTime, segment.sourceEndTime});
    }
    return metadata;
}

std::optional<Checkpoint> OpenAIFileTranscriptionCheckpointStore::loadValidated(
    const base::UUID& resumeID, const Checkpoint::Metadata& expected) const {
    const auto file = path(resumeID);
    std::error_code error;
    // The link itself is looked at, so a dangling link counts as present and is removed below
    // instead of being left in the way.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return std::nullopt;
    std::optional<Checkpoint> checkpoint;
    if (const auto text = readPrivateFile(file)) {
        try {
            checkpoint = fromJSON(base::json::parse(*text));
        } catch (const std::exception&) {
            checkpoint.reset();
        }
    }
    if (checkpoint && fits(*checkpoint, expected)) return checkpoint;
    // Reached for a file that is unreadable, malformed or made for another job. A removal that
    // fails throws, so the call can end in an exception as well as in nullopt.
    remove(resumeID);
    return std::nullopt;
}

// Replaces the checkpoint as a whole: until the rename succeeds, the previous one stays untouched
// under its name.
void OpenAIFileTranscriptionCheckpointStore::save(const Checkpoint& checkpoint, const base::UUID& resumeID) const {
    const Descriptor folder = openPrivateFolder(root_);
    const std::string text = jsonText(toJSON(checkpoint));
    const std::string target = path(resumeID).filename().string();
    // The temporary file lies in the same folder because a rename cannot cross file systems. The
    // random part keeps two saves of the same id from sharing one temporary file.
    const std::string temporary = "." + target + "." + base::UUID::random().uuidString();
    // O_EXCL refuses a name that already exists, so nothing found in the folder is written to;
    // 0600 limits the file to its owner from the start.
    const int fd = ::openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) unavailable();
    std::size_t written = 0;
    while (written < text.size()) {
        // write() may take fewer bytes than offered, so the next round goes on from where it
        // stopped.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that after a crash the final name does not stand for contents
    // that never reached the disk.
    const bool complete = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::renameat(folder.fd, temporary.c_str(), folder.fd, target.c_str()) != 0) {
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        unavailable();
    }
}

void OpenAIFileTranscriptionCheckpointStore::remove(const base::UUID& resumeID) const {
    const auto file = path(resumeID);
    // A file that is already gone counts as removed, so the call can be repeated. unlink does not
    // follow a link; it deletes the link itself.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) unavailable();
}

}  // namespace vantoril::cloud
