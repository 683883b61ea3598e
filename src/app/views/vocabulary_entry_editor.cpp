/*
 * Builds the form once and then keeps it in step with a presenter that holds the draft and decides
 * whether it can be saved. An edit goes to the presenter first, then refresh() reads back the
 * scope, the message and whether saving is allowed. The chips and app check boxes vary in number,
 * so rebuildChips and rebuildApps throw them away and make them again from the presenter. A
 * successful save accepts the dialog; a failed one leaves it open.
 */
#include "app/views/vocabulary_entry_editor.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/presenters/shell_theme.h"
#include "app/views/flow_layout.h"
#include "app/views/shell_colors.h"
#include "app/views/qt_text.h"

namespace vantoril::app {

namespace {

QLabel* editorCaption(std::string_view text, QWidget* parent) {
    auto* label = new QLabel(toQString(text), parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

VocabularyEntryEditor::VocabularyEntryEditor(std::unique_ptr<VocabularyEntryEditorPresenter> presenter, QWidget* parent)
    : QDialog(parent), presenter_(std::move(presenter)) {
    setObjectName(QStringLiteral("vocabularyEntryEditor"));
    setFixedSize(kWidth, kHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(18);

    auto* title = new QLabel(toQString(presenter_->title()), this);
    title->setObjectName(QStringLiteral("title"));
    QFont titleFont = font();
    titleFont.setPointSizeF(22);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    setWindowTitle(title->text());
    auto* header = new QVBoxLayout;
    header->setSpacing(3);
    header->addWidget(title);
    header->addWidget(editorCaption(VocabularyEntryEditorPresenter::kSubtitle, this));
    outer->addLayout(header);

    auto* form = new QFormLayout;
    term_ = new QLineEdit(QString::fromStdString(presenter_->draft().term), this);
    term_->setObjectName(QStringLiteral("term"));
    term_->setPlaceholderText(QStringLiteral("Vantoril"));
    form->addRow(QStringLiteral("Write it as"), term_);

    auto* heard = new QWidget(this);
    auto* heardLayout = new QVBoxLayout(heard);
    heardLayout->setContentsMargins(0, 0, 0, 0);
    heardLayout->setSpacing(8);
    chips_ = new QWidget(heard);
    chips_->setObjectName(QStringLiteral("chips"));
    // Becomes the layout of chips_, where rebuildChips finds it through layout().
    new FlowLayout(chips_, 6, 6);
    heardLayout->addWidget(chips_);
    newForm_ = new QLineEdit(heard);
    newForm_->setObjectName(QStringLiteral("newForm"));
    newForm_->setPlaceholderText(toQString(VocabularyEntryEditorPresenter::kFormPlaceholder));
    newForm_->setAccessibleName(QStringLiteral("Heard as"));
    heardLayout->addWidget(newForm_);
    heardLayout->addWidget(editorCaption(VocabularyEntryEditorPresenter::kFormHint, heard));
    form->addRow(QStringLiteral("Heard as"), heard);
    outer->addLayout(form);

    auto* scopeHeader = new QLabel(QStringLiteral("Scope"), this);
    scopeHeader->setFont(toQFont(AppFont::sectionHeader, font()));
    outer->addWidget(scopeHeader);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    everywhere_ = new QPushButton(QStringLiteral("Everywhere"), this);
    onlyIn_ = new QPushButton(QStringLiteral("Only in\u2026"), this);
    // A button group is exclusive by default, so checking one segment unchecks the other.
    auto* group = new QButtonGroup(this);
    for (auto* button : {everywhere_, onlyIn_}) {
        button->setCheckable(true);
        group->addButton(button);
        segments->addWidget(button);
    }
    segments->addStretch(1);
    outer->addLayout(segments);
    apps_ = new QWidget(this);
    apps_->setObjectName(QStringLiteral("apps"));
    appsLayout_ = new QVBoxLayout(apps_);
    appsLayout_->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(apps_);

    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("message"));
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("color: #d70015;"));
    outer->addWidget(message_);
    outer->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    // Return in the heard-as field adds a form. Push buttons in a dialog are auto-default unless
    // told otherwise, and Return could then press Save or Cancel as well.
    save_->setDefault(false);
    save_->setAutoDefault(false);
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    outer->addLayout(buttons);

    // textEdited reports typing but not setText or clear, so changes made by code do not come back
    // to the presenter.
    QObject::connect(term_, &QLineEdit::textEdited, this, [this](const QString& text) {
        presenter_->setTerm(text.toStdString());
        refresh();
    });
    QObject::connect(newForm_, &QLineEdit::textEdited, this, [this](const QString& text) {
        presenter_->setNewForm(text.toStdString());
        refresh();
    });
    // When the presenter refuses the form, the typed text stays for correction. On success the
    // field is emptied and keeps the focus, so several forms can be entered one after another.
    QObject::connect(newForm_, &QLineEdit::returnPressed, this, [this] {
        if (!presenter_->addForm()) return;
        newForm_->clear();
        newForm_->setFocus();
        rebuildChips();
        refresh();
    });
    // The choice is set before the rebuild, because rebuildApps reads it to decide whether the app
    // list shows. refresh() then sets the checked segment from the presenter.
    QObject::connect(everywhere_, &QPushButton::clicked, this, [this] {
        presenter_->setScopeChoice(VocabularyEntryEditorPresenter::ScopeChoice::everywhere);
        rebuildApps();
        refresh();
    });
    QObject::connect(onlyIn_, &QPushButton::clicked, this, [this] {
        presenter_->setScopeChoice(VocabularyEntryEditorPresenter::ScopeChoice::apps);
        rebuildApps();
        refresh();
    });
    QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // save() can still fail while the button is enabled; refresh() then shows the presenter's
    // message, if it has one.
    QObject::connect(save_, &QPushButton::clicked, this, [this] {
        if (presenter_->save())
            accept();
        else
            refresh();
    });
    // The first fill: until here there are no chips or app boxes, and no segment is checked.
    rebuildChips();
    rebuildApps();
    refresh();
}

VocabularyEntryEditor::~VocabularyEntryEditor() = default;

void VocabularyEntryEditor::rebuildChips() {
    QLayout* layout = chips_->layout();
    // takeAt hands over the item, which does not own its widget. Both have to be deleted, or old
    // chips would stay on chips_.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto& forms = presenter_->draft().heardAs;
    // Hidden while empty, so the column's spacing leaves no gap above the field.
    chips_->setVisible(!forms.empty());
    for (std::size_t i = 0; i < forms.size(); ++i) {
        auto* chip = new QWidget(chips_);
        chip->setObjectName(QStringLiteral("chip"));
        auto* row = new QHBoxLayout(chip);
        row->setContentsMargins(8, 4, 6, 4);
        row->setSpacing(4);
        auto* text = new QLabel(QString::fromStdString(forms[i]), chip);
        text->setFont(toQFont(AppFont::control, font()));
        auto* remove = new QToolButton(chip);
        remove->setObjectName(QStringLiteral("removeForm"));
        remove->setText(QStringLiteral("\u2715"));
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setAccessibleName(QStringLiteral("Remove"));
        remove->setAutoRaise(true);
        row->addWidget(text);
        row->addWidget(remove);
        chip->setStyleSheet(QStringLiteral("QWidget#chip { background: rgba(0,122,255,36); border-radius: 10px; }"));
        // The index is the form's place in the list at this build. Removing the first of three
        // moves the others from 1 and 2 to 0 and 1, so the chips are made again to carry the new
        // indices.
        QObject::connect(remove, &QToolButton::clicked, this, [this, i] {
            presenter_->removeForm(i);
            rebuildChips();
            refresh();
        });
        layout->addWidget(chip);
    }
}

void VocabularyEntryEditor::rebuildApps() {
    while (QLayoutItem* item = appsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const bool onlyIn = presenter_->scopeChoice() == VocabularyEntryEditorPresenter::ScopeChoice::apps;
    apps_->setVisible(onlyIn);
    // With the everywhere scope the list stays empty and hidden; the selection in the presenter is
    // not touched here.
    if (!onlyIn) return;
    if (presenter_->apps().empty()) {
        auto* hint = editorCaption(VocabularyEntryEditorPresenter::kNoApps, apps_);
        hint->setObjectName(QStringLiteral("noApps"));
        appsLayout_->addWidget(hint);
        return;
    }
    for (const auto& app : presenter_->apps()) {
        auto* toggle = new QCheckBox(QString::fromStdString(app.name), apps_);
        toggle->setObjectName(QString::fromStdString(app.bundleIdentifier));
        // Set before the connection below, so the initial state is not reported as a user's
        // change.
        toggle->setChecked(presenter_->isSelected(app.bundleIdentifier));
        // A copy for the lambda, since `app` refers into the presenter's list and ends with the
        // loop step.
        const std::string bundle = app.bundleIdentifier;
        QObject::connect(toggle, &QCheckBox::toggled, this, [this, bundle](bool on) {
            presenter_->setSelected(bundle, on);
            refresh();
        });
        appsLayout_->addWidget(toggle);
    }
}

// Writes state into existing widgets and leaves the two text fields alone, so the one being typed
// in keeps its cursor.
void VocabularyEntryEditor::refresh() {
    const bool onlyIn = presenter_->scopeChoice() == VocabularyEntryEditorPresenter::ScopeChoice::apps;
    // An exclusive group does not let its checked button be unchecked directly; checking the other
    // one makes the switch. The two calls together cover both directions.
    everywhere_->setChecked(!onlyIn);
    onlyIn_->setChecked(onlyIn);
    const auto message = presenter_->message();
    message_->setVisible(message.has_value());
    message_->setText(message ? QString::fromStdString(*message) : QString());
    save_->setEnabled(presenter_->canSave());
}

}  // namespace vantoril::app
