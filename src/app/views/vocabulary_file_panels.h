#pragma once
// The open and save panels of vocabulary import and export; none when the
// user cancels.
#include <filesystem>
#include <optional>

#include "app/vocabulary/vocabulary_interchange.h"

class QWidget;

namespace vantoril::app {

std::optional<std::filesystem::path> chooseVocabularyImportFile(QWidget* parent);
std::optional<std::filesystem::path> chooseVocabularyExportFile(QWidget* parent, VocabularyFileFormat format);

}  // namespace vantoril::app
