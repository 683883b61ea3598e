/*
 * Shows one application rule as a form and hands back an edited copy when the user saves. The
 * constructor fills each control from model_ before connecting it, and from then on edits flow
 * from the controls into model_. Phrase corrections are checked again on each change, and the
 * result decides whether Save is enabled. save() asks model_ for the finished rule and passes it
 * to onSave only if there is one. openAppRuleEditorSheet() puts the form in a window-modal dialog
 * and uses the two callbacks to close it.
 */
#include "app/views/app_rule_editor_view.h"

#include <QDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/presenters/shell_theme.h"
#include "app/views/page_labels.h"
#include "app/views/shell_colors.h"
#include "core/models/raw_enum.h"

namespace vantoril::app {
namespace {

// A text box that grows from `minimum` to `maximum` lines.
void fitRuleEditorLines(QPlainTextEdit* edit, int minimum, int maximum) {
    const int line = edit->fontMetrics().lineSpacing();
    // The frame and the document margin both take space above and below the text, hence the
    // doubling. With a line spacing of 15, a frame width of 1 and a margin of 4, this is 10, so 2
    // to 6 lines give heights from 40 to 100.
    const int frame = 2 * (edit->frameWidth() + static_cast<int>(edit->document()->documentMargin()));
    edit->setMinimumHeight(minimum * line + frame);
    edit->setMaximumHeight(maximum * line + frame);
}

QLabel* ruleEditorCaption(const QString& text, QWidget* parent) {
    QLabel* label = pageLabel(parent, 11, QFont::Normal, true);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The language, timing and model handlers turn a row number back into a value by position, so each
// picker must be filled in the order of the list its handler indexes. All four pickers use
// activated, which fires only on a user's choice, so setting the initial selection writes nothing
// to model_.
AppRuleEditorView::AppRuleEditorView(AppRule rule, std::vector<CaptureModeProfile> profiles,
                                     std::vector<core::SpeechModelDescriptor> catalogue, QWidget* parent)
    : QWidget(parent),
      model_(std::move(rule), std::move(profiles)),
      timingChoices_(AppRuleEditorModel::timingChoices()),
      modelChoices_(AppRuleEditorModel::modelChoices(catalogue)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(18);

    auto* header = new QVBoxLayout;
    header->setSpacing(3);
    QLabel* name = pageLabel(this, 22, QFont::DemiBold);
    name->setText(pageText(model_.rule.applicationName));
    QLabel* identifier = pageLabel(this, 11, QFont::Normal, true);
    // Replaces the font pageLabel() set, keeping the 11 pixel size but in the system's fixed-width
    // face.
    identifier->setFont([&] {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(11);
        return font;
    }());
    identifier->setText(pageText(model_.rule.bundleIdentifier));
    header->addWidget(name);
    header->addWidget(identifier);
    stack->addLayout(header);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    mode_ = new QComboBox(this);
    for (const CaptureModeProfile& profile : model_.profiles())
        mode_->addItem(pageText(profile.name), pageText(profile.id));
    // An id no offered profile has shows no selection.
    mode_->setCurrentIndex(model_.selectedProfileIndex() ? static_cast<int>(*model_.selectedProfileIndex()) : -1);
    // The profile id travels as item data, so this handler does not depend on the order of the
    // profiles.
    connect(mode_, &QComboBox::activated, this,
            [this](int index) { model_.selectedModeID = mode_->itemData(index).toString().toStdString(); });
    form->addRow(QStringLiteral("Mode"), mode_);

    language_ = new QComboBox(this);
    for (core::SpeechLanguage language : core::allCases<core::SpeechLanguage>()) {
        language_->addItem(pageText(core::displayName(language)), pageText(core::toString(language)));
        if (language == model_.rule.language) language_->setCurrentIndex(language_->count() - 1);
    }
    // Rows were added in allCases() order, so the row number is also the index of the language.
    connect(language_, &QComboBox::activated, this, [this](int index) {
        model_.rule.language = core::allCases<core::SpeechLanguage>()[static_cast<std::size_t>(index)];
    });
    form->addRow(QStringLiteral("Language"), language_);

    timing_ = new QComboBox(this);
    for (const RuleEditorChoice& choice : timingChoices_) timing_->addItem(pageText(choice.title));
    // Row 0 stands for a rule without its own timing, which shifts the real timings down by one. A
    // timing with enum value 1 selects row 2, and choosing row 2 reads allCases()[1] back. This
    // holds only while the enum counts from 0 in the order of allCases() and timingChoices_.
    timing_->setCurrentIndex(model_.rule.timing ? static_cast<int>(*model_.rule.timing) + 1 : 0);
    connect(timing_, &QComboBox::activated, this, [this](int index) {
        if (index == 0) {
            model_.rule.timing.reset();
        } else {
            model_.rule.timing = core::allCases<core::TranscriptionTiming>()[static_cast<std::size_t>(index - 1)];
        }
    });
    form->addRow(QStringLiteral("Timing"), timing_);

    modelPicker_ = new QComboBox(this);
    // Stays -1 unless a row matches. With the ids "", "a" and "b", a rule for "b" gives 2, a rule
    // without a model gives 0 and a rule for "c" leaves -1.
    int modelIndex = -1;
    for (std::size_t i = 0; i < modelChoices_.size(); ++i) {
        modelPicker_->addItem(pageText(modelChoices_[i].title));
        const bool chosen =
            i == 0 ? !model_.rule.modelID : model_.rule.modelID && model_.rule.modelID->rawValue == modelChoices_[i].id;
        if (chosen) modelIndex = static_cast<int>(i);
    }
    // A model the picker does not offer shows no selection and is kept.
    modelPicker_->setCurrentIndex(modelIndex);
    connect(modelPicker_, &QComboBox::activated, this, [this](int index) {
        // An empty id means no model of its own. The first choice must carry it, because the loop
        // above selects row 0 for a rule without a model.
        const std::string& id = modelChoices_[static_cast<std::size_t>(index)].id;
        if (id.empty()) {
            model_.rule.modelID.reset();
        } else {
            model_.rule.modelID = core::SpeechModelID(id);
        }
    });
    form->addRow(QStringLiteral("Model"), modelPicker_);

    keywords_ = new QLineEdit(pageText(model_.keywordText), this);
    // The text is stored as typed; nothing is split at the commas here.
    connect(keywords_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.keywordText = text.toStdString(); });
    form->addRow(QStringLiteral("Keywords, comma separated"), keywords_);

    auto* corrections = new QWidget(this);
    auto* correctionRows = new QVBoxLayout(corrections);
    correctionRows->setContentsMargins(0, 0, 0, 0);
    correctionRows->setSpacing(5);
    aliases_ = new QPlainTextEdit(pageText(model_.aliasText), corrections);
    aliases_->setPlaceholderText(pageText(model_.aliasPlaceholder()));
    fitRuleEditorLines(aliases_, 2, 6);
    aliasError_ = ruleEditorCaption(QString(), corrections);
    setPageLabelColor(aliasError_, resolve(SystemColors::red, palette()));
    correctionRows->addWidget(aliases_);
    correctionRows->addWidget(ruleEditorCaption(pageText(AppRuleEditorModel::kAliasHelp), corrections));
    correctionRows->addWidget(ruleEditorCaption(pageText(AppRuleEditorModel::kAliasScope), corrections));
    correctionRows->addWidget(aliasError_);
    // Connected after the initial text is set, because the slot reaches save_, which does not
    // exist yet at this point.
    connect(aliases_, &QPlainTextEdit::textChanged, this, [this] { aliasesChanged(); });
    form->addRow(QStringLiteral("Phrase corrections"), corrections);

    prompt_ = new QPlainTextEdit(pageText(model_.rule.prompt), this);
    fitRuleEditorLines(prompt_, 3, 6);
    connect(prompt_, &QPlainTextEdit::textChanged, this,
            [this] { model_.rule.prompt = prompt_->toPlainText().toStdString(); });
    form->addRow(QStringLiteral("Prompt"), prompt_);

    includeSelected_ = new QCheckBox(QStringLiteral("Include selected text"), this);
    // Set before connecting, since toggled also fires for changes made in code.
    includeSelected_->setChecked(model_.rule.includeSelectedText);
    connect(includeSelected_, &QCheckBox::toggled, this, [this](bool on) { model_.rule.includeSelectedText = on; });
    form->addRow(includeSelected_);
    insert_ = new QCheckBox(QStringLiteral("Insert automatically"), this);
    insert_->setChecked(model_.rule.automaticallyInsert);
    connect(insert_, &QCheckBox::toggled, this, [this](bool on) { model_.rule.automaticallyInsert = on; });
    form->addRow(insert_);
    stack->addLayout(form);
    stack->addStretch(1);

    saveError_ = ruleEditorCaption(QString(), this);
    setPageLabelColor(saveError_, resolve(SystemColors::red, palette()));
    saveError_->hide();
    stack->addWidget(saveError_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    // Inside a dialog, Enter in the keywords field then presses Save, provided the button is
    // enabled.
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    stack->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (onCancel) onCancel();
    });
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    // Shows an error already present in the stored corrections and sets the first state of Save.
    // It has to come last, once aliasError_ and save_ both exist.
    aliasesChanged();
}

void AppRuleEditorView::aliasesChanged() {
    model_.aliasText = aliases_->toPlainText().toStdString();
    const auto error = model_.aliasError();
    aliasError_->setVisible(error.has_value());
    aliasError_->setText(error ? pageText(*error) : QString());
    updateSaveButton();
}

// The one place that enables or disables Save, so both conditions are weighed together whichever
// of them changed.
void AppRuleEditorView::updateSaveButton() { save_->setEnabled(!saving_ && model_.canSave()); }

void AppRuleEditorView::setSaving(bool saving) {
    saving_ = saving;
    updateSaveButton();
}

// An empty error hides the label and clears its text. saving_ is left alone, so Save becomes
// available again only through setSaving(false).
void AppRuleEditorView::setSaveError(const std::optional<std::string>& error) {
    saveError_->setVisible(error.has_value());
    saveError_->setText(error ? pageText(*error) : QString());
}

void AppRuleEditorView::save() {
    // Checked here as well as on the button, because save() is public and can be called without a
    // click.
    if (saving_) return;
    const auto finished = model_.finishedRule();
    // Phrase corrections that do not parse keep the sheet open.
    if (!finished) return;
    if (onSave) onSave(*finished);
}

QDialog* openAppRuleEditorSheet(QWidget* parent, const AppRule& rule, std::vector<CaptureModeProfile> profiles,
                                std::vector<core::SpeechModelDescriptor> catalogue,
                                std::function<void(const AppRule&)> save) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName(QStringLiteral("ruleEditorSheet"));
    // The dialog deletes itself once closed, so the returned pointer must not be used after that.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(QString::fromStdString(rule.applicationName));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedSize(AppRuleEditorModel::kWidth, AppRuleEditorModel::kHeight);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* editor = new AppRuleEditorView(rule, std::move(profiles), std::move(catalogue), sheet);
    layout->addWidget(editor);
    // The rule is handed over before the sheet closes, and the sheet closes whatever save does
    // with it. The raw sheet pointer stays valid because the editor holding this callback is a
    // child of the sheet.
    editor->onSave = [sheet, save = std::move(save)](const AppRule& finished) {
        if (save) save(finished);
        sheet->accept();
    };
    editor->onCancel = [sheet] { sheet->reject(); };
    // Returns at once without waiting for the user; the outcome arrives through the callbacks.
    sheet->open();
    return sheet;
}

}  // namespace vantoril::app
