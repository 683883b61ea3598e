/*
 * Tests a slot that admits one streaming session at a time and remembers a cancellation that
 * arrives while the session is still being created. A claim reserves the slot, then either install
 * stores the finished session or abandonClaim gives the place up; release empties an active slot
 * but only marks a starting one as cancelled. The first test walks these states on one thread. The
 * others drive the slot through an owner class that locks around slot operations and creates the
 * session unlocked, with an engine that can be held in the middle of creation.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/concurrency/task.h"
#include "core/engines/speech_engine_error.h"
#include "core/engines/speech_engine_registry.h"
#include "core/engines/streaming_session_slot.h"
#include "core/engines/test_engine.h"

namespace vantoril::core {
namespace {

using testing_support::CollectingSession;
using testing_support::descriptorFor;
using testing_support::TestEngine;

// A snapshot of what the slot reports, comparable as a whole, so a check also catches a change in
// a field the step should have left alone.
struct SlotView {
    bool hasSession;
    std::optional<std::string> model;
    bool starting;
    bool cancelled;
    bool occupied;

    friend bool operator==(const SlotView&, const SlotView&) = default;
};

SlotView view(const StreamingSessionSlot& slot) {
    std::optional<std::string> model;
    if (slot.modelID()) model = slot.modelID()->rawValue;
    return {slot.session() != nullptr, model, slot.isStarting(), slot.cancelledWhileStarting(), slot.isOccupied()};
}

// Expects a slot that is already claimed. A refused claim must leave the model and the flags of
// the current holder as they were, hence the comparison before and after.
void expectBusy(StreamingSessionSlot& slot) {
    const SlotView before = view(slot);
    try {
        slot.claim("local.other");
        FAIL() << "claim on an occupied slot must fail";
    } catch (const SpeechEngineError& error) {
        EXPECT_EQ(error.kind(), SpeechEngineError::Kind::unavailable);
        EXPECT_STREQ(error.what(), "A transcription session is already active");
    }
    EXPECT_EQ(view(slot), before) << "a failed claim changes nothing";
}

TEST(StreamingSessionSlot, OperationsAsTabled) {
    auto session = std::make_shared<CollectingSession>("m", nullptr);
    const std::optional<std::string> m = "m";
    const std::optional<std::string> none;

    StreamingSessionSlot slot;
    EXPECT_EQ(view(slot), (SlotView{false, none, false, false, false}));
    EXPECT_EQ(slot.release(), nullptr) << "release on an empty slot";
    EXPECT_EQ(view(slot), (SlotView{false, none, false, false, false}));

    // starting -> active -> empty
    slot.claim("m");
    EXPECT_EQ(view(slot), (SlotView{false, m, true, false, true}));
    expectBusy(slot);
    EXPECT_TRUE(slot.install(session));
    EXPECT_EQ(view(slot), (SlotView{true, m, false, false, true}));
    expectBusy(slot);
    EXPECT_EQ(slot.release(), session);
    EXPECT_EQ(view(slot), (SlotView{false, none, false, false, false}));

    // starting -> cancelled -> install answers false and drops the model
    slot.claim("m");
    // There is no session to hand back yet, so release answers null and sets the cancel flag. The
    // slot stays occupied until the creator calls install or abandonClaim.
    EXPECT_EQ(slot.release(), nullptr);
    EXPECT_EQ(view(slot), (SlotView{false, m, true, true, true}));
    expectBusy(slot);
    EXPECT_FALSE(slot.install(session));
    EXPECT_EQ(view(slot), (SlotView{false, none, false, true, false})) << "install keeps the cancel flag";
    slot.claim("m");
    EXPECT_EQ(view(slot), (SlotView{false, m, true, false, true})) << "the next claim clears it";

    // starting -> cancelled -> abandoned
    EXPECT_EQ(slot.release(), nullptr);
    slot.abandonClaim();
    // Abandoning frees the slot but keeps the cancel flag, just as the refused install does; the
    // next claim resets it.
    EXPECT_EQ(view(slot), (SlotView{false, none, false, true, false}));
    slot.claim("n");
    EXPECT_EQ(view(slot), (SlotView{false, std::optional<std::string>("n"), true, false, true}));

    // starting -> empty by abandonClaim
    slot.abandonClaim();
    // The flag is clear this time because the claim of "n" reset it and no release followed.
    EXPECT_EQ(view(slot), (SlotView{false, none, false, false, false}));
}

// The owner of a slot, driving it as the transcription coordinator does: a
// mutex held only around slot operations, never while a session is created.
class SlotOwner {
public:
    explicit SlotOwner(SpeechEngineRegistry registry) : registry_(std::move(registry)) {}

    std::shared_ptr<StreamingTranscriptionSession> start(const SpeechModelID& model) {
        std::shared_ptr<SpeechEngine> engine;
        {
            std::lock_guard lock(mutex_);
            // Claimed before anything slow happens, so a second start fails here at once. When
            // claim throws, the slot belongs to another caller, and abandonClaim must not be
            // called for it.
            slot_.claim(model);
            engine = registry_.engine(model);
            if (!engine) {
                // The claim has already succeeded, so it has to be undone before throwing, or the
                // slot would stay occupied with no creator left to free it.
                slot_.abandonClaim();
                throw SpeechEngineError::unsupportedModel(model);
            }
        }
        std::shared_ptr<StreamingTranscriptionSession> session;
        try {
            // Runs without the mutex because creation can block. With the mutex held, cancel and
            // state would have to wait until creation ended.
            session = engine->makeStreamingSession(
                StreamingSessionConfiguration(model, {}, TranscriptionMode::dictation), nullptr);
        } catch (...) {
            std::lock_guard lock(mutex_);
            slot_.abandonClaim();
            throw;
        }
        bool kept;
        {
            std::lock_guard lock(mutex_);
            // Answers false if cancel ran during creation. The answer and the storing of the
            // session happen under one lock, so a cancel comes either before, and is seen here, or
            // after, and finds the session in the slot.
            kept = slot_.install(session);
        }
        if (!kept) {
            // The slot did not take the session, so no later cancel can reach it; this caller is
            // the one that has to end it.
            session->cancel();
            throw base::CancellationError();
        }
        return session;
    }

    void cancel() {
        std::shared_ptr<StreamingTranscriptionSession> session;
        {
            std::lock_guard lock(mutex_);
            session = slot_.release();
        }
        // Null for an empty slot and for one still starting; in the second case start sees the
        // flag and cancels the session itself. The call is made without the mutex, so a slow
        // cancel doesn't block the slot.
        if (session) session->cancel();
    }

    SlotView state() {
        std::lock_guard lock(mutex_);
        return view(slot_);
    }

private:
    std::mutex mutex_;
    StreamingSessionSlot slot_;
    SpeechEngineRegistry registry_;
};

TEST(StreamingSessionSlot, CancelDuringCreationDisposesOfTheLateSession) {
    auto engine = std::make_shared<TestEngine>("test", std::vector{descriptorFor("local.live")});
    SlotOwner owner(SpeechEngineRegistry({engine}));
    engine->holdSessionCreation();

    base::Task<std::shared_ptr<StreamingTranscriptionSession>> starting([&] { return owner.start("local.live"); });
    // From here the slot is claimed and the creator is blocked in the engine without holding the
    // owner's mutex, so the calls below can't deadlock.
    engine->waitUntilCreationBlocked();
    EXPECT_THROW((void)owner.start("local.live"), SpeechEngineError) << "no second session beside a starting one";

    owner.cancel();  // arrives while the session is being created
    EXPECT_EQ(owner.state(), (SlotView{false, std::optional<std::string>("local.live"), true, true, true}));
    EXPECT_THROW((void)owner.start("local.live"), SpeechEngineError) << "still occupied until the creator is done";

    engine->releaseSessionCreation();
    EXPECT_THROW((void)starting.wait(), base::CancellationError);
    // The engine still made the session after the cancel: the flag in the slot doesn't interrupt
    // creation, it only decides what happens to the result.
    ASSERT_EQ(engine->madeSessions().size(), 1u);
    EXPECT_TRUE(engine->madeSessions()[0]->cancelled()) << "the creator cancels the session the slot never held";
    EXPECT_FALSE(owner.state().occupied);

    auto next = owner.start("local.live");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(owner.state(), (SlotView{true, std::optional<std::string>("local.live"), false, false, true}));
    owner.cancel();
    EXPECT_TRUE(engine->madeSessions()[1]->cancelled());
    EXPECT_FALSE(owner.state().occupied);
}

TEST(StreamingSessionSlot, FailedCreationFreesTheSlot) {
    auto engine = std::make_shared<TestEngine>("test", std::vector{descriptorFor("local.live")});
    SlotOwner owner(SpeechEngineRegistry({engine}));
    engine->holdSessionCreation();

    base::Task<std::shared_ptr<StreamingTranscriptionSession>> starting([&] { return owner.start("local.live"); });
    engine->waitUntilCreationBlocked();
    owner.cancel();
    // Cancelling the owner only marked the slot. Cancelling the task makes the engine's held wait
    // throw, so start leaves through its handler and abandons the claim.
    starting.cancel();  // the creation itself gives up
    EXPECT_THROW((void)starting.wait(), base::CancellationError);
    // Free again, with the cancel flag still set because no claim has followed.
    EXPECT_EQ(owner.state(), (SlotView{false, std::nullopt, false, true, false}));
    EXPECT_TRUE(engine->madeSessions().empty());

    // Fails at the registry lookup, before the engine is asked, so the hold that is still in place
    // doesn't block this call.
    EXPECT_THROW((void)owner.start("local.unknown"), SpeechEngineError);
    EXPECT_FALSE(owner.state().occupied) << "an unknown model leaves the slot free";
    // Creation is still held. The next start runs on the test's own thread and would wait forever
    // without this.
    engine->releaseSessionCreation();
    EXPECT_NE(owner.start("local.live"), nullptr);
}

}  // namespace
}  // namespace vantoril::core
