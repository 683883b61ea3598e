/*
 * Splits incoming recognition text into a committed part that only grows until reset and a ghost
 * part that each partial replaces. Punctuation commits at once; text without it starts a debounce
 * timer, and a timeout, an end of utterance or a manual call moves the ghost over. Each path
 * changes the state under the mutex, builds an update there, and delivers it after unlocking.
 * Every change other than the timer's own commit first invalidates the pending timer.
 */
#include "ossavin/shared/punctuation_commit_layer.h"

#include <vector>

#include "base/concurrency/cancellation.h"
#include "base/concurrency/sleep.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"

namespace ossavin {
namespace {

bool isWhitespaceCharacter(std::string_view grapheme) {
    const auto first = base::text::firstScalar(grapheme);
    return first && base::text::isWhiteSpace(*first);
}

bool endsWithWhitespace(const std::string& text) {
    if (text.empty()) return false;
    const std::vector<std::string_view> characters = base::text::graphemes(text);
    return !characters.empty() && isWhitespaceCharacter(characters.back());
}

}  // namespace

// The layer must be owned by a shared_ptr: the timer takes weak_from_this, which would otherwise
// be empty, and its commit would never run.
std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::create(double debounceTimeout,
                                                                       std::set<std::string> punctuationMarks,
                                                                       bool commitOnTimeout, base::Clock& timerClock,
                                                                       base::Clock& dateClock) {
    return std::shared_ptr<PunctuationCommitLayer>(new PunctuationCommitLayer(
        debounceTimeout, std::move(punctuationMarks), commitOnTimeout, timerClock, dateClock));
}

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, base::Clock& timerClock, base::Clock& dateClock)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      timerClock_(timerClock),
      dateClock_(dateClock),
      lastUpdateTime_(base::toSystemTime(dateClock.now())) {}

PunctuationCommitLayer::~PunctuationCommitLayer() = default;

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    updateCallback_ = callback ? std::make_shared<UpdateCallback>(std::move(callback)) : nullptr;
}

// Cancelling cannot stop a timer that is already past its sleep, so the generation moves on too
// and commitFromTimer turns the stale one away. The old task is returned so that the caller can
// destroy it after unlocking.
base::Task<void> PunctuationCommitLayer::invalidateDebounceLocked() {
    if (debounceTask_.valid()) debounceTask_.cancel();
    ++debounceGeneration_;
    return std::move(debounceTask_);
}

