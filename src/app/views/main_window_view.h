#pragma once
// The main window's content: a sidebar of destinations with a status block
// at its foot, the selected page beside it under the warnings that wait for
// the user, and the store's passing notice floating over the top. Plain widgets: the shell feeds them the store's values.

#include <QLabel>
#include <QListWidget>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/presenters/destinations.h"
#include "app/presenters/shell_theme.h"
#include "app/views/warning_stack.h"

namespace vantoril::app {

// The floating notice: a check mark in the accent colour and at most two
// lines of text, in a rounded capsule with a hairline and a shadow.
class NoticeBanner : public QWidget {
public:
    explicit NoticeBanner(QWidget* parent = nullptr);
    void setText(const QString& text);
    void setAccent(const QColor& accent);
    // Sizes the banner for its text, at most width wide.
    void fitWithin(int width);
    QLabel* label() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* mark_;
    QLabel* text_;
    QColor accent_;
};

class SidebarStatusView : public QWidget {
public:
    explicit SidebarStatusView(QWidget* parent = nullptr);
    void setStatus(const QString& status, const QString& modelLine, const QColor& dot);
    QLabel* statusLabel() const { return status_; }
    QLabel* modelLabel() const { return model_; }
    const QColor& dotColor() const { return dot_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* status_;
    QLabel* model_;
    QColor dot_;
};

class MainWindowView : public QWidget {
public:
    explicit MainWindowView(QWidget* parent = nullptr);

    // Called when the user picks a row.
    std::function<void(const Destination&)> onSelect;

    // Selects the row without calling onSelect.
    void setDestination(const Destination& destination);
    std::optional<Destination> selectedDestination() const;
    // Replaces the page; the old one is deleted at once (never call this
    // from a handler of the page being replaced).
    void setPage(QWidget* page);
    QWidget* page() const { return page_; }
    void setNotice(const std::optional<QString>& text);
    void setWarnings(const std::vector<std::string>& texts);
    void setAccent(const AccentStyle& accent);
    // Shows or hides the whole sidebar column (rows and status); hidden, the
    // page takes the window's full width.
    void setSidebarShown(bool shown);

    QListWidget* sidebar() const { return sidebar_; }
    SidebarStatusView* status() const { return status_; }
    NoticeBanner* notice() const { return notice_; }
    WarningStack* warnings() const { return warnings_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Follows the warnings: the notice moves whenever they do.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildRows();
    void placeNotice();

    QWidget* sidebarColumn_;
    QListWidget* sidebar_;
    SidebarStatusView* status_;
    QWidget* detail_;
    QWidget* page_ = nullptr;
    NoticeBanner* notice_;
    WarningStack* warnings_;
    AccentStyle accent_ = AccentStyle::standard();
    bool selecting_ = false;
};

// A page that is not built yet.
QWidget* makePlaceholderPage(const Destination& destination, QWidget* parent = nullptr);

}  // namespace vantoril::app
