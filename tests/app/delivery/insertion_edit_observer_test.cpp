/*
 * Drives the observer that looks at a text field some time after a dictation was pasted and
 * reports the words the user corrected. A fake desktop supplies the trust, frontmost application,
 * focused field and text lookups and logs captures and reads, while a manual clock and executor
 * let the 60 s wait pass instantly. The tests compare that log as well as the reports, so an
 * unwanted capture or read fails even when nothing is reported.
 */
#include "app/delivery/insertion_edit_observer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/delivery/clock_sleep.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"

namespace vantoril::app {
namespace {

using namespace std::chrono_literals;

// Two separately captured objects count as the same field when their ids match. A different
// ObservedField type makes the pointer cast yield null and compares as not the same.
struct Field final : ObservedField {
    explicit Field(int id) : id(id) {}
    bool isSameField(const ObservedField& other) const override {
        auto* field = dynamic_cast<const Field*>(&other);
        return field && field->id == id;
    }
    int id;
};

// Fields by id with their texts; a missing text reads as absent. Every call
// is logged.
struct FakeAccessibility {
    bool trusted = true;
    std::optional<std::string> frontmost = "org.example.Editor";
    std::vector<int> focusedFields = {1};  // what each capture returns, in turn; 0: nothing
    std::map<int, std::string> texts;
    std::vector<std::string> log;
    std::size_t captures = 0;

    // The lambdas hold this object and the clock by pointer, so both must outlive the observer and
    // this object must stay where it is. Tests can change its members after the observer is built,
    // and later calls see the new values.
    InsertionEditEnvironment environment(base::Clock* clock) {
        return InsertionEditEnvironment{
            .isAccessibilityTrusted = [this] { return trusted; },
            .frontmostBundleIdentifier = [this] { return frontmost; },
            .captureFocusedElement = [this](const std::string& id) -> std::shared_ptr<ObservedField> {
                log.push_back("capture " + id);
                // The last entry repeats once the list is used up: {1} gives field 1 on every
                // capture, {0, 2} gives nothing first and field 2 from then on. The list must not
                // be empty.
                int field = focusedFields[std::min(captures++, focusedFields.size() - 1)];
                return field ? std::make_shared<Field>(field) : nullptr;
            },
            .readValue = [this](const ObservedField& f) -> std::optional<std::string> {
                int id = dynamic_cast<const Field&>(f).id;
                // Logged before the lookup, so a read that finds no text still leaves an entry.
                log.push_back("read " + std::to_string(id));
                if (auto found = texts.find(id); found != texts.end()) return found->second;
                return std::nullopt;
            },
            .sleep = [clock](base::Clock::Duration d) { return sleepQuietly(clock, d); },
        };
    }
};

const std::string kDictation = "we use the post gress database";

// Must be declared before the observer it serves: the observer uses the executor and clock, and
// the report callback writes into this object.
struct Observation {
    base::ManualClock clock;
    base::ManualExecutor executor;
    std::vector<InsertionEditReport> reports;