// The caller holds mutex_ and clears `retired` only after releasing it. The task captures copies
// and a weak pointer, so a sleeping timer does not keep the layer alive; the clock is a raw
// pointer and must stay valid during the sleep.
void PunctuationCommitLayer::startDebounceTimerLocked(std::vector<base::Task<void>>& retired) {
    retired.push_back(invalidateDebounceLocked());
    // Read after the invalidation above, so the new timer carries the current number.
    const std::uint64_t generation = debounceGeneration_;
    const std::weak_ptr<PunctuationCommitLayer> weak = weak_from_this();
    const double timeout = debounceTimeout_;
    const bool commitOnTimeout = commitOnTimeout_;
    base::Clock* clock = &timerClock_;
    debounceTask_ = base::Task<void>::detached([weak, timeout, commitOnTimeout, generation, clock] {
        try {
            base::sleepFor(base::secondsToDuration(timeout), *clock);
        } catch (...) {
            return;  // cancelled during the sleep
        }
        // With commitOnTimeout off, the timer runs out without any effect.
        if (base::isCancelled() || !commitOnTimeout) return;
        if (auto layer = weak.lock()) layer->commitFromTimer(generation);
    });
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdateLocked(std::string totalText,
                                                           std::optional<CommitReason> reason) const {
    return CommitLayerUpdate{committedText_, ghostText_, std::move(totalText), std::move(reason),
                             base::toSystemTime(dateClock_.now())};
}

// Must be called without mutex_, which it takes itself. The shared_ptr copy keeps the callback
// alive if another thread replaces it during the call, and calling it unlocked lets it use the
// layer without blocking on the mutex.
void PunctuationCommitLayer::deliver(const CommitLayerUpdate& update) {
    std::shared_ptr<UpdateCallback> callback;
    {
        std::lock_guard lock(mutex_);
        callback = updateCallback_;
    }
    if (callback) (*callback)(update);
}

// The caller holds mutex_. A space goes in only where the committed text does not already end in
// whitespace: "Hello" and "world" give "Hello world", while "Hello. " gets no second space.
void PunctuationCommitLayer::joinGhostLocked() {
    if (ghostText_.empty()) return;
    if (!committedText_.empty() && !endsWithWhitespace(committedText_)) committedText_ += ' ';
    committedText_ += ghostText_;
    ghostText_.clear();
}

// Commits up to the last punctuation mark and keeps the rest as ghost: "One. Two. Th" commits
// "One. Two. " and leaves "Th". The text is appended to what is committed, so it should hold only
// what follows earlier commits. Without a mark, the whole text becomes the ghost.
CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    std::vector<base::Task<void>> retired;
    CommitLayerUpdate update;
    {
        std::lock_guard lock(mutex_);
        retired.push_back(invalidateDebounceLocked());
        lastUpdateTime_ = base::toSystemTime(dateClock_.now());
        const std::vector<std::size_t> bounds = base::text::graphemeBoundaries(text);
        // bounds holds the start of every character plus the text's end.
        std::optional<std::size_t> markIndex;
        // Character i - 1 spans bounds[i - 1] to bounds[i], so i runs from the last boundary down
        // to 1; an empty text skips the loop.
        for (std::size_t i = bounds.size(); i-- > 1;) {
            const std::string mark = text.substr(bounds[i - 1], bounds[i] - bounds[i - 1]);
            if (punctuationMarks_.contains(mark)) {
                markIndex = i - 1;
                break;
            }
        }
        if (markIndex) {
            const std::size_t headEnd = bounds[*markIndex + 1];
            std::size_t runEnd = *markIndex + 1;
            // Whitespace after the mark belongs to the commit, so the ghost starts at a visible
            // character. The bound stops the run at the text's end, where the ghost becomes empty.
            while (runEnd + 1 < bounds.size() && isWhitespaceCharacter(std::string_view(text).substr(
                                                     bounds[runEnd], bounds[runEnd + 1] - bounds[runEnd]))) {
                ++runEnd;
            }
            const std::size_t tailStart = bounds[runEnd];
            const std::string mark = text.substr(bounds[*markIndex], headEnd - bounds[*markIndex]);
            committedText_ += text.substr(0, headEnd);
            // If nothing separates the mark from the tail, or the text ends at the mark, one space
            // is added so later text does not stick to it.
            committedText_ += tailStart > headEnd ? text.substr(headEnd, tailStart - headEnd) : std::string(" ");
            ghostText_ = text.substr(tailStart);
            update = makeUpdateLocked(committedText_ + ghostText_, CommitReason::punctuation(mark));
        } else {
            ghostText_ = text;
            startDebounceTimerLocked(retired);
            update = makeUpdateLocked(committedText_ + ghostText_, std::nullopt);
        }
    }
    // Released only now because a timer inside commitFromTimer may be waiting for mutex_; waiting
    // for that task under the lock could deadlock.
    retired.clear();
    deliver(update);
    return update;
}

void PunctuationCommitLayer::commitFromTimer(std::uint64_t generation) {
    CommitLayerUpdate update;
    {
        std::lock_guard lock(mutex_);
        // A newer call has changed the state since this timer started, or there is nothing left to
        // commit; neither case sends an update.
        if (debounceGeneration_ != generation || ghostText_.empty()) return;
        joinGhostLocked();
        update = makeUpdateLocked(committedText_, CommitReason::debounceTimeout());
    }
    deliver(update);
}

// Shared path of the end-of-utterance and manual commits. An update goes out even when the ghost
// is empty.
CommitLayerUpdate PunctuationCommitLayer::commitNow(CommitReason reason) {
    base::Task<void> retired;
    CommitLayerUpdate update;
    {
        std::lock_guard lock(mutex_);
        retired = invalidateDebounceLocked();
        lastUpdateTime_ = base::toSystemTime(dateClock_.now());
        joinGhostLocked();
        update = makeUpdateLocked(committedText_, std::move(reason));
    }
    // Drops the old timer outside the lock, before the callback runs.
    retired = base::Task<void>();
    deliver(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitNow(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitNow(CommitReason::manualCommit()); }

// Clears both texts but keeps the callback, which receives an empty update without a reason.
void PunctuationCommitLayer::reset() {
    base::Task<void> retired;
    CommitLayerUpdate update;
    {
        std::lock_guard lock(mutex_);
        retired = invalidateDebounceLocked();
        committedText_.clear();
        ghostText_.clear();
        lastUpdateTime_ = base::toSystemTime(dateClock_.now());
        update = makeUpdateLocked("", std::nullopt);
    }
    retired = base::Task<void>();
    deliver(update);
}

}  // namespace ossavin
