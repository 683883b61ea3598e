#pragma once
// Helpers for the speech package tests: a private temporary folder, running
// the fixture tools (sox, espeak-ng) and reading their raw output, and
// capturing what the code writes to standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/common/temp_dir.h"

namespace ossavin::testing {

// The common private temporary folder of the tests.
using TempDir = test_support::TempDir;

inline std::string quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs a shell command; true when it exits with status 0.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::vector<float> readRawFloats(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    std::vector<float> out(size / sizeof(float));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    return out;
}

// Words spoken by espeak-ng at 16 kHz mono, each followed by `gapSeconds`
// of digital silence and preceded (once) by `leadSeconds` of it. Empty when
// espeak-ng or sox is missing. The fixtures declare it again with the gaps
// their scripted models need.
inline std::vector<float> spokenWords(const std::vector<std::string>& words, double gapSeconds, double leadSeconds) {
    TempDir dir;
    std::vector<float> out(static_cast<std::size_t>(leadSeconds * 16000), 0.0f);
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto wav = dir.path() / ("w" + std::to_string(i) + ".wav");
        auto raw = dir.path() / ("w" + std::to_string(i) + ".raw");
        if (!run("espeak-ng -w " + quote(wav) + " '" + words[i] + "'") ||
            !run("sox " + quote(wav) + " -r 16000 -c 1 -e floating-point -b 32 -t raw " + quote(raw)))
            return {};
        auto samples = readRawFloats(raw);
        out.insert(out.end(), samples.begin(), samples.end());
        out.insert(out.end(), static_cast<std::size_t>(gapSeconds * 16000), 0.0f);
    }
    return out;
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Redirects file descriptor `fd` into a temporary file while alive.
class CaptureFd {
public:
    explicit CaptureFd(int fd) : fd_(fd) {
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        file_ = dir_ / "captured";
        const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, fd_);
        ::close(out);
    }
    ~CaptureFd() { restore(); }
    std::string text() {
        std::fflush(nullptr);
        std::ifstream in(file_);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int fd_;
    int saved_ = -1;
    // Outside $TMPDIR, so tests can watch the temporary folder.
    TempDir dir_{P_tmpdir};
    std::filesystem::path file_;
};

}  // namespace ossavin::testing
