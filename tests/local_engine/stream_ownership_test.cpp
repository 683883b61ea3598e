// The turn of a recogniser shared by every session of one model: a call that
// waits for it runs its action only when its session is still the current
// one once the turn is its own.

#include "local_engine/streaming/stream_ownership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "core/catalog/vantoril_models.h"
#include "ended_session_failure.h"
#include "support/common/hold.h"
#include "support/common/lock_wait.h"
#include "support/common/poll.h"

namespace vantoril::local {
namespace {

using Use = StreamOwnership::Use;

TEST(StreamOwnershipTest, ACallWaitingForTheTurnNeverRunsOnceItsSessionIsCancelledOrReplaced) {
    // A call holds the turn, stood still inside its action, while a call of
    // a session that is current at that moment waits for the turn; the
    // session is then cancelled or replaced, and the held call let go. The
    // waiting call must fail as a session that has ended and never run its
    // action: it would act on the recogniser after the cancel's reset, or on
    // the stream of the session that replaced it. Behind its own session's
    // call stands for a session's call on its way to the turn (past the check
    // an append makes first) when the session ends: a session's one caller
    // cannot hold that moment open.
    enum class Holder { earlierSession, sameSession };
    enum class End { cancelled, replaced };
    struct Case {
        const char* name;
        Holder holder;
        End end;
    };
    const Case cases[] = {
        {"behind an earlier session's call, cancelled", Holder::earlierSession, End::cancelled},
        {"behind an earlier session's call, replaced", Holder::earlierSession, End::replaced},
        {"behind its own session's call, cancelled", Holder::sameSession, End::cancelled},
        {"behind its own session's call, replaced", Holder::sameSession, End::replaced},
    };
    const core::SpeechModelID model = core::VantorilModels::nemotronLatin1120;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamOwnership ownership(model);
        const std::uint64_t holding = ownership.claim(Use::live);
        test_support::Hold hold;
        std::thread inside([&] { ownership.inTurn(holding, [&] { hold.block(); }); });
        if (!hold.waitUntilReached()) {
            hold.release();
            inside.join();
            FAIL() << "the first call never entered the turn";
        }
        // The same session's next call, or one of a session opened while the
        // earlier one's call is still inside.
        const std::uint64_t waiter = c.holder == Holder::sameSession ? holding : ownership.claim(Use::live);

        std::atomic<pid_t> waitingThread{0};
        std::atomic<bool> ran{false};
        std::exception_ptr error;
        std::thread waiting([&] {
            waitingThread = test_support::threadID();
            try {
                ownership.inTurn(waiter, [&] { ran = true; });
            } catch (...) {
                error = std::current_exception();
            }
        });
        // Asleep on a lock of the ownership: the turn, the one lock held now.
        const bool waited = test_support::pollUntil(
            [&] { return test_support::waitsOnLockWithin(waitingThread, &ownership, sizeof ownership); },
            test_support::kMachineBound);
        EXPECT_FALSE(ran);

        int resets = 0;
        std::uint64_t newer = 0;
        if (c.end == End::cancelled)
            ownership.cancel(waiter, [&] { ++resets; });
        else
            newer = ownership.claim(Use::live);
        hold.release();
        inside.join();
        waiting.join();
        ASSERT_TRUE(waited) << "the second call never waited for the turn";

        EXPECT_FALSE(ran) << "a call that waited for the turn ran after its session had ended";
        EXPECT_TRUE(failedAsAnEndedSession(error, "The streaming session has ended: " + model.rawValue));
        if (c.end == End::cancelled) {
            // The cancel reset the recogniser at once, while the turn was held.
            EXPECT_EQ(resets, 1);
        } else {
            // The turn is free again, and the newer session's call runs in it.
            bool newerRan = false;
            ownership.inTurn(newer, [&] { newerRan = true; });
            EXPECT_TRUE(newerRan);
        }
    }
}

}  // namespace
}  // namespace vantoril::local
