// The keyboard grab that sees a bound key go up, against a real compositor
// (headless sway) whose bindings keep the presses of Control+F9 and
// Control+Escape from every client (and, with a release binding, the
// release of Control+F9), with keys held and let go on one keyboard of the
// seat.
#include "platform/wayland/held_key_grab.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/common/poll.h"
#include "support/wayland/headless_sway.h"
#include "support/wayland/seat_input_method.h"
#include "support/wayland/seat_keyboard.h"

namespace {

using platform::wayland::HeldKeyGrab;
using platform::wayland::WaylandError;

constexpr std::uint32_t kControlKey = 0xffe3, kF9Key = 0xffc6, kEscapeKey = 0xff1b, kOtherKey = 'a';
constexpr const char* kBindings = "bindsym --no-repeat Ctrl+F9 nop held\nbindsym Ctrl+Escape nop other";
// The application's lines bind the release as well.
constexpr const char* kReleaseBinding = "\nbindsym --release Ctrl+F9 nop released";

struct KeySequence {
    const char* name;
    // Keys by name with + for down and - for up; "grab" takes the keyboard.
    const char* steps;
    bool f9WentUp;
    bool releaseBinding = false;
};

void PrintTo(const KeySequence& sequence, std::ostream* out) { *out << sequence.name; }

class HeldKeyGrabTest : public testing::TestWithParam<KeySequence> {
protected:
    void SetUp() override {
        if (sway_.unavailableReason()) GTEST_SKIP() << *sway_.unavailableReason();
        keyboard_ = std::make_unique<vantoril::testing::SeatKeyboard>(sway_.socket());
    }

