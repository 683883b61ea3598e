/*
 * Builds the benchmarks page and checks it from outside, by clicking its copy buttons and by
 * reading the labels, tooltips and colours inside its cards. Cards are addressed by position, so
 * reordering them on the page breaks these checks. Each test first calls testApplication, because
 * Qt widgets need an application object before they are constructed. The tests either inject a
 * model lookup or use the default one, and the copy test also works through the application-wide
 * clipboard.
 */
#include "app/views/benchmarks_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QTest>

#include "app/views/shell_colors.h"
#include "app/views/vant_card.h"
#include "core/catalog/vantoril_models.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;

// The search is recursive, so labels nested in inner layouts or widgets count too. On the returned
// list, contains matches a label's whole text, not a part of it.
QStringList benchmarkTexts(const QWidget* root) {
    QStringList texts;
    for (const QLabel* label : root->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

TEST(BenchmarksPageTest, CopyButtonsLeaveExactlyTheirCommandAsPlainText) {
    vantoril::testing::testApplication();
    BenchmarksPage page;
    page.resize(1100, 900);
    page.show();
    struct Case {
        QPushButton* button;
        std::string_view command;
    };
    const Case cases[] = {{page.copyLocalButton(), BenchmarkCommands::trueShort},
                          {page.copyHumanButton(), BenchmarkCommands::humanMicrophone},
                          {page.copyCoreButton(), BenchmarkCommands::core}};
    QClipboard* clipboard = QGuiApplication::clipboard();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command));
        // The clipboard takes ownership in setMimeData, so each round needs a fresh object and
        // must not delete it. The HTML and the custom format are planted so that a copy which left
        // older formats behind would fail below.
        auto* before = new QMimeData;
        before->setHtml(QStringLiteral("<b>older</b>"));
        before->setData(QStringLiteral("application/x-older"), "older");
        clipboard->setMimeData(before);
        QTest::mouseClick(c.button, Qt::LeftButton);
        const QMimeData* after = clipboard->mimeData();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->text().toStdString(), c.command);
        EXPECT_FALSE(after->hasHtml());
        EXPECT_FALSE(after->hasFormat(QStringLiteral("application/x-older")));
    }
}

TEST(BenchmarksPageTest, CardsShowTheEvidenceAndTheDecision) {
    vantoril::testing::testApplication();
    using vantoril::core::SpeechModelDescriptor;
    using vantoril::core::SpeechModelID;
    // Only the local route is known and it has no artifact.
    BenchmarksPage page(BenchmarkDecision([](const SpeechModelID& id) -> std::optional<SpeechModelDescriptor> {
        // Every other id is unknown to this lookup, which is why "Opt-in" must be missing and both
        // comparisons must read as pending.
        if (id != vantoril::core::VantorilModels::parakeetTDTSpanishBatch) return std::nullopt;
        SpeechModelDescriptor local;
        local.id = id;
        local.name = "Local route";
        // Shown as a percentage with two decimals: 0.044657 becomes 4.4657, then "4.47%".
        local.measuredWER = 0.044657;
        return local;
    }));
    // Fatal on mismatch, since the indexing below goes up to 5.
    ASSERT_EQ(page.cards().size(), 6u);
    const QStringList decision = benchmarkTexts(page.cards()[1]);
    EXPECT_TRUE(decision.contains("Local route"));
    EXPECT_TRUE(decision.contains("4.47%"));
    EXPECT_TRUE(decision.contains("Default"));
    EXPECT_FALSE(decision.contains("Opt-in"));
    EXPECT_TRUE(decision.contains("Quality comparison pending"));
    EXPECT_TRUE(decision.contains("Speed comparison pending"));
    // Without an artifact the row stays but the artifact list stays empty.
    for (const QLabel* label : page.cards()[1]->findChildren<QLabel*>())
        EXPECT_FALSE(label->toolTip().startsWith("Pinned artifact: ")) << label->text().toStdString();

    const QStringList shortCard = benchmarkTexts(page.cards()[2]);
    for (const char* shown : {"5.88%", "9 / 10", "23.24\u00d7", "7.84%", "2.64\u00d7", "Se + 1x Puggy"})
        EXPECT_TRUE(shortCard.contains(QString::fromUtf8(shown))) << shown;
    // The preferred route's figure takes the success colour, the other the text colour.
    for (const QLabel* label : page.cards()[2]->findChildren<QLabel*>()) {
        // A label with other text is skipped silently; the list check above already requires both
        // figures to be present.
        if (label->text() == "5.88%")
            EXPECT_EQ(label->palette().color(QPalette::WindowText), resolve(Palette::success, page.palette()));
        if (label->text() == "7.84%")
            EXPECT_EQ(label->palette().color(QPalette::WindowText), page.palette().color(QPalette::WindowText));
    }
    const QStringList prior = benchmarkTexts(page.cards()[4]);
    for (const char* shown : {"7.43%", "7.45%", "7.54%", "8.11%", "29.62%", "Rejected", "Live default"})
        EXPECT_TRUE(prior.contains(QString::fromUtf8(shown))) << shown;
    // Joined into one string, so the checks below find text that is only part of a label.
    const QString harness = benchmarkTexts(page.cards()[5]).join('\n');
    EXPECT_TRUE(harness.contains(
        QString::fromUtf8(BenchmarkCommands::core.data(), static_cast<qsizetype>(BenchmarkCommands::core.size()))));
    EXPECT_TRUE(harness.contains("Pinned Ossavin "));
}

TEST(BenchmarksPageTest, BuiltInCatalogueGivesTwoDecisionRowsWithArtifacts) {
    vantoril::testing::testApplication();
    BenchmarksPage page;
    const QStringList decision = benchmarkTexts(page.cards()[1]);
    EXPECT_TRUE(decision.contains("Default"));
    EXPECT_TRUE(decision.contains("Opt-in"));
    int artifacts = 0;
    for (const QLabel* label : page.cards()[1]->findChildren<QLabel*>())
        artifacts += label->toolTip().startsWith("Pinned artifact: ") ? 1 : 0;
    // Counted from a default decision rather than fixed, so the test follows the catalogue when
    // artifacts are added or removed.
    int expected = 0;
    for (const auto& model : BenchmarkDecision().models()) expected += model.benchmarkArtifact ? 1 : 0;
    EXPECT_EQ(artifacts, expected);
}

}  // namespace
