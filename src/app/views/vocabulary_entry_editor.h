#pragma once
// The sheet in which a vocabulary word is added or edited: its written
// form, heard-as chips, scope and the one message line, over
// VocabularyEntryEditorPresenter. Save hands the entry to the save action
// and closes the sheet only when that succeeded.
#include <QDialog>
#include <memory>

#include "app/presenters/vocabulary_entry_editor.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace vantoril::app {

class VocabularyEntryEditor : public QDialog {
public:
    static constexpr int kWidth = 560;
    static constexpr int kHeight = 620;

    VocabularyEntryEditor(std::unique_ptr<VocabularyEntryEditorPresenter> presenter, QWidget* parent = nullptr);
    ~VocabularyEntryEditor() override;

    const VocabularyEntryEditorPresenter& presenter() const { return *presenter_; }
    QLineEdit* termField() const { return term_; }
    QLineEdit* formField() const { return newForm_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* everywhereButton() const { return everywhere_; }
    QPushButton* onlyInButton() const { return onlyIn_; }
    QLabel* messageLabel() const { return message_; }
    QWidget* chips() const { return chips_; }
    QWidget* appToggles() const { return apps_; }

private:
    void refresh();
    void rebuildChips();
    void rebuildApps();

    std::unique_ptr<VocabularyEntryEditorPresenter> presenter_;
    QLineEdit* term_;
    QWidget* chips_;
    QLineEdit* newForm_;
    QPushButton* everywhere_;
    QPushButton* onlyIn_;
    QWidget* apps_;
    QVBoxLayout* appsLayout_;
    QLabel* message_;
    QPushButton* cancel_;
    QPushButton* save_;
};

}  // namespace vantoril::app
