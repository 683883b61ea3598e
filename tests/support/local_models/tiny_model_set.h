#pragma once
// The tiny Parakeet model set written as small ML programs and served by the
// loopback hub as the multilingual Parakeet repository, for tests and the
// desktop harness that install a model the way a user does. Its targets
// link the hub server and the TDT fixture's source.

#include <filesystem>
#include <functional>
#include <string>

#include "core/catalog/vantoril_models.h"
#include "ossavin/asr/tdt_fixture.h"
#include "ossavin/download/repo.h"
#include "support/hub_server/hub_server.h"

namespace test_support {

// The set's blank id; its words are 10 "▁hola" and 11 "▁mundo".
inline constexpr int kTinyModelBlank = 8192;

// What the set says for the speech it hears.
enum class TinyModelSpeech {
    silent,       // nothing
    fixedFrames,  // "hola" at encoder frame 2, "mundo" at frame 5
    anyFrame,     // on any frame "hola" after nothing and "mundo" after "hola",
                  // so the words do not depend on where speech starts
};

struct TinyModelSetOptions {
    TinyModelSpeech speech = TinyModelSpeech::fixedFrames;
    // Extra work inside the encoder (ossavin::testing::ModelSetFiles's
    // encoderWork); empty: the tiny encoder alone.
    std::function<std::string(mlrt::testing::WeightBlobWriter& weights)> encoderWork;
};

// Writes the tiny set into `served` and serves it from `hub`.
inline void serveTinyParakeetModels(HubServer& hub, const std::filesystem::path& served,
                                    const TinyModelSetOptions& set) {
    constexpr int frames = 188;
    ossavin::testing::TdtFixtureOptions options;
    options.tokenIds = {10, 11, kTinyModelBlank};
    options.blankId = kTinyModelBlank;
    options.encoderHidden = 1024;
    ossavin::testing::ScriptedEncoder speech(options, frames);
    switch (set.speech) {
        case TinyModelSpeech::silent: break;
        case TinyModelSpeech::fixedFrames: speech.set(2, kTinyModelBlank, 10, 2).set(5, 10, 11, 1); break;
        case TinyModelSpeech::anyFrame:
            for (int frame = 0; frame < frames; ++frame)
                speech.set(frame, kTinyModelBlank, 10, 1).set(frame, 10, 11, 1);
            break;
    }
    ossavin::testing::ModelSetFiles files;
    files.encoderWork = set.encoderWork;
    ossavin::testing::writeModelSet(served, options, speech, {{10, "\u2581hola"}, {11, "\u2581mundo"}}, files);
    hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetV3),
                       vantoril::core::VantorilModels::parakeetV3CoreMLRevision, "", served.string());
}

// When it speaks, whatever the set hears decodes to "hola mundo"; otherwise
// to nothing.
inline void serveTinyParakeetModels(HubServer& hub, const std::filesystem::path& served, bool speaks = true) {
    TinyModelSetOptions set;
    set.speech = speaks ? TinyModelSpeech::fixedFrames : TinyModelSpeech::silent;
    serveTinyParakeetModels(hub, served, set);
}

}  // namespace test_support
