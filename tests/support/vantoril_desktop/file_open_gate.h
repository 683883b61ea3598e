#pragma once
// Holds back other processes' opening of some files until the test lets go,
// through a kernel write lease on each (fcntl F_SETLEASE): an open() of a
// leased file by another process waits in the kernel until the lease is
// given up. The program that opens the files needs nothing of its own for
// it. The kernel ends a lease it was asked to break after the system's lease
// break time (/proc/sys/fs/lease-break-time, 45 s by default), so a test lets
// go well within it.

#include <chrono>
#include <filesystem>
#include <vector>

namespace vantoril::e2e {

class FileOpenGate {
public:
    // Leases every file. Throws std::runtime_error naming a file that cannot
    // be leased: a lease needs the file's owner, a file system that has
    // leases and no one else holding the file open.
    explicit FileOpenGate(const std::vector<std::filesystem::path>& files);
    ~FileOpenGate();  // lets go
    FileOpenGate(const FileOpenGate&) = delete;
    FileOpenGate& operator=(const FileOpenGate&) = delete;

    // Whether another process has tried to open one of the files since the
    // gate closed: its open() waits at the gate (or went through, once the
    // break time ran out).
    bool reached() const;
    // Lets every waiting and later open() through.
    void letGo();

    // The longest the kernel holds an open() back: the system's lease break time.
    static std::chrono::seconds breakTime();

private:
    std::vector<int> leases_;
};

}  // namespace vantoril::e2e
