#pragma once
// The dashboard of the home page: the day header, the four statistics tiles
// and the recent dictations, thin widgets over HomeDashboard. Every redraw
// reads the clock once; a timer redraws every 60 s, the composition root
// calls historyChanged() when the history changes and refresh() when the
// shortcut or a capture failure changes.
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/history/history_model.h"
#include "app/presenters/home_dashboard.h"
#include "app/presenters/recent_dictation_actions.h"

namespace vantoril::app {

class StatTileView : public QFrame {
public:
    explicit StatTileView(QWidget* parent = nullptr);
    void show(const StatTileTexts& texts);
    QLabel* label() const { return label_; }
    QLabel* value() const { return value_; }
    QLabel* footnote() const { return footnote_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The value's font at the largest size (24 points down to 13) at which
    // it fits the tile's width on one line.
    void fitValue();

    QLabel* label_;
    QLabel* value_;
    QLabel* footnote_;
};

class RecentRowView : public QFrame {
public:
    using Revealer = std::function<void(const std::string& path)>;
    RecentRowView(const RecentRowTexts& row, RecentDictationActions& actions, std::filesystem::path recordingsFolder,
                  Revealer revealer, QWidget* parent = nullptr);

    const HistoryEntry& entry() const { return row_.entry; }
    QLabel* transcript() const { return transcript_; }
    QLabel* metadata() const { return metadata_; }
    QLabel* timestamp() const { return timestamp_; }
    QWidget* quickActions() const { return quickActions_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* revealButton() const { return reveal_; }
    bool isHovered() const { return hovered_; }

    void copy();
    void open();
    void fixWord();
    void reveal();
    // The context menu's actions, in order (built fresh for each menu).
    QList<QAction*> menuActions(QObject* owner);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // The transcript and its details each end with an ellipsis where the
    // row is too narrow for them.
    void resizeEvent(QResizeEvent* event) override;

private:
    void setHovered(bool hovered);

    RecentRowTexts row_;
    RecentDictationActions& actions_;
    std::filesystem::path recordingsFolder_;
    Revealer revealer_;
    QLabel* transcript_;
    QLabel* metadata_;
    QLabel* timestamp_;
    QWidget* quickActions_;
    QPushButton* copy_;
    QPushButton* open_;
    QPushButton* reveal_ = nullptr;
    bool hovered_ = false;
};

class HomeDashboardView : public QWidget {
public:
    struct Sources {
        const HistoryModel& history;
        RecentDictationActions& actions;
        const LocaleFormatting& formatting;
        std::function<std::string()> shortcutLabel;
        std::function<base::Date()> clock;
        std::filesystem::path recordingsFolder;
        RecentRowView::Revealer revealer;
    };
    explicit HomeDashboardView(Sources sources, QWidget* parent = nullptr);

    // The home page places its other sections between the dashboard's:
    // after the day header (offset counts sections already placed there)
    // and before the recent dictations.
    void insertAfterDayHeader(QWidget* section, int offset = 0);
    void insertBeforeRecent(QWidget* section);
    QVBoxLayout* sections() const { return sections_; }
    QWidget* dayHeader() const { return dayHeader_; }

    void historyChanged();
    void setFailure(std::optional<std::string> failure);
    // Redraws from one reading of the clock.
    void refresh();

    const HomeDashboardSnapshot& snapshot() const { return *snapshot_; }
    const HomeDashboard& dashboard() const { return dashboard_; }
    QLabel* dateLabel() const { return date_; }
    QLabel* headline() const { return headline_; }
    QLabel* subtitle() const { return subtitle_; }
    QLabel* failureLabel() const { return failure_; }
    const std::vector<StatTileView*>& tiles() const { return tiles_; }
    QLabel* recentTitle() const { return recentTitle_; }
    QPushButton* openHistoryButton() const { return openHistory_; }
    QLabel* emptyText() const { return emptyText_; }
    const std::vector<RecentRowView*>& rows() const { return rows_; }

private:
    void rebuildRows();

    Sources sources_;
    HomeDashboard dashboard_;
    std::optional<HomeDashboardSnapshot> snapshot_;
    std::optional<std::string> failure_text_;
    QTimer minute_;
    QVBoxLayout* sections_;
    QWidget* dayHeader_;
    QWidget* recentHeader_;
    QLabel* date_;
    QLabel* headline_;
    QLabel* subtitle_;
    QLabel* failure_;
    std::vector<StatTileView*> tiles_;
    QLabel* recentTitle_;
    QPushButton* openHistory_;
    QFrame* list_;
    QVBoxLayout* listRows_;
    QLabel* emptyText_;
    std::vector<RecentRowView*> rows_;
};

}  // namespace vantoril::app