    void observe(InsertionEditObserver& observer, const std::string& text = kDictation) {
        observer.observe(text, "org.example.Editor", "Editor", [this](InsertionEditReport r) { reports.push_back(r); });
    }
    // Lets the 60 s wait pass and the observation finish.
    void finish(InsertionEditObserver& observer) {
        // Lets the observation run up to its sleep. If none is pending, the clock is left alone,
        // since no timer would ever arrive.
        executor.runUntilIdle();
        if (observer.isPending()) {
            // The clock moves only once the timer is registered, so the 60 s count from a sleep
            // that has begun. A failed assertion returns from this helper only, and the calling
            // test goes on.
            ASSERT_TRUE(clock.waitForPendingTimers(1));
            clock.advance(60s);
        }
        // Waiting for an empty queue too makes sure no queued work is left when the caller checks
        // the log and reports.
        ASSERT_TRUE(executor.runUntil([&] { return !observer.isPending() && executor.pending() == 0; }));
    }
};

TEST(InsertionEditObserver, ReportsOnlyCorrectionsFoundInTheFieldThatReceivedThePaste) {
    const InsertionEditReport corrected{{{"post gress", "Postgres"}}, "org.example.Editor", "Editor"};
    struct Case {
        const char* name;
        std::vector<int> focusedFields;
        std::map<int, std::string> texts;
        std::optional<std::string> frontmost;
        std::vector<std::string> log;
        std::vector<InsertionEditReport> reports;
    };
    // The field captured at delivery is read first and trusted as the target, so the dictation may
    // sit after other text. Only if it is missing or unreadable, and the same application is still
    // in front, is focus captured again. A different field found that way must hold the
    // dictation's opening words: "we use the" qualifies, "we run the" does not.
    const Case cases[] = {
        {"the delivered field, corrected",
         {1},
         {{1, "Notes: we use the Postgres database"}},
         "org.example.Editor",
         {"capture org.example.Editor", "read 1"},
         {corrected}},
        {"the delivered field, unchanged: nothing to report",
         {1},
         {{1, kDictation}},
         "org.example.Editor",
         {"capture org.example.Editor", "read 1"},
         {}},
        {"delivered field unreadable, the same field found again",
         {1, 1},
         {},
         "org.example.Editor",
         {"capture org.example.Editor", "read 1", "capture org.example.Editor", "read 1"},
         {}},
        {"delivered field unreadable, another field without the dictation's opening words: never compared",
         {1, 2},
         {{2, "we run the Postgres database"}},
         "org.example.Editor",
         {"capture org.example.Editor", "read 1", "capture org.example.Editor", "read 2"},
         {}},
        {"delivered field unreadable, another field holding the dictation's opening words",
         {1, 2},
         {{2, "we use the Postgres database"}},
         "org.example.Editor",
         {"capture org.example.Editor", "read 1", "capture org.example.Editor", "read 2"},
         {corrected}},
        {"the user switched applications: no recapture",
         {1, 2},
         {{2, "we use the Postgres database"}},
         "org.example.Other",
         {"capture org.example.Editor", "read 1"},
         {}},
        {"nothing captured at delivery, the field found later holds the dictation",
         {0, 2},
         {{2, "x: we use the Postgres database"}},
         "org.example.Editor",
         {"capture org.example.Editor", "capture org.example.Editor", "read 2"},
         {corrected}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observation run;
        FakeAccessibility desktop;
        desktop.focusedFields = c.focusedFields;
        desktop.texts = c.texts;
        desktop.frontmost = c.frontmost;
        // Declared last, so it is destroyed before the desktop, clock and executor it refers to.
        InsertionEditObserver observer(run.executor, desktop.environment(&run.clock), 60s);
        run.observe(observer);
        run.finish(observer);
        EXPECT_EQ(desktop.log, c.log);
        EXPECT_EQ(run.reports, c.reports);
    }
}

TEST(InsertionEditObserver, ReadsOnlyAfterTheDelayAndNotAfterCancellation) {
    Observation run;
    FakeAccessibility desktop;
    desktop.texts = {{1, "we use the Postgres database"}};
    InsertionEditObserver observer(run.executor, desktop.environment(&run.clock), 60s);
    run.observe(observer);
    run.executor.runUntilIdle();
    ASSERT_TRUE(run.clock.waitForPendingTimers(1));
    // One second short of the delay: the log holds the capture made at delivery but no read yet.
    run.clock.advance(59s);
    run.executor.runUntilIdle();
    EXPECT_EQ(desktop.log, std::vector<std::string>{"capture org.example.Editor"});
    observer.cancel();
    // This completes the 60 s, so a read would show up now if the cancelled observation were still
    // alive.
    run.clock.advance(1s);
    run.executor.runUntilIdle();
    EXPECT_FALSE(observer.isPending());
    EXPECT_EQ(desktop.log, std::vector<std::string>{"capture org.example.Editor"});
    EXPECT_TRUE(run.reports.empty());
}

TEST(InsertionEditObserver, StartsNothingForBlankTextOrWithoutTrustButStillReplacesThePendingOne) {
    Observation run;
    FakeAccessibility desktop;
    desktop.texts = {{1, "we use the Postgres database"}};
    InsertionEditObserver observer(run.executor, desktop.environment(&run.clock), 60s);
    run.observe(observer);
    ASSERT_TRUE(observer.isPending());
    // Blank text starts nothing, yet it still ends the observation already pending.
    run.observe(observer, " \n\t");
    EXPECT_FALSE(observer.isPending());

    desktop.trusted = false;
    run.observe(observer);
    EXPECT_FALSE(observer.isPending());
    run.finish(observer);
    // The single capture belongs to the first call; neither the blank text nor the call without
    // trust adds another.
    EXPECT_EQ(desktop.log, std::vector<std::string>{"capture org.example.Editor"});
    EXPECT_TRUE(run.reports.empty());

    // With the inert environment, observing real text leaves nothing pending, so there is no wait
    // to run out.
    Observation inert;
    InsertionEditObserver quiet(inert.executor, InsertionEditEnvironment::inert(), 60s);
    inert.observe(quiet);
    EXPECT_FALSE(quiet.isPending());
}

}  // namespace
}  // namespace vantoril::app
