/*
 * Checks reading, atomic writing and folder creation against real files in a temporary folder.
 * Tests write through writeAtomically, read back, and list the folder to prove that no temporary
 * file is left, also after a failure. Failures are judged by the kind, errno or message of the
 * FileError thrown. Cases that need a resource limit or an unprivileged user run in a forked
 * child, which reports through its exit status.
 */
#include "base/fs/files.h"
#include "support/common/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using base::fs::FileError;

class FilesTest : public ::testing::Test {
protected:
    // Fixes the mode whatever the temporary folder was created with: a later test expects 0755
    // here, and a child that gave up root must be able to enter the folder.
    void SetUp() override { ::chmod(folder_.c_str(), 0755); }

    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list. Hidden names are listed too, so a leftover temporary file shows up as an extra entry.
    std::vector<std::string> entries(const stdfs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    static mode_t modeOf(const stdfs::path& path) {
        // Zeroed so that a failed stat yields mode 0, which no test expects.
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }

    // Runs `body` in a child process and returns its exit status. With
    // `unprivileged`, the child first gives up root's power to ignore file
    // permissions.
    static int runInChild(const std::function<int()>& body, bool unprivileged) {
        // The child works on a copy of memory, so nothing `body` changes there, and no gtest
        // failure recorded there, reaches the parent. Bodies therefore return a number. Using
        // _exit keeps the fixture's destructors and the parent's exit handlers from running in the
        // child.
        pid_t pid = ::fork();
        if (pid == 0) {
            // The group goes first, since after setuid the process may no longer change it. Status
            // 90 means that root could not be given up. A run that is not root has nothing to
            // drop.
            if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal has no exit status; 99 stands for that and differs from every
        // code the bodies return.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    }

    test_support::TempDir dir_{"/tmp", "base-fs-test"};
    // Must stay below dir_, because members are initialised in the order of declaration and this
    // one reads dir_.
    stdfs::path folder_ = dir_.path();
};

TEST_F(FilesTest, FilePrefixReadsAtMostTheLimit) {
    const stdfs::path file = folder_ / "status";
    base::fs::writeAtomically(file, std::string_view("0123456789"));
    EXPECT_EQ(base::fs::readFilePrefix(file, 4), "0123");
    EXPECT_EQ(base::fs::readFilePrefix(file, 64), "0123456789");
    EXPECT_EQ(base::fs::readFilePrefix(folder_ / "missing", 64), std::nullopt);

    // Files longer than one read, cut inside a read, at a read's end and
    // past the file's end.
    std::string large(50'000, '\0');
    // The letters repeat every 26 bytes, which does not divide 4096 (the remainder is 14), so a
    // block read twice or skipped shifts the letters and fails the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    const stdfs::path big = folder_ / "big";
    base::fs::writeAtomically(big, std::string_view(large));
    for (const std::size_t limit : {4095u, 4096u, 4097u, 12'288u, 30'000u, 50'000u, 1u << 20}) {
        SCOPED_TRACE(limit);
        // substr stops at the end of the string, so for the limit of 1 << 20 the whole 50,000
        // bytes are expected.
        EXPECT_EQ(base::fs::readFilePrefix(big, limit), large.substr(0, limit));
    }
    // A /proc file reports no size; it is read to its end all the same.
    const auto status = base::fs::readFilePrefix("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

// Unlike readFilePrefix, a file over the limit is an error here and not cut short. A missing file
// gives nullopt, which stays distinct from the empty string of an empty file.
TEST_F(FilesTest, RegularFileReadsWholeFilesWithinTheLimitAndNothingElse) {
    const auto file = folder_ / "data";
    base::fs::writeAtomically(file, std::string(100, 'x'));
    EXPECT_EQ(base::fs::readRegularFile(file, 100), std::string(100, 'x')) << "exactly the limit";
    EXPECT_EQ(base::fs::readRegularFile(folder_ / "missing", 100), std::nullopt);
    base::fs::writeAtomically(folder_ / "empty", std::string());
    EXPECT_EQ(base::fs::readRegularFile(folder_ / "empty", 100), "");
    try {
        base::fs::readRegularFile(file, 99);
        ADD_FAILURE() << "a file over the limit was read";
    } catch (const base::fs::FileTooLargeError& error) {
        EXPECT_EQ(error.limit(), 99u);
    }

    // The link leads to a readable file of exactly the allowed size, so only its being a link can
    // make the read fail. ELOOP is what open reports for a link under O_NOFOLLOW.
    stdfs::create_symlink(file, folder_ / "link");
    ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
    stdfs::create_directory(folder_ / "folder");
    struct Case {
        const char* name;
        int posixError;
    };
    // A FIFO must fail at once instead of waiting for a writer.
    for (const Case& c : {Case{"link", ELOOP}, Case{"fifo", EINVAL}, Case{"folder", EINVAL}}) {
        // Handlers are tried in order, so a too-large error is told apart before the general
        // FileError is examined.
        try {
            base::fs::readRegularFile(folder_ / c.name, 100);
            ADD_FAILURE() << c.name << " was read";
        } catch (const base::fs::FileTooLargeError&) {
            ADD_FAILURE() << c.name << " counted as too large";
        } catch (const FileError& error) {
            EXPECT_EQ(error.posixError(), c.posixError) << c.name;
        }
    }
}

// The contents go from 5 characters to 14, then to 4 bytes and to none, so both a cut-off and a
// leftover tail of the older content would be noticed.
TEST_F(FilesTest, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
    auto target = folder_ / "history.json";
    base::fs::writeAtomically(target, std::string_view("first"));
    base::fs::writeAtomically(target, std::string_view("second, longer"));
    EXPECT_EQ(base::fs::readTextFile(target), "second, longer");
    EXPECT_EQ(entries(folder_), std::vector<std::string>{"history.json"});

    // The 0 and 255 bytes show that content is neither ended at a null byte nor treated as text.
    std::vector<std::uint8_t> bytes{0, 1, 2, 255};
    base::fs::writeAtomically(target, bytes);
    EXPECT_EQ(base::fs::readFile(target), bytes);
    base::fs::writeAtomically(target, std::string_view(""));
    EXPECT_TRUE(base::fs::readFile(target).empty());
    // Without the flush to disk the replacement is the same for readers.
    base::fs::writeAtomically(target, std::string_view("quick"), {.permissions = std::nullopt, .durable = false});
    EXPECT_EQ(base::fs::readTextFile(target), "quick");
    EXPECT_EQ(entries(folder_), std::vector<std::string>{"history.json"});
}

TEST_F(FilesTest, AtomicWriteAppliesPermissionsExactly) {
    // The umask belongs to the whole process, so it is set to a known value here and put back at
    // the end.
    mode_t previous = ::umask(022);
    auto secret = folder_ / "secret.json";
    base::fs::writeAtomically(secret, std::string_view("{}"),
                              {.permissions = stdfs::perms::owner_read | stdfs::perms::owner_write});
    EXPECT_EQ(modeOf(secret), 0600u);
    auto shared = folder_ / "shared.json";
    // Passing 0666 only to the creating open would leave 0644 under this umask, so the mode has to
    // be applied apart from it.
    base::fs::writeAtomically(shared, std::string_view("{}"), {.permissions = static_cast<stdfs::perms>(0666)});
    EXPECT_EQ(modeOf(shared), 0666u);  // not narrowed by the umask
    auto plain = folder_ / "plain.json";
    base::fs::writeAtomically(plain, std::string_view("{}"));
    // With no mode asked for, the usual 0666 less the umask of 022 remains.
    EXPECT_EQ(modeOf(plain), 0644u);
    ::umask(previous);
}

// The payload can be written in full, and only the last step fails, since a file cannot be renamed
// over a folder. The temporary file must then be removed and the folder kept with its content.
TEST_F(FilesTest, FailedRenameOntoAFolderLeavesNothingBehind) {
    auto target = folder_ / "data";
    stdfs::create_directories(target / "inside");
    try {
        base::fs::writeAtomically(target, std::string_view("payload"));
        FAIL() << "expected FileError";
    } catch (const FileError& e) {
        EXPECT_EQ(e.posixError(), EISDIR);
        EXPECT_EQ(e.kind(), FileError::Kind::fileWriteUnknown);
        EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(std::string(e.what()), "The file \u201Cdata\u201D couldn\u2019t be saved in the folder \u201C" +
                                             folder_.filename().string() + "\u201D.");
    }
    EXPECT_EQ(entries(folder_), std::vector<std::string>{"data"});
    EXPECT_TRUE(stdfs::is_directory(target / "inside"));
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporaryOne) {
    auto target = folder_ / "state.json";
    base::fs::writeAtomically(target, std::string_view("old"));
    // A file-size limit makes the write itself fail half-way.
    int status = runInChild(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            // Only 16 of the 4096 bytes fit before a write fails with EFBIG. Ignoring SIGXFSZ lets
            // the child see that error, as the signal would otherwise end it. The limit is set in
            // the child so that it does not affect later tests.
            rlimit limit{16, 16};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            try {
                base::fs::writeAtomically(target, std::string(4096, 'x'));
                // 1 means the write went through, 2 that it failed for another reason.
                return 1;
            } catch (const FileError& e) {
                return e.posixError() == EFBIG ? 0 : 2;
            }
        },
        /*unprivileged=*/false);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(base::fs::readTextFile(target), "old");
    EXPECT_EQ(entries(folder_), std::vector<std::string>{"state.json"});
}

// Root may write into a folder of mode 0555, so the checks run in a child that has given root up.
// Its exit code tells which check failed: 1 to 3 belong to the write, 4 and 5 to the folder
// creation.
TEST_F(FilesTest, UnwritableFolderIsATypedError) {
    auto locked = folder_ / "locked";
    stdfs::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    int status = runInChild(
        [&] {
            try {
                base::fs::writeAtomically(locked / "a.json", std::string_view("{}"));
                return 1;
            } catch (const FileError& e) {
                if (e.kind() != FileError::Kind::fileWriteNoPermission) return 2;
                if (std::string(e.what()) !=
                    "You don\u2019t have permission to save the file \u201Ca.json\u201D in the folder "
                    "\u201Clocked\u201D.")
                    return 3;
            }
            try {
                // "sub" is already refused, so "deeper" is never reached.
                base::fs::createDirectories(locked / "sub" / "deeper");
                return 4;
            } catch (const FileError& e) {
                return e.kind() == FileError::Kind::fileWriteNoPermission ? 0 : 5;
            }
        },
        /*unprivileged=*/true);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(entries(locked).empty());
}

// A missing path is told differently for the two directions: a save names the absent folder, a
// read names the absent file. readFile throws for a missing file, where readRegularFile and
// readFilePrefix return nullopt.
TEST_F(FilesTest, MissingFolderAndMissingFile) {
    try {
        base::fs::writeAtomically(folder_ / "absent" / "a.json", std::string_view("{}"));
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::fileNoSuchFile);
        EXPECT_EQ(std::string(e.what()), "The folder \u201Cabsent\u201D doesn\u2019t exist.");
    }
    try {
        base::fs::readFile(folder_ / "nothing.json");
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::fileReadNoSuchFile);
        EXPECT_EQ(e.code(), 260);
        EXPECT_EQ(std::string(e.what()),
                  "The file \u201Cnothing.json\u201D couldn\u2019t be opened because there is no such file.");
    }
    EXPECT_THROW(base::fs::readFile(folder_), FileError);
}

TEST_F(FilesTest, CreateDirectoriesWithPermissions) {
    // This umask would narrow 0750 to 0700, so finding 0750 on the outermost and innermost new
    // folders shows that the mode is applied exactly and not just to the last one.
    mode_t previous = ::umask(077);
    auto deep = folder_ / "a" / "b" / "c";
    base::fs::createDirectories(deep, static_cast<stdfs::perms>(0750));
    EXPECT_EQ(modeOf(folder_ / "a"), 0750u);
    EXPECT_EQ(modeOf(deep), 0750u);
    EXPECT_EQ(modeOf(folder_), 0755u);  // existing parent untouched
    ::chmod((folder_ / "a").c_str(), 0700);
    base::fs::createDirectories(deep, static_cast<stdfs::perms>(0755));  // already there: no change
    EXPECT_EQ(modeOf(folder_ / "a"), 0700u);
    base::fs::createDirectories(folder_ / "plain");
    EXPECT_EQ(modeOf(folder_ / "plain"), 0700u);  // 0777 less the umask
    ::umask(previous);

    // A regular file in the way is an error, whether it has the requested name itself or stands in
    // the middle of the path.
    base::fs::writeAtomically(folder_ / "file", std::string_view("x"));
    try {
        base::fs::createDirectories(folder_ / "file");
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::fileWriteFileExists);
    }
    EXPECT_THROW(base::fs::createDirectories(folder_ / "file" / "below"), FileError);
}

}  // namespace
