#pragma once
// The benchmarks page: six cards of evidence fixed at build time, the
// current local-versus-cloud decision from the model catalogue, and three
// command lines the user can copy. It keeps no state and reads no store.
#include <QPushButton>
#include <QScrollArea>
#include <string_view>

#include "app/presenters/benchmarks_page.h"

namespace vantoril::app {

class VantCard;

class BenchmarksPage : public QScrollArea {
public:
    explicit BenchmarksPage(BenchmarkDecision decision = BenchmarkDecision(), QWidget* parent = nullptr);

    // In page order: methodology, decision, short utterances, human
    // microphone, prior evidence, harness.
    const std::vector<VantCard*>& cards() const { return cards_; }
    QPushButton* copyLocalButton() const { return copyLocal_; }
    QPushButton* copyHumanButton() const { return copyHuman_; }
    QPushButton* copyCoreButton() const { return copyCore_; }

private:
    VantCard* methodologyCard();
    VantCard* currentDecisionCard(const BenchmarkDecision& decision);
    VantCard* shortUtteranceCard();
    VantCard* humanMicrophoneCard();
    VantCard* priorEvidenceCard();
    VantCard* harnessCard();

    std::vector<VantCard*> cards_;
    QPushButton* copyLocal_ = nullptr;
    QPushButton* copyHuman_ = nullptr;
    QPushButton* copyCore_ = nullptr;
};

// Clears the clipboard, then puts the command on it as plain text.
void copyBenchmarkCommand(std::string_view command);

}  // namespace vantoril::app
