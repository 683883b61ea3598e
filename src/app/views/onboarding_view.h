#pragma once
// The first-run window content: a progress row of the seven steps, the page
// of the current step, and Back with the primary button. Every decision
// comes from the OnboardingFlow; refresh() re-reads everything after a
// change, rebuilding the page only when the step changed.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/presenters/settings_actions.h"

class QVBoxLayout;

namespace vantoril::app {

class OnboardingProgressView : public QWidget {
public:
    explicit OnboardingProgressView(QWidget* parent = nullptr);
    // One mark per step the flow goes through, the current one long.
    void setStep(const OnboardingFlow& flow, const QColor& accent);
    OnboardingStep step() const { return step_; }
    QSize sizeHint() const override {
        const int count = static_cast<int>(steps_.size());
        return {count * 12 + 22 + (count - 1) * 7, 5};
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<OnboardingStep> steps_{kOnboardingSteps.begin(), kOnboardingSteps.end()};
    OnboardingStep step_ = OnboardingStep::welcome;
    QColor accent_;
};

class OnboardingView : public QWidget {
public:
    OnboardingView(OnboardingFlow& flow, OnboardingActions& actions, QWidget* parent = nullptr);
    void refresh();
    void setAccent(const QColor& accent);

    OnboardingProgressView* progress() const { return progress_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* primaryButton() const { return primary_; }
    QWidget* page() const { return page_; }
    // The shown page's button or label with this exact text, if any.
    QPushButton* pageButton(const QString& text) const;
    QLabel* pageLabel(const QString& text) const;

private:
    void buildPage();
    QWidget* welcomePage();
    QWidget* diagnosticsPage();
    QWidget* modelPage();
    QWidget* shortcutPage();
    QWidget* practicePage();
    QWidget* modesPage();
    QWidget* readyPage();
    void primaryClicked();

    OnboardingFlow& flow_;
    OnboardingActions& actions_;
    QColor accent_;
    OnboardingProgressView* progress_;
    QVBoxLayout* pageSlot_;
    QWidget* page_ = nullptr;
    std::optional<OnboardingStep> shownStep_;
    std::function<void()> updatePage_;
    // The model state is looked at again whenever this changes.
    std::string modelRefreshToken_;
    QPushButton* back_;
    QPushButton* primary_;
};

}  // namespace vantoril::app
