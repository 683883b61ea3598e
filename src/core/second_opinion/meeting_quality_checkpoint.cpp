/*
 * Keeps the progress of a meeting review on disk as one JSON file per identifier, so finished unit
 * reviews can be picked up again. save checks the limits, writes a temporary file and renames it
 * over the target; read opens the file, bounds its size and decodes it. load builds on read and
 * hands back a checkpoint only when it matches the plan the caller expects, deleting most files
 * that do not qualify. Failures in save and read surface as MeetingQualityCheckpointError, whose
 * kind tells load whether to delete or leave the file.
 */
#include "core/second_opinion/meeting_quality_checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/fs/files.h"
#include "base/fs/xdg.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core {

namespace fs = std::filesystem;
using Checkpoint = MeetingQualityCheckpoint;
using Kind = MeetingQualityCheckpointError::Kind;

namespace {

std::string describe(Kind kind) {
    switch (kind) {
        case Kind::unwritable: return "Could not save the meeting review checkpoint";
        case Kind::tooLarge: return "Meeting review checkpoint is larger than 64 MiB";
        case Kind::tooManyEntries: return "Meeting review checkpoint holds more than 4096 units or reviews";
        case Kind::unreadable: return "Could not read the meeting review checkpoint";
        case Kind::notARegularFile: return "Meeting review checkpoint is not a regular file";
        case Kind::malformed: return "Meeting review checkpoint is malformed";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "Meeting review checkpoint error";
}

std::string_view label(Kind kind) {
    switch (kind) {
        case Kind::unwritable: return "unwritable";
        case Kind::tooLarge: return "tooLarge";
        case Kind::tooManyEntries: return "tooManyEntries";
        case Kind::unreadable: return "unreadable";
        case Kind::notARegularFile: return "notARegularFile";
        case Kind::malformed: return "malformed";
    }
    return "unknown";
}

// Closes a descriptor when the scope ends.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is ruled out because two owners would close the same descriptor twice, and the
    // second close could hit an unrelated file that had reused the number.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// Call this straight after the failing system call, before any other call can overwrite errno.
std::string systemDetail() { return std::strerror(errno); }

// Opens the checkpoint folder itself, refusing a link in its place.
Descriptor openFolder(const fs::path& root) {
    // O_NOFOLLOW covers just the last component of the path; links higher up are still followed.
    return Descriptor(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// write may accept only part of the data, so the loop resumes at the first unwritten byte. An
// interrupted call is retried, and a result of 0 counts as failure because retrying it could spin
// forever.
bool writeAll(int fd, std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Every review belongs to one planned unit, at most once.
bool reviewsBelongToPlan(const Checkpoint& checkpoint) {
    if (checkpoint.completedReviews.size() > checkpoint.units.size()) return false;
    std::set<std::int64_t> seen;
    for (const auto& review : checkpoint.completedReviews) {
        const auto index = review.unit.index;
        // The sign is tested before the cast, as -1 would turn into a huge unsigned number.
        if (index < 0 || static_cast<std::uint64_t>(index) >= checkpoint.units.size()) return false;
        // Compares the whole unit, so a review whose index is in range but whose other contents
        // differ from the plan is rejected.
        if (checkpoint.units[static_cast<std::size_t>(index)] != review.unit) return false;
        if (!seen.insert(index).second) return false;
    }
    return true;
}

// Reviews are checked against the stored units, which by then are known to equal the expected
// ones. The expected checkpoint's own reviews play no part in the match.
bool fits(const Checkpoint& stored, const Checkpoint& expected) {
    return stored.policyVersion == expected.policyVersion && stored.identity == expected.identity &&
           stored.primaryModelID == expected.primaryModelID && stored.secondaryModelID == expected.secondaryModelID &&
           stored.units == expected.units && reviewsBelongToPlan(stored);
}

}  // namespace

MeetingQualityCheckpointError::MeetingQualityCheckpointError(Kind kind, const fs::path& file, const std::string& detail)
    : base::Error("VantorilCore.MeetingQualityCheckpointError", std::string(label(kind)), static_cast<int>(kind),
                  describe(kind) + ": " + file.string() + (detail.empty() ? "" : " (" + detail + ")")),
      kind_(kind) {}

Checkpoint::SourceIdentity Checkpoint::SourceIdentity::of(const fs::path& recording) {
    struct stat info {};
    // stat follows links, so the identity describes the recording a link points to. When the call
    // fails the result is a default identity, not an error.
    if (::stat(recording.c_str(), &info) != 0) return {};
    SourceIdentity identity;
    identity.byteCount = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // Whole seconds truncated toward zero (tv_sec alone floors times before 1970).
    identity.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    // Half a second before 1970 is stored as tv_sec -1 plus 500000000 ns; adding one gives 0, the
    // value truncated toward zero.
    if (info.st_mtim.tv_sec < 0 && info.st_mtim.tv_nsec > 0) ++identity.modifiedSeconds;
    return identity;
}

Checkpoint::SourceIdentity Checkpoint::SourceIdentity::decode(const base::json::ObjectReader& reader) {
    return {reader.required<std::uint64_t>("byteCount"), reader.required<std::int64_t>("modifiedSeconds")};
}

void Checkpoint::SourceIdentity::encode(base::json::ObjectWriter& writer) const {
    writer.encode("byteCount", byteCount);
    writer.encode("modifiedSeconds", modifiedSeconds);
}

Checkpoint Checkpoint::decode(const base::json::ObjectReader& reader) {
    return Checkpoint{
        .policyVersion = reader.required<std::int64_t>("policyVersion"),
        .identity = reader.required<SourceIdentity>("identity"),
        .primaryModelID = reader.required<SpeechModelID>("primaryModelID"),
        .secondaryModelID = reader.required<SpeechModelID>("secondaryModelID"),
        .units = reader.required<std::vector<MeetingQualityUnit>>("units"),
        .completedReviews = reader.required<std::vector<MeetingQualityUnitReview>>("completedReviews"),
    };
}

void Checkpoint::encode(base::json::ObjectWriter& writer) const {
    writer.encode("policyVersion", policyVersion);
    writer.encode("identity", identity);
    writer.encode("primaryModelID", primaryModelID);
    writer.encode("secondaryModelID", secondaryModelID);
    writer.encode("units", units);
    writer.encode("completedReviews", completedReviews);
}

fs::path MeetingQualityCheckpointStore::defaultRoot() { return base::fs::dataHome() / "Vantoril" / "MeetingQuality"; }

fs::path MeetingQualityCheckpointStore::path(const base::UUID& id) const {
    // Lower-casing gives each identifier a single file name, which save, read, load and remove all
    // share.
    std::string name = id.uuidString();
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return root_ / (name + ".json");
}

void MeetingQualityCheckpointStore::save(const Checkpoint& checkpoint, const base::UUID& id) const {
    const fs::path target = path(id);
    auto fail = [&](Kind kind, std::string detail = {}) {
        throw MeetingQualityCheckpointError(kind, target, std::move(detail));
    };
    // Checked before anything touches the disk, so an oversized plan leaves the previous
    // checkpoint as it was.
    if (checkpoint.units.size() > maximumUnitCount || checkpoint.completedReviews.size() > maximumUnitCount) {
        fail(Kind::tooManyEntries);
    }
    try {
        base::fs::createDirectories(root_, fs::perms::owner_all);
    } catch (const std::exception& error) {
        fail(Kind::unwritable, error.what());
    }
    // The folder is held open from here, and the file operations below are relative to it, so they
    // stay in this folder even if its path is renamed or replaced meanwhile.
    const Descriptor folder = openFolder(root_);
    if (!folder.valid()) fail(Kind::unwritable, systemDetail());
    // Narrows a folder that already existed with wider permissions, which creating directories
    // would leave unchanged.
    if (::fchmod(folder.get(), 0700) != 0) fail(Kind::unwritable, systemDetail());

    std::string text;
    try {
        text = base::json::encode(checkpoint);
    } catch (const std::exception& error) {
        fail(Kind::malformed, error.what());
    }
    // A file too large to be read back would only be deleted by the next pass.
    if (text.size() > maximumFileBytes) fail(Kind::tooLarge);

    const std::string name = target.filename().string();
    // The random part keeps two saves of the same checkpoint from sharing a temporary file. It
    // lives in the target's folder because a rename cannot cross file systems.
    const std::string temporary = "." + name + "." + base::UUID::random().uuidString() + ".tmp";
    {
        // O_EXCL makes the open fail if the name already exists. The enclosing block closes the
        // descriptor before the rename, and fsync puts the contents on disk first, so the final
        // name does not come to refer to unwritten data.
        const Descriptor file(
            ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) fail(Kind::unwritable, systemDetail());
        // The umask may have narrowed the mode; the file is ours alone either way.
        const bool written = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), text) && ::fsync(file.get()) == 0;
        if (!written) {
            // Saved before the unlink, which may change errno.
            const std::string detail = systemDetail();
            ::unlinkat(folder.get(), temporary.c_str(), 0);
            fail(Kind::unwritable, detail);
        }
    }
    // The rename replaces the old checkpoint in one step: a reader sees either the old file or the
    // complete new one. The fsync of the folder afterwards makes the new name itself durable, and
    // its result is ignored.
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        const std::string detail = systemDetail();
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        fail(Kind::unwritable, detail);
    }
    ::fsync(folder.get());
}

// A missing file is no error here, as the result is dropped. For a link, unlink removes the link
// and leaves its target in place.
void MeetingQualityCheckpointStore::remove(const base::UUID& id) const noexcept { ::unlink(path(id).c_str()); }

Checkpoint MeetingQualityCheckpointStore::read(const base::UUID& id) const {
    const fs::path file = path(id);
    const Descriptor folder = openFolder(root_);
    if (!folder.valid()) throw MeetingQualityCheckpointError(Kind::unreadable, file, systemDetail());
    const std::string name = file.filename().string();
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the file type is
    // checked afterwards. With O_NOFOLLOW a link fails with ELOOP, which is reported as not a
    // regular file.
    const Descriptor fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        throw MeetingQualityCheckpointError(errno == ELOOP ? Kind::notARegularFile : Kind::unreadable, file,
                                            systemDetail());
    }
    struct stat info {};
    // Asks the open descriptor rather than the path, so the type and size belong to the very file
    // that is read below.
    if (::fstat(fd.get(), &info) != 0) throw MeetingQualityCheckpointError(Kind::unreadable, file, systemDetail());
    if (!S_ISREG(info.st_mode)) throw MeetingQualityCheckpointError(Kind::notARegularFile, file);
    if (static_cast<std::uintmax_t>(info.st_size) > maximumFileBytes) {
        throw MeetingQualityCheckpointError(Kind::tooLarge, file);
    }
    // Read one byte past the limit so a file that grew after fstat is caught.
    std::string data(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t got = 0;
    // For a file of 100 bytes the buffer holds 101: one read may deliver all 100 and the next
    // returns 0, which ends the loop.
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw MeetingQualityCheckpointError(Kind::unreadable, file, systemDetail());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > maximumFileBytes) throw MeetingQualityCheckpointError(Kind::tooLarge, file);
    }
    // Cuts off the unread zero bytes, which the JSON decoder would otherwise receive as trailing
    // input.
    data.resize(got);
    Checkpoint checkpoint;
    try {
        checkpoint = base::json::decode<Checkpoint>(data);
    } catch (const std::exception& error) {
        throw MeetingQualityCheckpointError(Kind::malformed, file, error.what());
    }
    // The byte limit does not bound the number of entries, so the limits applied by save are
    // checked again on what was decoded.
    if (checkpoint.units.size() > maximumUnitCount || checkpoint.completedReviews.size() > maximumUnitCount) {
        throw MeetingQualityCheckpointError(Kind::tooManyEntries, file);
    }
    return checkpoint;
}

std::optional<Checkpoint> MeetingQualityCheckpointStore::load(const base::UUID& id, const Checkpoint& matching) const {
    struct stat info {};
    // lstat does not follow links, so a dangling link counts as present, fails in read and is
    // deleted. When nothing is there, load returns before trying to read or delete.
    if (::lstat(path(id).c_str(), &info) != 0) return std::nullopt;
    try {
        auto stored = read(id);
        if (fits(stored, matching)) return stored;
    } catch (const MeetingQualityCheckpointError& error) {
        // A file we cannot read is left alone; a linked, oversized or broken
        // one is deleted below like a stale one.
        if (error.kind() == Kind::unreadable) return std::nullopt;
    }
    // Reached by a checkpoint that decoded but belongs to another plan, and by every error kind
    // other than unreadable. The caller gets nothing and starts afresh.
    remove(id);
    return std::nullopt;
}

}  // namespace vantoril::core
