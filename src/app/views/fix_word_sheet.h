/*
 * Declares a fixed-size dialog that owns its presenter and hands it out read-only, so through this
 * class it changes only by way of the sheet's widgets. The accessors return the live widgets,
 * which belong to the dialog and go away with it.
 */
#pragma once
// The fix-a-word sheet over FixWordPresenter: the transcript's words as
// chips, the heard-as and written forms, the scope and "Add to Vocabulary".
#include <QDialog>
#include <memory>

#include "app/presenters/fix_word.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace vantoril::app {

class FixWordSheet : public QDialog {
public:
    static constexpr int kWidth = 600;
    static constexpr int kHeight = 560;

    FixWordSheet(std::unique_ptr<FixWordPresenter> presenter, QWidget* parent = nullptr);
    ~FixWordSheet() override;

    const FixWordPresenter& presenter() const { return *presenter_; }
    // The vector is a copy, but its pointers are the sheet's own chips; it is empty when the
    // transcript has no words.
    std::vector<QToolButton*> chips() const { return chips_; }
    QLineEdit* heardAsField() const { return heardAs_; }
    QLineEdit* termField() const { return term_; }
    QComboBox* scopePicker() const { return scope_; }
    QLabel* transcriptCaption() const { return caption_; }
    QLabel* noAppLabel() const { return noApp_; }
    QLabel* messageLabel() const { return message_; }
    QPushButton* addButton() const { return add_; }

private:
    void refresh();

    std::unique_ptr<FixWordPresenter> presenter_;
    std::vector<QToolButton*> chips_;
    // Stays null when the transcript has no words, so callers of transcriptCaption must allow for
    // that.
    QLabel* caption_ = nullptr;
    QLineEdit* heardAs_;
    QLineEdit* term_;
    QComboBox* scope_;
    QLabel* noApp_;
    QLabel* message_;
    QPushButton* add_;
};

}  // namespace vantoril::app
