#pragma once
// Finds text a person would see cut: a one-line label wider than its
// rectangle or lower than its font's line (descenders cut off), a wrapped
// label whose lines need more height than it has, a push or tool button
// narrower than its text asks.
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <string>
#include <vector>

namespace vantoril::testing {

inline std::vector<std::string> clippedTexts(QWidget* root) {
    std::vector<std::string> clipped;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
        const QRect room = label->contentsRect();
        const bool fits = label->wordWrap()
                              ? label->heightForWidth(label->width()) <= label->height() + 1
                              : label->fontMetrics().horizontalAdvance(label->text()) <= room.width() + 1 &&
                                    label->fontMetrics().height() <= room.height() + 1;
        if (!fits) clipped.push_back(label->text().toStdString());
    }
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty()) continue;
        if (button->sizeHint().width() > button->width() + 1) clipped.push_back(button->text().toStdString());
    }
    for (QToolButton* button : root->findChildren<QToolButton*>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty() ||
            button->toolButtonStyle() == Qt::ToolButtonIconOnly)
            continue;
        if (button->sizeHint().width() > button->width() + 1) clipped.push_back(button->text().toStdString());
    }
    return clipped;
}

}  // namespace vantoril::testing
