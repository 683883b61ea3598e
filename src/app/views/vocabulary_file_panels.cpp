/*
 * Runs a modal file dialog and turns the outcome into a path, or into nothing when the user
 * cancels or no file is selected. Reading or writing the file is left to the caller.
 */
#include "app/views/vocabulary_file_panels.h"

#include <QDir>
#include <QFileDialog>

namespace vantoril::app {

std::optional<std::filesystem::path> chooseVocabularyImportFile(QWidget* parent) {
    // The second argument is the window title, so the accepted formats are told there.
    QFileDialog panel(parent, QStringLiteral("Choose a Superwhisper CSV (word,replacement) or a Vantoril vocabulary "
                                             "JSON file."));
    panel.setObjectName(QStringLiteral("vocabularyImportPanel"));
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setNameFilters({QStringLiteral("Vocabulary files (*.csv *.json)")});
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(panel.selectedFiles().front().toStdString());
}

std::optional<std::filesystem::path> chooseVocabularyExportFile(QWidget* parent, VocabularyFileFormat format) {
    const bool json = format == VocabularyFileFormat::json;
    QFileDialog panel(parent);
    panel.setObjectName(QStringLiteral("vocabularyExportPanel"));
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setNameFilters({json ? QStringLiteral("JSON (*.json)") : QStringLiteral("Comma-separated text (*.csv)")});
    // Completes a name typed without an extension: words becomes words.json or words.csv.
    panel.setDefaultSuffix(json ? QStringLiteral("json") : QStringLiteral("csv"));
    // Proposes a name, which the user may change.
    panel.selectFile(json ? QStringLiteral("Vantoril vocabulary.json") : QStringLiteral("Vantoril vocabulary.csv"));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(panel.selectedFiles().front().toStdString());
}

}  // namespace vantoril::app
