#pragma once
// The detail pane of the History page: a thin widget over
// HistoryDetailPresenter, rebuilt whenever the shown entry changes.
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <functional>
#include <memory>
#include <optional>

#include "app/presenters/history_detail_presenter.h"

namespace vantoril::app {

class HistoryDetailView : public QScrollArea {
public:
    // `actions` and `formatting` outlive the view.
    HistoryDetailView(HistoryActions& actions, const LocaleFormatting& formatting, QWidget* parent = nullptr);

    void setEntry(const HistoryEntry& entry);
    const HistoryDetailPresenter* presenter() const { return presenter_.get(); }

    // Replaces the save dialog (tests choose the location themselves).
    void setSaveLocationChooser(HistoryDetailPresenter::SaveLocationChooser chooser) { chooser_ = std::move(chooser); }
    // Shows the recording in the file manager; replaceable for tests.
    void setRevealer(std::function<void(const std::string& path)> reveal) { reveal_ = std::move(reveal); }

    QPushButton* copyButton() const { return copy_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* deleteButton() const { return delete_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* revealButton() const { return reveal_button_; }
    QLabel* notice() const { return notice_; }
    // The value label of a metric ("Audio", "Processing", "Speed", "Model").
    QLabel* metricValue(const QString& caption) const;

    // Follows the capture state (Retry is enabled only while no capture runs).
    void refreshRetry();

private:
    void rebuild();

    HistoryActions& actions_;
    const LocaleFormatting& formatting_;
    std::unique_ptr<HistoryDetailPresenter> presenter_;
    HistoryDetailPresenter::SaveLocationChooser chooser_;
    std::function<void(const std::string&)> reveal_;
    QPushButton* copy_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* reveal_button_ = nullptr;
    QLabel* notice_ = nullptr;
};

// Shows a file selected in the file manager (its D-Bus ShowItems call), or
// opens the folder that holds it when no file manager answers.
void revealInFileManager(const std::string& path);

}  // namespace vantoril::app
