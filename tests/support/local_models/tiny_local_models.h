#pragma once
// The tiny Parakeet model set (support/local_models/tiny_model_set.h)
// downloaded by the real on-device engine into a private models folder, for
// tests that install a model the way a user does. Its targets link the hub
// server, the TDT fixture's source, app_transcription and
// local_engine_engine.

#include <filesystem>
#include <memory>

#include "app/transcription/local_speech_engine.h"
#include "app/transcription/transcription_coordinator.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/download/download_context.h"
#include "support/hub_server/hub_server.h"
#include "support/local_models/tiny_model_set.h"

namespace test_support {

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
