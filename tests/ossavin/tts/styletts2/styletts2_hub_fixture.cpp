#include "styletts2_hub_fixture.h"

#include <fstream>

#include "../g2p_fixture.h"

namespace ossavin::testing {

namespace fs = std::filesystem;

// Gives each bundle directly inside the folder the file without which the downloaders take it for
// incomplete.
void markCompiled(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".mlmodelc") std::ofstream(entry.path() / "coremldata.bin") << "compiled";
    }
}

StyleTTS2HubFixture::StyleTTS2HubFixture(const StyleTTS2StageScript& script) {
    const fs::path stages = dir.path() / "served" / "styletts2";
    writeStyleTTS2Stages(stages, script);
    hub.addLocalFolder(kStyleTTS2Repo, "main", "iteration_3/compiled", stages.string());
    hub.addFile(kStyleTTS2Repo, "main", "README.md", test_support::bytesFile("not needed"));
    const fs::path kokoro = dir.path() / "served" / "kokoro";
    writeG2PFolder(kokoro);
    markCompiled(kokoro);
    hub.addLocalFolder(kKokoroRepo, "main", "", kokoro.string());
    hub.addFile(kKokoroRepo, "main", "us_lexicon_cache.json", test_support::bytesFile(styleTTS2LexiconJson()));
    fs::create_directories(home());
}

TtsModelLocation StyleTTS2HubFixture::location() const {
    TtsModelLocation location;
    location.directory = base();
    location.context.baseURL = hub.baseUrl();
    location.context.modelsRoot = dir.path() / "root";
    location.context.temporaryDirectory = dir.path() / "tmp";
    location.environment = base::fs::Environment::fromMap({{"HOME", home().string()}});
    return location;
}

std::size_t StyleTTS2HubFixture::requestsUnder(const std::string& repo) const {
    std::size_t n = 0;
    for (const auto& r : hub.requests())
        if (r.path.find(repo + "/resolve/") != std::string::npos) ++n;
    return n;
}

std::size_t StyleTTS2HubFixture::fileRequests(const std::string& repo, const std::string& path) const {
    return hub.requestsFor(test_support::HubServer::resolvePath(repo, "main", path)).size();
}

}  // namespace ossavin::testing
