/*
 * Ties a folder to the lifetime of one object, with a name made from the process id and the
 * running test's name.
 */
#pragma once
// A fresh folder per test, removed afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

struct TempDir {
    TempDir() {
        // Must be constructed inside a running test: current_test_info() is null otherwise.
        path =
            std::filesystem::temp_directory_path() / ("vantoril-rec-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same name left.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};
