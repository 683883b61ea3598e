#include "capture/recording/recordings_folder_error.h"

namespace vantoril::capture {

RecordingsFolderError::RecordingsFolderError(const std::filesystem::path& folder, std::exception_ptr cause)
    : base::Error("VantorilCapture.RecordingsFolderError", "notWritable", 0,
                  "Vantoril cannot write to the Recordings folder " + folder.string() +
                      "; make the folder writable and try again",
                  std::move(cause)),
      folder_(folder) {}

}  // namespace vantoril::capture
