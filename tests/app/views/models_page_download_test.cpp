// A model downloaded, chosen and removed from the Models page, end to end:
// the page's buttons on the offscreen platform, the central store, the real
// coordinator and local engine, and the tiny model set served by the
// loopback hub into a private models folder with its receipt.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/store/app_store.h"
#include "app/store/store_pages.h"
#include "app/stores/app_preferences.h"
#include "app/transcription/transcription_coordinator.h"
#include "app/views/models_page.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/clock.h"
#include "core/catalog/vantoril_models.h"
#include "platform/defaults/user_defaults.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"
#include "support/local_models/tiny_local_models.h"
#include "support/qt/test_application.h"

namespace vantoril::app {
namespace {

namespace fs = std::filesystem;
using core::VantorilModels;
using Kind = ModelCardStatus::Kind;

class ModelsPageDownloadTest : public ::testing::Test {
protected:
    QApplication& application = vantoril::testing::testApplication();
    test_support::TempDir dir;
    test_support::HubServer hub;
    base::ManualExecutor executor;
    platform::UserDefaults defaults{dir / "defaults.json"};
    AppPreferences preferences{defaults};
    core::DiagnosticRecorder recorder{
        core::DiagnosticEnvironment(core::DiagnosticAppInfo(57, "1.4", core::DiagnosticChannel::beta), "6.1 (x)",
                                    core::DiagnosticHardware(core::DiagnosticChipFamily::intel, 16, 8)),
        {},
        base::UUID::random()};
    const core::SpeechModelID model = VantorilModels::parakeetTDTSpanishBatch;
    std::unique_ptr<TranscriptionCoordinator> coordinator;
    std::unique_ptr<AppStore> store;

    void SetUp() override {
        // A set that decodes nothing: the page only installs, chooses and removes it.
        test_support::serveTinyParakeetModels(hub, dir / "served", false);
        coordinator = test_support::makeTinyModelCoordinator(hub, dir.path());
        AppStoreDependencies deps{executor,    base::wallClock(), base::continuousClock(),
                                  preferences, recorder,          *coordinator};
        store = std::make_unique<AppStore>(std::move(deps));
    }

    void TearDown() override {
        auto close = store->closeTasks();
        close.start(executor);
        executor.runUntil([&] { return close.isDone(); });
        store.reset();
        executor.runUntilIdle();
    }

    // Turns both loops, the store's and the widgets', until holds() (a
    // bound for a loaded machine, not a measure).
    bool runUntil(const std::function<bool()>& holds) {
        return test_support::pollUntil(
            [&] {
                executor.runUntilIdle();
                QCoreApplication::processEvents();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return holds();
            },
            std::chrono::seconds(120));
    }

    static QPushButton* button(QWidget* root, const QString& text) {
        for (auto* found : root->findChildren<QPushButton*>()) {
            if (found->text() == text && found->isVisibleTo(root)) return found;
        }
        return nullptr;
    }

    bool modelInstalledOnDisk() const {
        bool receipt = false;
        if (!fs::exists(dir / "Models")) return false;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "Models")) {
            if (entry.path().parent_path().filename() == ".vantoril-receipts") receipt = true;
        }
        return receipt;
    }
};

TEST_F(ModelsPageDownloadTest, DownloadUseAndRemoveFromTheCard) {
    StoreModelsPage actions(*store, {});
    // Every status the store published for the model, in order.
    std::vector<ModelCardStatus> seen;
    auto token = store->observation().observe([&](StoreField field) {
        if (field != StoreField::modelStates) return;
        if (auto state = actions.modelState(model); state && (seen.empty() || !(seen.back() == state->status))) {
            seen.push_back(state->status);
        }
    });
    ModelsPage page(actions);
    page.resize(1000, 800);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ModelCardView* card = page.card(model);
    ASSERT_TRUE(card);
    // Showing the page refreshed the states: nothing is installed yet.
    ASSERT_TRUE(runUntil([&] { return button(card->compactColumn(), "Download") != nullptr; }));
    EXPECT_FALSE(modelInstalledOnDisk());

    QTest::mouseClick(button(card->compactColumn(), "Download"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(card->compactColumn()->findChild<QProgressBar*>(QStringLiteral("progress")));
    ASSERT_TRUE(runUntil([&] { return button(card->compactColumn(), "Use") != nullptr; }));
    EXPECT_TRUE(modelInstalledOnDisk());
    EXPECT_EQ(store->notice(), "Model ready");
    // The page's refresh found it absent; the download began with "Starting".
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, Kind::notInstalled);
    EXPECT_EQ(seen[1], (ModelCardStatus{Kind::downloading, 0, "Starting"}));
    EXPECT_EQ(seen.back().kind, Kind::ready);
    for (const auto& status : seen) {
        if (status.kind == Kind::downloading) EXPECT_TRUE(status.fraction >= 0 && status.fraction <= 1);
    }

    QTest::mouseClick(button(card->compactColumn(), "Use"), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return card->compactColumn()->findChild<QLabel*>(QStringLiteral("control.In use")); }));
    EXPECT_EQ(preferences.selectedModelID(), model);
    EXPECT_FALSE(preferences.usesAutomaticModel());

    card->setExpanded(true);
    ASSERT_TRUE(runUntil([&] { return card->detailArea()->maximumHeight() == QWIDGETSIZE_MAX; }));
    QTest::mouseClick(button(card->actionColumn(), "Remove"), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return button(card->compactColumn(), "Download") != nullptr; }));
    EXPECT_FALSE(modelInstalledOnDisk());
    store->observation().stopObserving(token);
}

}  // namespace
}  // namespace vantoril::app
