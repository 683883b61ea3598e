#pragma once
// Small history entries, and a history store whose saves can be made to
// fail, for the history tests.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "app/history/history_entry.h"
#include "app/history/history_store.h"
#include "base/fs/file_error.h"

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

// The real store, whose list writes can be made to fail as a full disk
// fails them while the note of a cleared history still lands beside them.
// A folder in the file's place does not fail them (the write keeps it
// aside), and damage to the folders does not stop root.
class BreakableStore : public vantoril::app::HistoryStore {
public:
    using HistoryStore::HistoryStore;
    void write(const std::vector<vantoril::app::HistoryEntry>& entries) override {
        if (failWrites) throw base::fs::FileError::writing(fileURL(), ENOSPC);
        HistoryStore::write(entries);
    }
    std::atomic<bool> failWrites = false;
};

}  // namespace history_test
