#pragma once
// A tiny SenseVoice model set written as real ML programs with the family's
// tensor names and shapes. The preprocessor is the 960-sample frame model
// of the Paraformer fixture. The encoder (which accepts only the five
// bucket lengths) writes four tags in its query positions: "<|zh|>" for
// language 0 or "<|en|>" otherwise, "<|NEUTRAL|>", "<|Speech|>", and
// "<|withitn|>" for text normalisation 15 or "<|woitn|>" otherwise; then,
// per frame, the blank for a silent frame and the word of its level bucket
// for a voiced one: "▁cat", "▁dog", "▁sun", "▁sea".

#include <filesystem>
#include <span>
#include <string>

#include "ossavin/asr/sensevoice/sensevoice_config.h"

namespace ossavin::testing {

struct SenseVoiceFixtureOptions {
    SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16;
    bool nanLogits = false;
    std::string logitsName = "ctc_logits";
};

void writeSenseVoiceModelSet(const std::filesystem::path& folder, const SenseVoiceFixtureOptions& options = {});

// The words the tiny encoder gives for the audio (after the CTC collapse).
std::string senseVoiceReferenceText(std::span<const float> audio);

}  // namespace ossavin::testing
