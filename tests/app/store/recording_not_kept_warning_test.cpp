// The warning of a capture that goes on without its recording file: what
// the system said, what was lost, and the remedy, for every kind of loss.

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "app/store/data_file_warnings.h"

namespace {

using vantoril::app::LostRecording;
using vantoril::capture::RecordingsFolderError;

TEST(RecordingNotKeptWarning, SaysWhatWasLostWithTheCauseAndItsRemedy) {
    const std::filesystem::path folder = "/home/ana/.local/share/Vantoril/Recordings";
    // The cause travels inside the error as an exception pointer. ENOSPC in the generic category
    // is the standard code for a full disk, and both the phrase about the disk and the remedy of
    // freeing space are expected from it.
    const RecordingsFolderError full(folder,
                                     std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())));
    // Shared start of the three texts: the folder and the cause do not depend on what was lost,
    // only the rest of the sentence does.
    const std::string problem =
        "Vantoril cannot write to the Recordings folder " + folder.string() + ": no space is left on its disk";
    const std::pair<LostRecording, std::string> cases[] = {
        {LostRecording::dictationRecording,
         problem + ", so the recording of this dictation was not kept; free some space on that disk to keep "
                   "recordings again"},
        {LostRecording::meetingRecording,
         problem + ", so the recording of this meeting was not kept; free some space on that disk to keep "
                   "recordings again"},
        {LostRecording::recoveryFile,
         problem + ", so this dictation was not written to the file that lets an interrupted dictation be "
                   "recovered; free some space on that disk so that interrupted dictations can be recovered "
                   "again"},
    };
    // Whole strings are compared, so a change of wording has to be made here too.
    for (const auto& [lost, told] : cases) EXPECT_EQ(vantoril::app::recordingNotKeptWarning(full, lost), told);
}

}  // namespace
