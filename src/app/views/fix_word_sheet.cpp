/*
 * Builds the fix-a-word dialog from its presenter and keeps the two in step. Each chip click, edit
 * or scope change goes to the presenter first, and refresh then reads back the chip checks, the
 * message and whether adding is allowed. The text fields are not rewritten by refresh; only a chip
 * click replaces the heard-as text. The sheet closes as accepted only when the presenter's add
 * returns true.
 */
#include "app/views/fix_word_sheet.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/presenters/shell_theme.h"
#include "app/views/flow_layout.h"
#include "app/views/shell_colors.h"
#include "app/views/qt_text.h"

namespace vantoril::app {

namespace {

// The colour comes from a palette role rather than a fixed value, so captions follow the palette
// in force.
QLabel* fixCaption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

// Takes ownership of the presenter, which must not be null, since the body reads it while building
// the widgets.
FixWordSheet::FixWordSheet(std::unique_ptr<FixWordPresenter> presenter, QWidget* parent)
    : QDialog(parent), presenter_(std::move(presenter)) {
    setObjectName(QStringLiteral("fixWordSheet"));
    setWindowTitle(toQString(FixWordPresenter::kTitle));
    setFixedSize(kWidth, kHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(18);

    auto* title = new QLabel(toQString(FixWordPresenter::kTitle), this);
    QFont titleFont = font();
    titleFont.setPointSizeF(22);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto* header = new QVBoxLayout;
    header->setSpacing(3);
    header->addWidget(title);
    header->addWidget(fixCaption(toQString(FixWordPresenter::kSubtitle), this));
    outer->addLayout(header);

    auto* transcriptHeader = new QLabel(QStringLiteral("Transcript"), this);
    transcriptHeader->setFont(toQFont(AppFont::sectionHeader, font()));
    outer->addWidget(transcriptHeader);
    // Without words there are no chips and no transcript caption, so chips_ stays empty and
    // caption_ stays null; the rest of the form is built either way.
    if (presenter_->selection().tokens().empty()) {
        auto* none = fixCaption(toQString(FixWordPresenter::kNoWords), this);
        none->setObjectName(QStringLiteral("noWords"));
        outer->addWidget(none);
    } else {
        auto* scroll = new QScrollArea(this);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* words = new QWidget(scroll);
        auto* flow = new FlowLayout(words, 6, 6);
        flow->setContentsMargins(0, 4, 0, 4);
        const auto& tokens = presenter_->selection().tokens();
        // The presenter's chipCount, not the number of tokens, decides how many chips appear. It
        // must not exceed the token count, because the same index reads tokens.
        for (std::size_t i = 0; i < presenter_->chipCount(); ++i) {
            auto* chip = new QToolButton(words);
            chip->setObjectName(QStringLiteral("word"));
            chip->setText(toQString(tokens[i].display));
            chip->setFont(toQFont(AppFont::body, font()));
            chip->setCheckable(true);
            chip->setAutoRaise(true);
            // Copied out so that the click handler holds a plain number and not a reference into
            // the token list.
            const int id = tokens[i].id;
            // The button has already flipped its own check when this runs; refresh then sets it
            // from the selection, so the presenter has the last word. heardAs_ is created further
            // down, which works because the handler reads the member only when clicked.
            QObject::connect(chip, &QToolButton::clicked, this, [this, id] {
                presenter_->toggle(id);
                heardAs_->setText(toQString(presenter_->heardAs()));
                refresh();
            });
            flow->addWidget(chip);
            chips_.push_back(chip);
        }
        scroll->setWidget(words);
        // The stretch of 1 gives the word area the spare height of the fixed-size sheet, and
        // longer transcripts scroll inside it.
        outer->addWidget(scroll, 1);
        caption_ = fixCaption(toQString(presenter_->transcriptCaption()), this);
        caption_->setObjectName(QStringLiteral("transcriptCaption"));
        outer->addWidget(caption_);
    }

    auto* form = new QFormLayout;
    heardAs_ = new QLineEdit(this);
    heardAs_->setObjectName(QStringLiteral("heardAs"));
    heardAs_->setPlaceholderText(toQString(FixWordPresenter::kHeardAsPlaceholder));
    form->addRow(QStringLiteral("Heard as"), heardAs_);
    term_ = new QLineEdit(this);
    term_->setObjectName(QStringLiteral("term"));
    term_->setPlaceholderText(QStringLiteral("Vantoril"));
    form->addRow(QStringLiteral("Write it as"), term_);
    scope_ = new QComboBox(this);
    scope_->setObjectName(QStringLiteral("scope"));
    scope_->addItem(toQString(presenter_->applicationLabel()));
    scope_->addItem(QStringLiteral("Everywhere"));
    // Row 0 is this app and row 1 is everywhere, and the change handler reads the same positions,
    // so the items must keep this order. The index is set before the handler is connected and so
    // is not sent back to the presenter.
    scope_->setCurrentIndex(presenter_->scope() == FixWordPresenter::Scope::thisApp ? 0 : 1);
    // Without an application the picker stays at the presenter's initial scope and cannot be
    // changed, and the noApp label below appears.
    scope_->setEnabled(presenter_->hasApplication());
    form->addRow(QStringLiteral("Apply"), scope_);
    outer->addLayout(form);
    noApp_ = fixCaption(toQString(FixWordPresenter::kNoApp), this);
    noApp_->setObjectName(QStringLiteral("noApp"));
    noApp_->setVisible(!presenter_->hasApplication());
    outer->addWidget(noApp_);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("message"));
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("color: #d70015;"));
    outer->addWidget(message_);
    // With no scroll area to take the spare height, this stretch does, which keeps the form
    // together above and the buttons at the bottom.
    if (presenter_->selection().tokens().empty()) outer->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    add_ = new QPushButton(QStringLiteral("Add to Vocabulary"), this);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return in a text field
    // would then click one of them.
    cancel->setAutoDefault(false);
    add_->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(add_);
    outer->addLayout(buttons);

    // textEdited reports only the user's typing, so the setText call in the chip handler does not
    // come back here as a second change.
    QObject::connect(heardAs_, &QLineEdit::textEdited, this, [this](const QString& text) {
        presenter_->setHeardAs(text.toStdString());
        refresh();
    });
    QObject::connect(term_, &QLineEdit::textEdited, this, [this](const QString& text) {
        presenter_->setTerm(text.toStdString());
        refresh();
    });
    QObject::connect(scope_, &QComboBox::currentIndexChanged, this, [this](int index) {
        presenter_->setScope(index == 0 ? FixWordPresenter::Scope::thisApp : FixWordPresenter::Scope::everywhere);
        refresh();
    });
    QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // A refused add leaves the sheet open with the typed values, and refresh shows whatever
    // message the presenter now has.
    QObject::connect(add_, &QPushButton::clicked, this, [this] {
        if (presenter_->add())
            accept();
        else
            refresh();
    });
    // Runs last because it touches the message label and the add button, which must exist by then.
    refresh();
}

FixWordSheet::~FixWordSheet() = default;

// Must follow every change made to the presenter, since nothing else updates the checks, the
// message or the add button.
void FixWordSheet::refresh() {
    for (std::size_t i = 0; i < chips_.size(); ++i)
        chips_[i]->setChecked(presenter_->selection().isSelected(static_cast<int>(i)));
    const auto message = presenter_->message();
    // The label is both hidden and emptied when there is no message, so an old one is not left
    // behind.
    message_->setVisible(message.has_value());
    message_->setText(message ? toQString(*message) : QString());
    add_->setEnabled(presenter_->canAdd());
}

}  // namespace vantoril::app
