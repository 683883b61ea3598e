#pragma once
// Links planted in a model folder, for the rule that a link there may lead
// only to another place inside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/fs/file_error.h"

namespace tts_testing {

// Moves the folder at `folder / relative` (a subfolder, or a compiled
// model) into `elsewhere` (outside the folder) and links
// it back: `load` must fail with base::fs::FileError. Then moves it next to
// its old place inside the folder and links it back: `load` must succeed.
// The folder is left as it was. `load` should build whatever it loads
// afresh, so that nothing loaded before hides the link.
inline void expectLinksOnlyInside(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                  const std::filesystem::path& elsewhere, const std::function<void()>& load) {
    namespace fs = std::filesystem;
    SCOPED_TRACE(relative.string());
    const fs::path path = folder / relative;
    const fs::path outside = elsewhere / relative.filename();
    const fs::path kept = path.parent_path() / (relative.filename().string() + ".kept");
    ASSERT_TRUE(fs::is_directory(path));
    fs::create_directories(elsewhere);
    fs::rename(path, outside);
    fs::create_directory_symlink(outside, path);
    EXPECT_THROW(load(), base::fs::FileError);
    fs::remove(path);
    fs::rename(outside, kept);
    fs::create_directory_symlink(kept.filename(), path);
    EXPECT_NO_THROW(load());
    fs::remove(path);
    fs::rename(kept, path);
}

}  // namespace tts_testing
