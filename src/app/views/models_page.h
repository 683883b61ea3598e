#pragma once
// The Models page: every catalogue model in its section and order, each as
// a card with a 38-pixel summary row that expands in place to its facts and
// actions. Thin over the model presenters; the store's state comes through
// ModelsPageActions and every change is drawn once the event loop turns, so
// a control is never deleted inside its own handler.
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QVariantAnimation>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/presenters/model_card.h"
#include "app/presenters/models_page_actions.h"
#include "app/presenters/shell_theme.h"

class QVBoxLayout;
class QHBoxLayout;

namespace vantoril::app {

// Five capsules, 12 × 4 each and 3 apart.
class MetricMeterView : public QWidget {
public:
    explicit MetricMeterView(QWidget* parent = nullptr);
    void setRating(std::optional<int> filled, const QColor& tint);
    const std::array<MeterSegment, 5>& segments() const { return segments_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<MeterSegment, 5> segments_{};
    QColor tint_;
};

class ModelCardView : public QFrame {
public:
    ModelCardView(core::SpeechModelDescriptor descriptor, ModelsPageActions& actions, QWidget* parent = nullptr);

    // Redraws from the store and the accent.
    void refresh(const AccentStyle& accent);
    void setExpanded(bool expanded);
    bool isExpanded() const { return expanded_; }
    const core::SpeechModelDescriptor& descriptor() const { return descriptor_; }
    ModelCardContext context() const;

    QWidget* summaryRow() const { return summary_; }
    QLabel* sizeLabel() const { return size_; }
    MetricMeterView* accuracyMeter() const { return accuracy_; }
    MetricMeterView* speedMeter() const { return speed_; }
    QWidget* compactColumn() const { return compact_; }
    QWidget* actionColumn() const { return actionColumn_; }
    QWidget* detailArea() const { return detail_; }
    // The context menu's items as they are now.
    std::vector<ModelMenuItem> menuItems() const { return contextMenu(context()); }
    void perform(ModelCardAction action);
    // Called after every action the card performs.
    std::function<void()> onPerformed;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildCompact();
    void rebuildDetail();
    QWidget* makeControl(const ModelCardControl& control, QWidget* parent);

    core::SpeechModelDescriptor descriptor_;
    ModelsPageActions& actions_;
    AccentStyle accent_ = AccentStyle::standard();
    bool expanded_ = false;
    QWidget* summary_;
    QWidget* chevron_;
    QLabel* size_;
    MetricMeterView* accuracy_;
    MetricMeterView* speed_;
    QWidget* compact_;
    QWidget* detail_;
    QWidget* actionColumn_ = nullptr;
    std::optional<ModelCardControl> shownCompact_;
    QPointer<QVariantAnimation> heightAnimation_;
};

class ModelsPage : public QWidget {
public:
    explicit ModelsPage(ModelsPageActions& actions, QWidget* parent = nullptr);
    ~ModelsPage() override;

    void setAccent(const AccentStyle& accent);
    // Redraws every card now.
    void reload();
    const std::vector<ModelCardView*>& cards() const { return cards_; }
    ModelCardView* card(const core::SpeechModelID& id) const;
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleReload();

    ModelsPageActions& actions_;
    AccentStyle accent_ = AccentStyle::standard();
    QScrollArea* scroll_;
    std::vector<ModelCardView*> cards_;
    bool reloadScheduled_ = false;
};

}  // namespace vantoril::app
