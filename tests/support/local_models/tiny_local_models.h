#pragma once
// The tiny Parakeet model set for tests that install a model the way a user
// does: written as small ML programs, served by the loopback hub as the
// multilingual Parakeet repository, and downloaded by the real on-device
// engine into a private models folder. Its targets link the hub server, the
// TDT fixture's source and, for the coordinator, app_transcription and
// local_engine_engine.

#include <filesystem>
#include <memory>

#include "app/transcription/local_speech_engine.h"
#include "app/transcription/transcription_coordinator.h"
#include "core/catalog/vantoril_models.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/asr/tdt_fixture.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/repo.h"
#include "support/hub_server/hub_server.h"

namespace test_support {

// The set's blank id; its words are 10 "▁hola" and 11 "▁mundo".
inline constexpr int kTinyModelBlank = 8192;

// Writes the tiny set into `served` and serves it from `hub`. When it
// speaks, whatever it hears decodes to "hola mundo"; otherwise to nothing.
inline void serveTinyParakeetModels(HubServer& hub, const std::filesystem::path& served, bool speaks = true) {
    ossavin::testing::TdtFixtureOptions options;
    options.tokenIds = {10, 11, kTinyModelBlank};
    options.blankId = kTinyModelBlank;
    options.encoderHidden = 1024;
    ossavin::testing::ScriptedEncoder speech(options, 188);
    if (speaks) speech.set(2, kTinyModelBlank, 10, 2).set(5, 10, 11, 1);
    ossavin::testing::writeModelSet(served, options, speech, {{10, "\u2581hola"}, {11, "\u2581mundo"}});
    hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetV3),
                       vantoril::core::VantorilModels::parakeetV3CoreMLRevision, "", served.string());
}

// A coordinator whose on-device engine downloads from `hub` into
// `root`/Models, with its downloads, scratch files and cloud checkpoints in
// `root` too.
inline std::unique_ptr<vantoril::app::TranscriptionCoordinator> makeTinyModelCoordinator(
    const HubServer& hub, const std::filesystem::path& root) {
    ossavin::DownloadContext context;
    context.baseURL = hub.baseUrl();
    context.modelsRoot = root / "Models";
    context.temporaryDirectory = root / "downloads";
    context.sleeper = [](double) {};
    std::filesystem::create_directories(root / "tmp");
    vantoril::local::OssavinSpeechEngineOptions engineOptions;
    engineOptions.temporaryRoot = root / "tmp";
    vantoril::app::TranscriptionCoordinatorOptions coordinatorOptions;
    coordinatorOptions.local = std::make_shared<vantoril::app::OssavinLocalEngine>(
        std::make_shared<vantoril::local::OssavinSpeechEngine>(context, engineOptions));
    coordinatorOptions.cloudCheckpointRoot = root / "checkpoints";
    return std::make_unique<vantoril::app::TranscriptionCoordinator>(std::move(coordinatorOptions));
}

}  // namespace test_support
