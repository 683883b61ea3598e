// Reading another application's clipboard on a private X server, from owners
// that answer at once, in INCR chunks, too much, or never.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/clipboard_reader.h"
#include "support/x11/clipboard_owner.h"
#include "support/x11/xvfb_server.h"

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;
using vantoril::testing::ClipboardOwner;
// Lets the case tables write serving({...}) without the class name. The pointer has a fixed
// parameter type, so braced lists still convert.
constexpr auto serving = &ClipboardOwner::serving;
using Kind = ClipboardReadError::Kind;
using Formats = std::vector<ClipboardFormat>;

// Bytes no text codec would keep intact: NULs, high bytes, a CR LF.
std::string binary(std::size_t size) {
    std::string bytes(size, '\0');
    // The i / 251 term shifts the pattern so that it does not repeat every 256 bytes: byte 0 is 0
    // but byte 256 is (1792 + 1) % 256 = 1. A chunk that is lost or out of place therefore shows
    // up in a comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

ClipboardReadLimits within(std::chrono::milliseconds time, std::size_t bytes = ClipboardReadLimits::defaultBytes) {
    ClipboardReadLimits limits;
    limits.time = time;
    limits.bytes = bytes;
    return limits;
}

// Returns the kind of a failed read, or nullopt when the read succeeds, whose contents are
// dropped. Exceptions other than ClipboardReadError pass through.
std::optional<Kind> failureOf(const std::string& display, const ClipboardReadLimits& limits,
                              std::stop_token stop = {}) {
    try {
        readClipboard(display, limits, std::move(stop));
    } catch (const ClipboardReadError& error) {
        return error.kind();
    }
    return std::nullopt;
}

class ClipboardReader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(server_.display().empty()); }
    const std::string& display() const { return server_.display(); }

    vantoril::testing::XvfbServer server_;
};

