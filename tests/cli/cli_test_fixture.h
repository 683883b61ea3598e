#pragma once
// A private home, data folder and temporary folder for each test, and the
// environment that points the tool at them (nothing of the test runner's own
// environment leaks in).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_process.h"
#include "support/common/temp_dir.h"

namespace vantoril::cli::testing {

class CliTest : public ::testing::Test {
protected:
    test_support::TempDir dir;

    CliTest() {
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "data");
        std::filesystem::create_directories(dir / "tmp");
    }

    std::map<std::string, std::string> environment() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", (dir / "home").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"TMPDIR", (dir / "tmp").string()},
                // Never the public hub: a loopback port nothing listens on.
                {"REGISTRY_URL", "http://127.0.0.1:9"}};
    }

    CliResult run(const std::vector<std::string>& arguments) const { return runCli(arguments, {environment()}); }
    CliResult run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra) const {
        auto env = environment();
        for (const auto& [name, value] : extra) env[name] = value;
        return runCli(arguments, {env});
    }

    std::filesystem::path writeText(const std::string& name, const std::string& text) const {
        const auto file = dir / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

}  // namespace vantoril::cli::testing
