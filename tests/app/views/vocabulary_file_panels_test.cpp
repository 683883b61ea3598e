#include "app/views/vocabulary_file_panels.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <fstream>

#include "support/common/temp_dir.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;
namespace fs = std::filesystem;

// Answers the panel that opens next: picks the file name (none: cancels)
// once the panel is up, polling for it within a bounded wait.
void answerNextPanel(std::optional<QString> fileName, QString* proposed = nullptr) {
    auto* tries = new int(0);
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, tries, fileName, proposed] {
        auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!panel && ++*tries < 500) return;
        timer->stop();
        timer->deleteLater();
        delete tries;
        if (!panel) return;
        if (proposed) *proposed = panel->selectedFiles().value(0);
        if (!fileName) {
            panel->reject();
            return;
        }
        // Typed into the name field, as a user would: selectFile() leaves
        // the field alone once it has the focus.
        auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(field, nullptr);
        field->setText(*fileName);
        QMetaObject::invokeMethod(panel, "accept");
    });
    timer->start(10);
}

TEST(VocabularyFilePanels, ImportAndExportPanelsReturnTheChosenFileOrNothing) {
    vantoril::testing::testApplication();
    test_support::TempDir dir;
    const fs::path words = dir.path() / "words.csv";
    std::ofstream(words) << "akme,Acme\n";

    answerNextPanel(QString::fromStdString(words.string()));
    EXPECT_EQ(chooseVocabularyImportFile(nullptr), words);
    answerNextPanel(std::nullopt);
    EXPECT_EQ(chooseVocabularyImportFile(nullptr), std::nullopt);

    QString proposed;
    answerNextPanel(QString::fromStdString((dir.path() / "mine").string()), &proposed);
    auto chosen = chooseVocabularyExportFile(nullptr, VocabularyFileFormat::json);
    EXPECT_TRUE(proposed.endsWith("Vantoril vocabulary.json")) << proposed.toStdString();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->filename(), "mine.json");  // the suffix of the format is added
    answerNextPanel(std::nullopt);
    EXPECT_EQ(chooseVocabularyExportFile(nullptr, VocabularyFileFormat::csv), std::nullopt);
}

}  // namespace