TEST_F(ClipboardReader, KeepsTheTextUriAndImageFormatsTheOwnerOffers) {
    // These bytes are no real PNG, so the comparison holds only if the reader passes image data on
    // without decoding it.
    const std::string png = binary(300);
    struct Case {
        const char* name;
        ClipboardOwner::Options owner;
        Formats expected;
    };
    // The expected order is the reader's, not the owner's: the first case offers image/png first
    // and gets it back last. UTF8_STRING comes out under the name text/plain.
    const Case cases[] = {
        {"every kept format, in order, and nothing else",
         serving({{"image/png", png},
                  {"UTF8_STRING", "h\xc3\xa9llo"},
                  {"text/html", "<b>h\xc3\xa9llo</b>"},
                  {"text/uri-list", "file:///tmp/a%20b\r\n"},
                  {"x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b"},
                  {"application/x-private", "not kept"}}),
         {{"text/plain", "h\xc3\xa9llo"},
          {"text/html", "<b>h\xc3\xa9llo</b>"},
          {"text/uri-list", "file:///tmp/a%20b\r\n"},
          {"x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b"},
          {"image/png", png}}},
        {"text from the MIME target",
         serving({{"text/plain;charset=utf-8", "\xc3\xbcnicode"}}),
         {{"text/plain", "\xc3\xbcnicode"}}},
        {"UTF8_STRING before the MIME target",
         serving({{"text/plain;charset=utf-8", "second"}, {"UTF8_STRING", "first"}}),
         {{"text/plain", "first"}}},
        {"an owner without TARGETS is asked for each format",
         serving({{"UTF8_STRING", "old client"}, {"image/png", png}}).withoutTargets(),
         {{"text/plain", "old client"}, {"image/png", png}}},
        {"a listed format the owner refuses is left out",
         serving({{"UTF8_STRING", "text"}}).refusing({"text/html", "text/plain;charset=utf-8"}),
         {{"text/plain", "text"}}},
        {"an empty value is kept as empty", serving({{"UTF8_STRING", ""}}), {{"text/plain", ""}}},
        {"nothing kept is offered", serving({{"application/x-private", "x"}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardOwner owner(display(), c.owner);
        // Without this check an owner that failed to take the selection would look like an empty
        // clipboard, and the last case would pass for the wrong reason.
        ASSERT_TRUE(owner.owns());
        EXPECT_EQ(readClipboard(display()), c.expected);
    }
}

TEST_F(ClipboardReader, AClipboardNobodyOwnsIsEmpty) {
    EXPECT_EQ(readClipboard(display()), Formats{});
    {
        ClipboardOwner owner(display(), serving({{"UTF8_STRING", "gone soon"}}));
        // Proves that the owner was really serving, so the empty result after this block comes
        // from its departure.
        ASSERT_EQ(readClipboard(display()).size(), 1u);
    }
    // The owner closed its connection, and the selection with it.
    EXPECT_EQ(readClipboard(display()), Formats{});
}

TEST_F(ClipboardReader, ALargeValueArrivesInIncrementalChunks) {
    // Not a multiple of the chunk: the last chunk is short.
    const std::string image = binary(3 * 1024 * 1024 + 17);
    ClipboardOwner owner(display(), serving({{"UTF8_STRING", "caption"}, {"image/png", image}}).inChunksOf(64 * 1024));
    ASSERT_TRUE(owner.owns());
    Formats read = readClipboard(display());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], (ClipboardFormat{"text/plain", "caption"}));
    EXPECT_EQ(read[1].mimeType, "image/png");
    EXPECT_EQ(read[1].data.size(), image.size());
    // Compared through EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read[1].data == image);
}

TEST_F(ClipboardReader, KeepsNoMoreThanTheByteLimitAcrossAllFormats) {
    // Ten seconds is ample for a few kilobytes, so the byte limit is what decides these cases.
    const ClipboardReadLimits limits = within(10s, 4096);
    struct Case {
        const char* name;
        ClipboardOwner::Options owner;
        std::optional<Kind> failure;
    };
    // The limit is inclusive: 4096 bytes pass and 4097 fail. It covers the sum of the formats, so
    // two values of 3000 fail at 6000 although each would fit. In the last case the announced size
    // of 100 is far below the 5000 bytes sent, so the reader has to count what arrives.
    const Case cases[] = {
        {"one value at the limit", serving({{"UTF8_STRING", std::string(4096, 'a')}}), std::nullopt},
        {"one value over it", serving({{"UTF8_STRING", std::string(4097, 'a')}}), Kind::tooLarge},
        {"two values over it together",
         serving({{"UTF8_STRING", std::string(3000, 'a')}, {"text/html", std::string(3000, 'b')}}), Kind::tooLarge},
        {"chunks announced as over it", serving({{"image/png", binary(5000)}}).inChunksOf(1024), Kind::tooLarge},
        {"chunks announced as small that grow over it", serving({{"image/png", binary(5000)}}).inChunksOf(1024, 100),
         Kind::tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardOwner owner(display(), c.owner);
        ASSERT_TRUE(owner.owns());
        EXPECT_EQ(failureOf(display(), limits), c.failure);
    }
}

TEST_F(ClipboardReader, AnOwnerThatNeverAnswersRunsIntoTheTimeLimit) {
    ClipboardOwner owner(display(), serving({{"UTF8_STRING", "never sent"}}).neverAnswering());
    ASSERT_TRUE(owner.owns());
    EXPECT_EQ(failureOf(display(), within(300ms)), Kind::timedOut);
    // At least one request reached the owner, so the time ran out waiting for its answer and not
    // before asking.
    EXPECT_GE(owner.requests(), 1);
}

TEST_F(ClipboardReader, StopsWaitingForAnOwnerWhenAskedTo) {
    ClipboardOwner owner(display(), serving({{"UTF8_STRING", "never sent"}}).neverAnswering());
    ASSERT_TRUE(owner.owns());
    // Declared before the jthread that uses it, as is the owner, so the thread is joined before
    // either is destroyed.
    std::stop_source stop;
    // Only the request to stop can end this read within the test's run.
    std::jthread canceller([&] {
        while (owner.requests() == 0) std::this_thread::sleep_for(5ms);
        // By now the owner has been asked, so the stop request meets a read that is already under
        // way.
        stop.request_stop();
    });
    // A stop leaves as the general CancellationError, which failureOf does not translate into a
    // kind, so the read is called directly here.
    EXPECT_THROW(readClipboard(display(), within(600s), stop.get_token()), base::CancellationError);
}

TEST_F(ClipboardReader, AServerThatGoesAwayEndsTheReadWithAnError) {
    const std::string name = display();
    {
        ClipboardOwner owner(name, serving({{"UTF8_STRING", "never sent"}}).neverAnswering());
        ASSERT_TRUE(owner.owns());
        // The async policy is needed: a deferred call would not start until get, and the loop
        // below would wait for ever for a request.
        auto read = std::async(std::launch::async, [&name] { return failureOf(name, within(600s)); });
        while (owner.requests() == 0) std::this_thread::sleep_for(5ms);
        // The server is killed after the read has reached the owner, so the connection breaks in
        // mid-read.
        server_.kill();
        // Getting the result inside the block keeps the owner alive until the read has ended.
        EXPECT_EQ(read.get(), Kind::connectionLost);
    }
    // A read that starts once the server is gone fails to connect at all, which has a kind of its
    // own, apart from losing a working connection.
    EXPECT_EQ(failureOf(name, {}), Kind::connectionFailed);
}

}  // namespace
}  // namespace platform::x11
