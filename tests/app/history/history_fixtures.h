#pragma once
// Small history entries for the history tests.
#include <chrono>
#include <string>

#include "app/history/history_entry.h"

namespace history_test {

inline vantoril::app::HistoryEntry entry(int number, std::string text = "hello world") {
    vantoril::app::HistoryEntry e;
    std::string digits = std::to_string(number);
    e.id = *base::UUID::fromString("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
    e.createdAt = base::Date(std::chrono::seconds(1'700'000'000 + number));
    e.text = std::move(text);
    e.rawText = e.text;
    e.modelID = "local.parakeet-tdt-v3";
    e.languages = {vantoril::core::SpeechLanguage::english};
    e.audioDuration = 2;
    e.processingTime = 0.5;
    return e;
}

}  // namespace history_test
