/*
 * Checks that RecordingsFolderError turns the exception of a failed write into a refusal kind, a
 * problem and a remedy for the user. One test feeds it made-up causes and compares the exact
 * texts. The other makes a folder really refuse, catches what AudioFileWriter or the store throws,
 * and classifies that. Together they tie the wording to the errors the system gives in practice.
 */
#include "capture/recording/recordings_folder_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "base/fs/file_error.h"
#include "capture/recording/audio_file_writer.h"
#include "capture/recording/recording_file_store.h"
#include "platform/audio/audio_file_error.h"
#include "support/common/small_file_system.h"
#include "support/common/temp_dir.h"
#include "support/common/unwritable_folder.h"

namespace {

using vantoril::capture::RecordingsFolderError;
using Refusal = RecordingsFolderError::Refusal;

// Used only as text: the table test builds errors about this folder and never touches it on disk.
const std::filesystem::path kFolder = "/home/ana/.local/share/Vantoril/Recordings";

// Packs an errno into the file error a failed write would raise, held as an exception_ptr, the
// form in which RecordingsFolderError takes its cause.
std::exception_ptr systemFailure(int posixError) {
    return std::make_exception_ptr(base::fs::FileError::writing(kFolder / "A.wav", posixError));
}

// Each cause the system can give, from the errno of the failed call: what
// the user reads says what the system said and the remedy that fits it.
TEST(RecordingsFolderError, TheTextSaysWhatTheSystemSaidAndTheRemedyThatFits) {
    struct Case {
        const char* name;
        std::exception_ptr cause;
        Refusal refusal;
        std::string problem;
        std::string remedy;
    };
    // The part shared by all problems. A cause without an errno adds nothing to it, while an errno
    // without its own wording, such as EIO, adds the system's message.
    const std::string cannot = "Vantoril cannot write to the Recordings folder " + kFolder.string();
    const Case cases[] = {
        {"ENOSPC", systemFailure(ENOSPC), Refusal::noSpace, cannot + ": no space is left on its disk",
         "free some space on that disk"},
        {"EDQUOT", systemFailure(EDQUOT), Refusal::quotaUsedUp, cannot + ": your disk quota is used up",
         "free some space within your quota"},
        {"EROFS", systemFailure(EROFS), Refusal::readOnly, cannot + ": its disk is mounted read-only",
         "mount that disk read-write"},
        {"EACCES", systemFailure(EACCES), Refusal::noPermission, cannot + ": permission denied",
         "make the folder writable"},
        {"EPERM", systemFailure(EPERM), Refusal::noPermission, cannot + ": permission denied",
         "make the folder writable"},
        {"EIO: the system's own words", systemFailure(EIO), Refusal::other, cannot + ": Input/output error",
         "check the folder and its disk"},
        {"the audio layer's full disk",
         std::make_exception_ptr(platform::AudioFileError(platform::AudioFileError::Kind::openFailed,
                                                          "System error : No space left on device.", ENOSPC)),
         Refusal::noSpace, cannot + ": no space is left on its disk", "free some space on that disk"},
        {"no errno at all",
         std::make_exception_ptr(platform::AudioFileError(platform::AudioFileError::Kind::openFailed, "odd")),
         Refusal::other, cannot, "check the folder and its disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingsFolderError error(kFolder, c.cause);
        EXPECT_EQ(error.refusal(), c.refusal);
        EXPECT_EQ(error.problem(), c.problem);
        EXPECT_EQ(error.remedy(), c.remedy);
        // For ENOSPC this reads "...: no space is left on its disk; free some space on that disk,
        // then try again".
        EXPECT_EQ(std::string(error.what()), c.problem + "; " + c.remedy + ", then try again");
        EXPECT_EQ(error.folder(), kFolder);
        // Two exception_ptr values are equal only when they refer to the same exception object, so
        // the cause must be kept as it was, not rebuilt.
        EXPECT_EQ(error.cause(), c.cause) << "the platform's error stays for the log";
    }
}

// The recording file of a capture, refused for real: a full disk, a disk
// mounted read-only, a folder that refuses writing. The error of the
// refused open says which, as the system gave it, and no file is left
// behind; once the disk or folder takes files again, a recording is made.
TEST(RecordingsFolderError, ARealRefusalIsToldByItsCause) {
    struct Case {
        const char* name;
        Refusal refusal;
        // Makes the folder refuse; false (with why) when the machine cannot.
        std::function<bool(const std::filesystem::path&, std::string& whyNot)> refuse;
    };
    test_support::TempDir dir;
    const vantoril::capture::RecordingFileStore files(dir.path());
    std::filesystem::create_directories(files.directory());
    // Declared after dir and so destroyed before it: the mount and the locked folder are released
    // before TempDir removes the tree, even when the test leaves early.
    std::unique_ptr<test_support::SmallFileSystem> disk;
    std::unique_ptr<test_support::UnwritableFolder> locked;
    const Case cases[] = {
        {"a full disk", Refusal::noSpace,
         [&](const std::filesystem::path& folder, std::string& whyNot) {
             disk = std::make_unique<test_support::SmallFileSystem>(folder);
             whyNot = disk->whyNot();
             // The disk is filled only if the mount worked; the short circuit keeps fill() from
             // running without it.
             return disk->mounted() && disk->fill();
         }},
        {"a disk mounted read-only", Refusal::readOnly,
         [&](const std::filesystem::path& folder, std::string& whyNot) {
             disk = std::make_unique<test_support::SmallFileSystem>(folder);
             whyNot = disk->whyNot();
             return disk->mounted() && disk->setReadOnly(true);
         }},
        {"a folder that refuses writing", Refusal::noPermission,
         [&](const std::filesystem::path& folder, std::string& whyNot) {
             locked = std::make_unique<test_support::UnwritableFolder>(folder);
             whyNot = locked->whyNot();
             return locked->refuses();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whyNot;
        // GTEST_SKIP returns from the whole test, so one case the machine cannot set up also
        // leaves out the cases after it.
        if (!c.refuse(files.directory(), whyNot)) GTEST_SKIP() << c.name << " cannot be made here: " << whyNot;
        const auto id = base::UUID::random();
        try {
            // Getting the address and opening the file are both inside the try, since either may
            // be the step the folder refuses.
            vantoril::capture::AudioFileWriter writer(files.makeRecordingURL(id));
            ADD_FAILURE() << "the file was made";
        } catch (...) {
            // The catch takes any type, and current_exception() hands it on whole, so the error
            // has to find the system's code in whatever was thrown.
            const RecordingsFolderError error(files.directory(), std::current_exception());
            EXPECT_EQ(error.refusal(), c.refusal) << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists(files.recordingURL(id)))
            << "no empty file is left for the next start to adopt as an interrupted recording";
        // The user frees the disk or the folder: recordings are made again.
        disk.reset();
        // Each case sets only one of the two and resetting an empty pointer does nothing, so both
        // are cleared each time. This must come before the next case, which puts its own obstacle
        // on the same folder.
        locked.reset();
        // The same id is used again, so the refused attempt must not have spoiled its address.
        EXPECT_NO_THROW(vantoril::capture::AudioFileWriter(files.makeRecordingURL(id)).finish());
    }
}

}  // namespace
