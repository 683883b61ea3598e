#pragma once
// The History page: a search field and the list of entries on the left,
// the detail of the selected entry (or an empty state) on the right, and
// "Clear all". While the stored history is being read the empty state says
// so. A thin widget over HistoryPagePresenter; it redraws when the
// history model reports a change of the entries or the selection.
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <memory>

#include "app/views/undo_bar.h"
#include "app/presenters/history_page_presenter.h"
#include "app/views/history_detail_view.h"

namespace vantoril::app {

class HistoryRowsModel;

class HistoryPage : public QWidget {
public:
    // All three outlive the page. The page observes `model`.
    HistoryPage(HistoryModel& model, HistoryActions& actions, const LocaleFormatting& formatting,
                QWidget* parent = nullptr);
    ~HistoryPage() override;

    QLineEdit* searchField() const { return search_; }
    QListView* list() const { return list_; }
    QPushButton* clearAllButton() const { return clearAll_; }
    UndoBar* clearedBar() const { return cleared_; }
    QLabel* subtitle() const { return subtitle_; }
    HistoryDetailView* detail() const { return detail_; }
    // Whether the empty state ("No transcript selected", or "Loading History"
    // while the stored history is read) is showing.
    bool showsEmptyState() const { return panes_->currentIndex() == 0; }
    QLabel* emptyTitle() const { return emptyTitle_; }
    const HistoryPagePresenter& presenter() const { return presenter_; }

    // The row menu's actions for the entry at `row` of the list.
    void copyRow(int row);
    void fixWordInRow(int row);
    void deleteRow(int row);

    // Redraws everything (the preferences or the capture state changed).
    void refresh();

private:
    void refreshRows();
    void refreshSelection();
    void showMenu(const QPoint& position);

    HistoryModel& model_;
    HistoryPagePresenter presenter_;
    std::unique_ptr<HistoryRowsModel> rows_;
    QLineEdit* search_;
    QListView* list_;
    QPushButton* clearAll_;
    UndoBar* cleared_;
    QLabel* subtitle_;
    QStackedWidget* panes_;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyText_ = nullptr;
    HistoryDetailView* detail_;
    bool syncing_ = false;
};

}  // namespace vantoril::app
