#pragma once
// Whether a thread of this process stands blocked on a lock that lives inside
// an object: asleep in the futex call on a word within the object's bytes, as
// /proc/self/task/<tid>/syscall tells (the call's number, then its first
// argument, the word's address; "running" while the thread runs). A mutex
// sleeps on its own word, so a test sees a thread wait for a private mutex of
// the code under test without a hook there and without guessing a time.
//
//   worker: waiter = test_support::threadID(); object.callThatLocks();
//   test:   pollUntil([&] { return waitsOnLockWithin(waiter, &object, sizeof object); })

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace test_support {

// The calling thread's id, as /proc/self/task names it.
inline pid_t threadID() { return ::gettid(); }

inline bool waitsOnLockWithin(pid_t thread, const void* object, std::size_t size) {
    if (thread <= 0) return false;
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    std::string address;
    if (!(file >> number >> address)) return false;
    bool futex = number == SYS_futex;
#ifdef SYS_futex_time64
    futex = futex || number == SYS_futex_time64;
#endif
    if (!futex) return false;
    std::uintptr_t word = 0;
    try {
        word = static_cast<std::uintptr_t>(std::stoull(address, nullptr, 16));
    } catch (...) {
        return false;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(object);
    return word >= begin && word < begin + size;
}

}  // namespace test_support
