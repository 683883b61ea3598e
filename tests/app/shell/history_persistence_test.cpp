// The history model on the GUI thread's executor with Qt's event loop
// turning: the file is written on the history's own thread, in order, a
// burst at a time, and what fails comes back to the GUI thread.

#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/history/history_fixtures.h"
#include "app/history/history_model.h"
#include "app/shell/qt_executor.h"
#include "support/common/temp_dir.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;
using history_test::entry;
namespace fs = std::filesystem;

// The real store, noting every write's thread and list size, with a gate
// that holds writes until it opens (or a generous bound passes, so a write
// on the wrong thread fails the test instead of hanging it).
class WatchedStore : public HistoryStore {
public:
    using HistoryStore::HistoryStore;

    void write(const std::vector<HistoryEntry>& entries) override {
        {
            std::unique_lock lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
            sizes_.push_back(entries.size());
            ++waiting_;
            if (!gate_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; })) heldTooLong_ = true;
            --waiting_;
            // The list handed over must stay as it was while it is written.
            if (entries.size() != sizes_.back()) changedWhileWritten_ = true;
        }
        HistoryStore::write(entries);
    }

    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        gate_.notify_all();
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::vector<std::size_t> sizes() {
        std::lock_guard lock(mutex_);
        return sizes_;
    }
    bool heldTooLong() {
        std::lock_guard lock(mutex_);
        return heldTooLong_;
    }
    bool changedWhileWritten() {
        std::lock_guard lock(mutex_);
        return changedWhileWritten_;
    }

private:
    std::mutex mutex_;
    std::condition_variable gate_;
    bool open_ = true;
    int waiting_ = 0;
    bool heldTooLong_ = false;
    bool changedWhileWritten_ = false;
    std::vector<std::thread::id> threads_;
    std::vector<std::size_t> sizes_;
};

class HistoryPersistenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        history_ = std::make_unique<HistoryModel>(store_, recordings_, executor_);
        history_->onSaveFailure = [this](const std::exception_ptr&) {
            ++failures_;
            failureThread_ = std::this_thread::get_id();
        };
        auto loading = history_->load();
        ASSERT_TRUE(QTest::qWaitFor([&] { return history_->isLoaded(); }));
    }
    void TearDown() override {
        store_->open();
        history_.reset();
    }
    std::vector<HistoryEntry> onDisk() const { return HistoryStore(dir_.path()).read().entries; }

    QApplication& application_ = vantoril::testing::testApplication();
    test_support::TempDir dir_;
    QtExecutor executor_;
    std::shared_ptr<WatchedStore> store_ = std::make_shared<WatchedStore>(dir_.path());
    vantoril::capture::RecordingFileStore files_{dir_.path()};
    RecordingFolder recordings_{files_};
    std::unique_ptr<HistoryModel> history_;
    int failures_ = 0;
    std::thread::id failureThread_;
};

TEST_F(HistoryPersistenceTest, AChangeReturnsWhileItsWriteIsHeldAndTheWriteRunsOffTheGuiThread) {
    store_->close();
    history_->add(entry(1), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store_->waiting() == 1; }));
    // The write is held; the GUI thread goes on changing the history.
    history_->add(entry(2), std::nullopt);
    history_->remove(entry(1).id);
    EXPECT_EQ(history_->entries(), std::vector<HistoryEntry>{entry(2)}) << "the list changes at once";
    EXPECT_FALSE(store_->heldTooLong());
    store_->open();
    history_->flush();
    EXPECT_EQ(onDisk(), std::vector<HistoryEntry>{entry(2)});
    for (std::thread::id thread : store_->threads()) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(HistoryPersistenceTest, ABurstOfChangesIsWrittenInOrderOnceTheLatestListWins) {
    store_->close();
    history_->add(entry(1), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store_->waiting() == 1; }));
    for (int n = 2; n <= 40; ++n) {
        history_->add(entry(n), std::nullopt);
        QCoreApplication::processEvents();  // each change reaches the writer on its own
    }
    history_->remove(entry(7).id);
    QCoreApplication::processEvents();
    store_->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return onDisk() == history_->entries(); }));
    const std::vector<std::size_t> sizes = store_->sizes();
    EXPECT_EQ(sizes.size(), 2u) << "the held write, then the latest list of the burst";
    EXPECT_EQ(sizes.front(), 1u);
    EXPECT_EQ(sizes.back(), 39u);
    EXPECT_FALSE(store_->changedWhileWritten()) << "the GUI thread changed a list the writer was writing";
    EXPECT_EQ(onDisk().size(), 39u);
}

TEST_F(HistoryPersistenceTest, AFailedWriteIsReportedOnTheGuiThread) {
    // A file where the history's folder goes: no file can be made in it.
    fs::remove_all(dir_.path());
    std::ofstream(dir_.path()) << "not a folder";
    history_->add(entry(1), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return failures_ > 0; }));
    EXPECT_EQ(failureThread_, std::this_thread::get_id());
    EXPECT_EQ(history_->entries(), std::vector<HistoryEntry>{entry(1)});
}

TEST_F(HistoryPersistenceTest, ClosingWritesWhatTheEventLoopNeverGotTo) {
    for (int n = 1; n <= 3; ++n) history_->add(entry(n), std::nullopt);
    history_->remove(entry(2).id);
    const std::vector<HistoryEntry> last = history_->entries();
    history_.reset();  // as at quit: no event ran since the changes
    EXPECT_EQ(onDisk(), last);
}

}  // namespace
