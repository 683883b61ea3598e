#pragma once
// The application-rule editor: a form over AppRuleEditorModel with the
// mode, language, timing and model pickers, keywords, phrase corrections,
// prompt and the two switches. It stores nothing: Save hands the finished
// rule to onSave, Cancel calls onCancel. The caller frames it at 600 by 640.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/presenters/app_rule_editor.h"

class QDialog;

namespace vantoril::app {

class AppRuleEditorView : public QWidget {
public:
    AppRuleEditorView(AppRule rule, std::vector<CaptureModeProfile> profiles,
                      std::vector<core::SpeechModelDescriptor> catalogue, QWidget* parent = nullptr);

    std::function<void(const AppRule&)> onSave;
    std::function<void()> onCancel;

    // A save under way disables Save; a failed one shows its text.
    void setSaving(bool saving);
    void setSaveError(const std::optional<std::string>& error);

    const AppRuleEditorModel& model() const { return model_; }
    QComboBox* modePicker() const { return mode_; }
    QComboBox* languagePicker() const { return language_; }
    QComboBox* timingPicker() const { return timing_; }
    QComboBox* modelPicker() const { return modelPicker_; }
    QLineEdit* keywords() const { return keywords_; }
    QPlainTextEdit* aliases() const { return aliases_; }
    QLabel* aliasError() const { return aliasError_; }
    QPlainTextEdit* prompt() const { return prompt_; }
    QCheckBox* includeSelectedText() const { return includeSelected_; }
    QCheckBox* insertAutomatically() const { return insert_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* saveError() const { return saveError_; }

    void save();

private:
    void aliasesChanged();
    void updateSaveButton();

    AppRuleEditorModel model_;
    std::vector<RuleEditorChoice> timingChoices_;
    std::vector<RuleEditorChoice> modelChoices_;
    QComboBox* mode_;
    QComboBox* language_;
    QComboBox* timing_;
    QComboBox* modelPicker_;
    QLineEdit* keywords_;
    QPlainTextEdit* aliases_;
    QLabel* aliasError_;
    QPlainTextEdit* prompt_;
    QCheckBox* includeSelected_;
    QCheckBox* insert_;
    QLabel* saveError_;
    QPushButton* cancel_;
    QPushButton* save_;
    bool saving_ = false;
};

// Opens the editor on a copy of rule as a window-modal sheet over parent, of
// which it is a child (it goes when parent goes). Save hands the finished
// rule to save and closes the sheet at once; Cancel, Escape and the window's
// close button close it with nothing saved.
QDialog* openAppRuleEditorSheet(QWidget* parent, const AppRule& rule, std::vector<CaptureModeProfile> profiles,
                                std::vector<core::SpeechModelDescriptor> catalogue,
                                std::function<void(const AppRule&)> save);

}  // namespace vantoril::app
