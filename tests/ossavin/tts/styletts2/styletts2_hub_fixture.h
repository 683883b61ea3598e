#pragma once
// A loopback model hub serving the scripted StyleTTS2 stage programs under
// the repository's "iteration_3/compiled" folder, the echo G2P model and its
// vocabulary, and the small lexicon; and a location whose base folder, home
// folder and hub are all private to the test.

#include <filesystem>
#include <string>

#include "ossavin/tts/styletts2/styletts2_resource_downloader.h"
#include "styletts2_stage_programs.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace ossavin::testing {

inline constexpr const char* kStyleTTS2Repo = "Corvenel/StyleTTS-2-coreml";
inline constexpr const char* kKokoroRepo = "Corvenel/kokoro-82m-coreml";

struct StyleTTS2HubFixture {
    test_support::TempDir dir;
    test_support::HubServer hub;

    explicit StyleTTS2HubFixture(const StyleTTS2StageScript& script = {});

    // Base folder dir/models, HOME dir/home (so the default root is
    // dir/home/.cache/ossavin/Models), the loopback hub.
    TtsModelLocation location() const;
    std::filesystem::path base() const { return dir.path() / "models"; }
    std::filesystem::path home() const { return dir.path() / "home"; }
    std::size_t requestsUnder(const std::string& repo) const;
    std::size_t fileRequests(const std::string& repo, const std::string& path) const;
};

// Adds coremldata.bin to every compiled folder directly in `folder`.
void markCompiled(const std::filesystem::path& folder);

}  // namespace ossavin::testing
