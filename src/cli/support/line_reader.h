#pragma once
// Lines of standard input for the tool's questions to a person, each read
// with a bounded length and a bounded wait, so a stream without line ends
// cannot fill memory and a forgotten session cannot hang for ever. The wait
// also ends when the calling task is cancelled.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vantoril::cli {

class LineReader {
public:
    static constexpr std::size_t kDefaultMaximumLineBytes = 4096;
    static constexpr std::chrono::minutes kDefaultMaximumWait{30};

    // fd: where lines come from (0 for standard input); not closed here.
    explicit LineReader(int fd, std::size_t maximumLineBytes = kDefaultMaximumLineBytes,
                        std::chrono::milliseconds maximumWait = kDefaultMaximumWait);

    // The next line without its line feed; none at the end of the input (a
    // last line without a line feed is still returned). Throws
    // CLIError::usage for a line over the limit or a wait over the limit,
    // and CancellationError when the task is cancelled while it waits.
    std::optional<std::string> readLine();

private:
    // Reads what is available into buffer_; false at the end of the input.
    bool fill();

    int fd_;
    std::size_t maximumLineBytes_;
    std::chrono::milliseconds maximumWait_;
    std::string buffer_;
    bool ended_ = false;
};

}  // namespace vantoril::cli
