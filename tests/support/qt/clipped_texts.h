#pragma once
// Finds text a person would see cut: a one-line label wider than its
// rectangle or lower than its font's line (descenders cut off), a wrapped
// label whose lines need more height than it has or whose longest word is
// wider than it (words are never broken), a label whose parents show
// less of it than its text needs (a row too low for its letters), a push or
// tool button narrower than its text asks, a tool button that draws its menu
// arrow over its own text (it pops the menu at once, and the arrow goes in
// its corner).
#include <QAbstractScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QToolButton>
#include <QWidget>
#include <string>
#include <vector>

namespace vantoril::testing {

// The rectangle the label's text needs, in the label's coordinates.
inline QRect neededTextRect(const QLabel* label) {
    const QRect room = label->contentsRect();
    if (label->wordWrap())
        return QRect(room.topLeft(),
                     QSize(room.width(), std::max(room.height(), label->heightForWidth(label->width()))));
    const QSize text(label->fontMetrics().horizontalAdvance(label->text()), label->fontMetrics().height());
    return QStyle::alignedRect(label->layoutDirection(), label->alignment(), text, room);
}

// Whether every ancestor up to `root` shows all of `needed` (in `widget`'s
// coordinates). A scroll area's viewport shows its content's height by
// scrolling, so it clips only sideways.
inline bool shownWhole(const QWidget* widget, QRect needed, const QWidget* root) {
    for (const QWidget* child = widget; child != root && child->parentWidget(); child = child->parentWidget()) {
        const QWidget* parent = child->parentWidget();
        needed.translate(child->pos());
        QRect shown = parent->rect();
        const auto* area =
            parent->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
        if (area && area->viewport() == parent) {
            // Only the part scrolled into view goes on; none is not cut.
            needed.setTop(std::max(needed.top(), shown.top()));
            needed.setBottom(std::min(needed.bottom(), shown.bottom()));
            if (needed.height() <= 0) return true;
        }
        if (!shown.contains(needed)) return false;
    }
    return true;
}

inline int widestWord(const QLabel* label) {
    int widest = 0;
    for (const QString& word : label->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        widest = std::max(widest, label->fontMetrics().horizontalAdvance(word));
    return widest;
}

inline std::vector<std::string> clippedTexts(QWidget* root) {
    std::vector<std::string> clipped;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
        const QRect room = label->contentsRect();
        const bool fits =
            label->wordWrap()
                ? label->heightForWidth(label->width()) <= label->height() + 1 && widestWord(label) <= room.width() + 1
                : label->fontMetrics().horizontalAdvance(label->text()) <= room.width() + 1 &&
                      label->fontMetrics().height() <= room.height() + 1;
        const QRect needed = neededTextRect(label).adjusted(1, 1, -1, -1);  // a pixel of rounding either way
        if (!fits || !shownWhole(label, needed, root)) clipped.push_back(label->text().toStdString());
    }
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty()) continue;
        if (button->sizeHint().width() > button->width() + 1) clipped.push_back(button->text().toStdString());
    }
    for (QToolButton* button : root->findChildren<QToolButton*>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty() ||
            button->toolButtonStyle() == Qt::ToolButtonIconOnly)
            continue;
        const bool arrowOverText = button->menu() && button->popupMode() == QToolButton::InstantPopup;
        if (arrowOverText || button->sizeHint().width() > button->width() + 1)
            clipped.push_back(button->text().toStdString());
    }
    return clipped;
}

}  // namespace vantoril::testing
