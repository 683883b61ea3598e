#pragma once
// The Modes page: built-in and custom modes in a 272-pixel list beside the
// detail of the mode shown, with "New mode", and the mode editor and the
// delete confirmation as dialogs. Thin over ModesScreenPresenter.
#include <QPointer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include "app/presenters/modes_screen.h"
#include "app/presenters/shell_theme.h"

class QVBoxLayout;

namespace vantoril::app {

class FocusWheelComboBox;

// The editor of one mode: edits a copy; "Save mode" hands the copy to onSave.
class ModeEditorDialog : public QDialog {
public:
    ModeEditorDialog(CaptureModeProfile mode, QWidget* parent = nullptr);
    std::function<void(const CaptureModeProfile&)> onSave;

    const ModeEditorPresenter& presenter() const { return presenter_; }
    QLabel* titleLabel() const { return title_; }
    QLineEdit* nameField() const { return name_; }
    FocusWheelComboBox* styleBox() const { return style_; }
    FocusWheelComboBox* sourceBox() const { return source_; }
    QLabel* styleCaption() const { return styleCaption_; }
    QLabel* sourceCaption() const { return sourceCaption_; }
    QLabel* systemAudioNote() const { return note_; }
    QPlainTextEdit* instructionField() const { return instruction_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refresh();

    ModeEditorPresenter presenter_;
    QLabel* title_;
    QLineEdit* name_;
    FocusWheelComboBox* style_;
    FocusWheelComboBox* source_;
    QLabel* styleCaption_;
    QLabel* sourceCaption_;
    QLabel* note_;
    QPlainTextEdit* instruction_;
    QPushButton* save_;
    QPushButton* cancel_;
};

class ModesPage : public QWidget {
public:
    explicit ModesPage(ModesPageActions& actions, QWidget* parent = nullptr);
    ~ModesPage() override;

    void setAccent(const AccentStyle& accent);
    void reload();
    ModesScreenPresenter& presenter() { return presenter_; }
    QWidget* listColumn() const { return list_; }
    QWidget* detailColumn() const { return detail_; }
    QPushButton* newModeButton() const { return newMode_; }
    // The open editor or confirmation, if any.
    ModeEditorDialog* editor() const { return editor_; }
    QDialog* deleteConfirmation() const { return confirmation_; }
    // Finds a button of the list or the detail by its text.
    QPushButton* button(const QString& text) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleReload();
    void rebuildList();
    void rebuildDetail();
    void openEditor();
    void openDeleteConfirmation();

    ModesPageActions& actions_;
    ModesScreenPresenter presenter_;
    AccentStyle accent_ = AccentStyle::standard();
    QWidget* list_;
    QWidget* detail_;
    QPushButton* newMode_;
    // Both close themselves (deleted on close).
    QPointer<ModeEditorDialog> editor_;
    QPointer<QDialog> confirmation_;
    bool reloadScheduled_ = false;
};

}  // namespace vantoril::app