    vantoril::testing::HeadlessSway sway_{std::string(kBindings) + (GetParam().releaseBinding ? kReleaseBinding : "")};
    std::unique_ptr<vantoril::testing::SeatKeyboard> keyboard_;
};

TEST_P(HeldKeyGrabTest, SeesTheBoundKeyGoUpWhereSwayRunsNoReleaseBindingForIt) {
    std::unique_ptr<HeldKeyGrab> grab;
    std::istringstream steps(GetParam().steps);
    for (std::string step; steps >> step;) {
        if (step == "grab") {
            ASSERT_NO_THROW(grab = std::make_unique<HeldKeyGrab>(sway_.socket(), kF9Key));
            continue;
        }
        const std::string key = step.substr(0, step.size() - 1);
        const std::uint32_t keysym = key == "ctrl"     ? kControlKey
                                     : key == "f9"     ? kF9Key
                                     : key == "escape" ? kEscapeKey
                                                       : kOtherKey;
        if (step.back() == '+')
            keyboard_->press(keysym);
        else
            keyboard_->release(keysym);
    }
    ASSERT_TRUE(grab);
    const bool expected = GetParam().f9WentUp;
    test_support::pollUntil([&] { return grab->dispatch() == expected; });
    // Time for events that would change the answer to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(grab->dispatch(), expected);
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldKeyGrabTest,
                         testing::Values(KeySequence{"Alone", "ctrl+ f9+ grab f9- ctrl-", true},
                                         KeySequence{"OtherKeyLetGoFirst", "ctrl+ f9+ grab a+ a- f9- ctrl-", true},
                                         KeySequence{"OtherKeyLetGoAfter", "ctrl+ f9+ grab a+ f9- a- ctrl-", true},
                                         KeySequence{"OtherKeyHeldFromBefore", "ctrl+ f9+ a+ grab a- f9- ctrl-", true},
                                         KeySequence{"OnlyOtherKeys", "ctrl+ f9+ grab a+ a- ctrl-", false},
                                         // Another binding's key is released to the grab too.
                                         KeySequence{"AnotherBoundKey", "ctrl+ f9+ grab escape+ escape-", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where sway runs the release binding, it hands the key's release to the
// binding alone: the grab sees it only once another key went down during
// the hold, which makes sway drop the binding. Neither half of a tap made
// during the grab reaches it.
INSTANTIATE_TEST_SUITE_P(WithAReleaseBinding, HeldKeyGrabTest,
                         testing::Values(KeySequence{"Alone", "ctrl+ f9+ grab f9- ctrl-", false, true},
                                         KeySequence{"ControlLetGoFirst", "ctrl+ f9+ grab ctrl- f9-", false, true},
                                         KeySequence{"OtherKeyLetGoFirst", "ctrl+ f9+ grab a+ a- f9- ctrl-", true,
                                                     true},
                                         KeySequence{"ATapDuringTheGrab", "grab ctrl+ f9+ f9- ctrl-", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// As it begins, the grab learns which modifiers are down on the seat's
// keyboard: those of a shortcut still held, none after a tap.
TEST(HeldKeyGrab, SeesWhetherTheNamedModifiersAreDownAsItBegins) {
    vantoril::testing::HeadlessSway sway(std::string(kBindings) + kReleaseBinding);
    if (sway.unavailableReason()) GTEST_SKIP() << *sway.unavailableReason();
    vantoril::testing::SeatKeyboard keyboard(sway.socket());
    struct Case {
        const char* name;
        bool held;
        std::vector<std::string> modifiers;
        bool down;
    };
    const Case cases[] = {
        {"the shortcut held", true, {"Control"}, true},
        {"after a tap", false, {"Control"}, false},
        {"the shortcut held, a modifier it lacks named", true, {"Control", "Mod1"}, false},
        {"the shortcut held, no modifier named", true, {}, false},
        {"the shortcut held, a modifier the keymap lacks", true, {"Control", "NoSuchModifier"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keyboard.press(kControlKey);
        keyboard.press(kF9Key);
        if (!c.held) {
            keyboard.release(kF9Key);
            keyboard.release(kControlKey);
        }
        std::unique_ptr<HeldKeyGrab> grab;
        ASSERT_NO_THROW(grab = std::make_unique<HeldKeyGrab>(sway.socket(), kF9Key, c.modifiers));
        EXPECT_EQ(grab->modifiersDown(), c.down);
        grab.reset();
        if (c.held) {
            keyboard.release(kF9Key);
            keyboard.release(kControlKey);
        }
    }
}

TEST(HeldKeyGrab, OneInputMethodServesTheSeatAndOnlyASeatWithAKeyboard) {
    vantoril::testing::HeadlessSway sway;
    if (sway.unavailableReason()) GTEST_SKIP() << *sway.unavailableReason();
    EXPECT_THROW((HeldKeyGrab{sway.socket(), kF9Key}), WaylandError);
    vantoril::testing::SeatKeyboard keyboard(sway.socket());
    auto first = std::make_unique<HeldKeyGrab>(sway.socket(), kF9Key);
    EXPECT_THROW((HeldKeyGrab{sway.socket(), kF9Key}), WaylandError);
    EXPECT_THROW((vantoril::testing::SeatInputMethod{sway.socket()}), std::runtime_error);
    first.reset();
    EXPECT_NO_THROW((HeldKeyGrab{sway.socket(), kF9Key}));
    // An input method that takes no grab (a language's) serves the seat as
    // well. The refused grab ends without a protocol error, which libwayland
    // would report on standard error: the compositor made no grab object.
    {
        vantoril::testing::SeatInputMethod other(sway.socket());
        ::testing::internal::CaptureStderr();
        EXPECT_THROW((HeldKeyGrab{sway.socket(), kF9Key}), WaylandError);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("error"), std::string::npos) << said;
    }
    EXPECT_NO_THROW((HeldKeyGrab{sway.socket(), kF9Key}));
}

// A short-lived virtual keyboard (wtype's) sends a key and goes: no keyboard
// of the seat is in use until a key on another one, though the seat still
// has a keyboard. sway 1.7 crashes when a grab is made then.
TEST(HeldKeyGrab, NoGrabWhileNoKeyboardIsInUseAndSwayStaysUp) {
    vantoril::testing::HeadlessSway sway;
    if (sway.unavailableReason()) GTEST_SKIP() << *sway.unavailableReason();
    if (::access("/usr/bin/wtype", X_OK) != 0) GTEST_SKIP() << "wtype is not installed";
    vantoril::testing::SeatKeyboard keeper(sway.socket());
    auto typeOnAShortLivedKeyboard = [&] {
        // wtype returns once its keyboard typed the letter and left.
        sway.output("wtype -k a");
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        typeOnAShortLivedKeyboard();
        EXPECT_THROW((HeldKeyGrab{sway.socket(), kF9Key}), WaylandError);
        EXPECT_NO_THROW(sway.run("nop")) << "sway is gone\n" << sway.log();
        keeper.press(kOtherKey);
        keeper.release(kOtherKey);
        EXPECT_NO_THROW((HeldKeyGrab{sway.socket(), kF9Key})) << "a key on the keeper put no keyboard in use";
    }
}

}  // namespace
