/*
 * Checks decoding of OpenAI transcription answers, summing of their usage figures and mapping of
 * their language codes. The global operator new and delete are replaced for the whole binary, so
 * two shared counters follow the heap. The memory test resets the peak counter just before
 * decoding and reads it straight after; the other tests ignore the counters.
 */
#include "cloud/openai/transcription_response.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "base/json/coding_error.h"

// Counts the heap bytes this test binary holds, so a test can see how much
// memory decoding one answer takes at its peak.
namespace {
// Constant-initialised, so allocations made before main by other static objects are counted
// correctly too.
std::atomic<std::size_t> heldBytes{0};
// Only rises by itself; a test that wants a local peak must first store the current heldBytes
// here.
std::atomic<std::size_t> peakBytes{0};
}  // namespace

// A request for zero bytes must still give a non-null pointer, which malloc(0) doesn't promise,
// hence the one byte. The default array and nothrow forms end up here as well.
void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    // Counts the usable size, not the requested one, because delete can ask for the same figure
    // again from the pointer alone. The atomic += returns the new total, so held includes this
    // block even when other threads allocate.
    const std::size_t held = heldBytes += malloc_usable_size(block);
    std::size_t peak = peakBytes.load();
    // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (held > peak && !peakBytes.compare_exchange_weak(peak, held)) {}
    return block;
}
void operator delete(void* block) noexcept {
    if (!block) return;
    // The size has to be read before free, after which the block may not be touched.
    heldBytes -= malloc_usable_size(block);
    std::free(block);
}
// Sized deletes go through the same bookkeeping; otherwise heldBytes would never come down for
// them.
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace vantoril::cloud {
namespace {

using core::SpeechLanguage;
using Usage = OpenAITranscriptionResponse::Usage;

// Text is required at the top and in a segment, a null optional reads as absent, and a wrong type
// is an error, not a default.
TEST(TranscriptionResponseTest, DecodesStrictlyAndIgnoresUnknownKeys) {
    const auto full = OpenAITranscriptionResponse::decode(R"({
        "text": "hi", "extra": [1, 2],
        "languages": [{"code": "en_US"}],
        "segments": [{"text": "a", "start": 1.5, "speaker": "A"}, {"text": "b", "end": null}],
        "usage": {"type": "tokens", "input_tokens": 3, "input_token_details": {"audio_tokens": 2}}})");
    EXPECT_EQ(full.text, "hi");
    ASSERT_TRUE(full.segments);
    EXPECT_EQ((*full.segments)[0], (OpenAITranscriptionResponse::Segment{"a", 1.5, std::nullopt, "A"}));
    EXPECT_FALSE((*full.segments)[1].end);
    ASSERT_TRUE(full.usage);
    EXPECT_EQ(full.usage->inputTokenDetails->audioTokens, 2);
    // Encoding leaves absent fields out and reads back to the same record.
    const auto encoded = full.toJSON();
    EXPECT_FALSE(encoded.find("segments")->asArray()[0].find("end"));
    EXPECT_EQ(OpenAITranscriptionResponse::fromJSON(encoded), full);

    // In order: no text, text of the wrong type, a segment without text, a token count given as a
    // string, and input that isn't JSON. They share one exception type, so callers need a single
    // catch.
    for (const char* bad : {R"({"segments": []})", R"({"text": 5})", R"({"text": "x", "segments": [{"start": 1}]})",
                            R"({"text": "x", "usage": {"input_tokens": "3"}})", "not json"}) {
        EXPECT_THROW(OpenAITranscriptionResponse::decode(bad), base::json::DecodingError) << bad;
    }
}

// Decoding keeps what the answer carries for us and skips the rest unread:
// its memory stays within a small multiple of the body, however the body is
// shaped.
TEST(TranscriptionResponseTest, DecodingTakesMemoryInProportionToTheBody) {
    // Each segment takes about 37 bytes and each padding entry 3, so the body is near 3.7 million
    // bytes and the limit near 11 million. The many tiny objects are the costly shape: a node for
    // each would far outweigh its two characters.
    std::string body = R"({"text":"hello","segments":[)";
    for (int i = 0; i < 20000; ++i) body += std::string(i ? "," : "") + R"({"text":"w","start":1.5,"x":[{},{}]})";
    body += R"(],"padding":[)";
    for (int i = 0; i < 1'000'000; ++i) body += i ? ",{}" : "{}";
    body += "]}";
    // Taken once the body is complete, so the body itself isn't charged to decoding.
    const std::size_t before = heldBytes.load();
    // Forgets the higher peaks left by growing the body string.
    peakBytes = before;
    const auto decoded = OpenAITranscriptionResponse::decode(body);
    // Read before the assertions, whose own allocations could raise the peak.
    const std::size_t peak = peakBytes.load() - before;
    ASSERT_EQ(decoded.segments->size(), 20000u);
    // The parser keeps a run of punctuation as one token (up to the body's
    // size), and the segments are kept: a tree of the whole body would take
    // twenty times its size.
    EXPECT_LT(peak, 3 * body.size()) << "peak " << peak << " bytes for a body of " << body.size();
}

// The limit is inclusive: a list of exactly that many entries decodes, and one more entry throws.
TEST(TranscriptionResponseTest, LongListsAreRefused) {
    for (const auto& [list, limit] :
         {std::pair{"segments", kMaximumResponseSegments}, std::pair{"languages", kMaximumResponseLanguages}}) {
        SCOPED_TRACE(list);
        // The conversion to std::string makes this compare text; list is a plain C string pointer.
        const std::string entry = std::string(list) == "segments" ? R"({"text":""})" : R"({"code":"en"})";
        // Left open without "]}" so that both checks below can finish the same prefix in their own
        // way.
        std::string body = R"({"text":"x",")" + std::string(list) + R"(":[)";
        for (std::size_t i = 0; i < limit; ++i) body += (i ? "," : "") + entry;
        EXPECT_NO_THROW(OpenAITranscriptionResponse::decode(body + "]}"));
        EXPECT_THROW(OpenAITranscriptionResponse::decode(body + "," + entry + "]}"), base::json::DecodingError);
    }
}

// Clamping happens at each addition, not once at the end: largest, largest, -5 stays at largest
// after the second step and then gives largest - 5. The two halves are 2^62 each and make 2^63,
// one past the top.
TEST(UsageAccumulatorTest, SumsSaturateInsteadOfWrappingAround) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
    const struct {
        const char* name;
        std::vector<std::int64_t> figures;
        std::int64_t expected;
    } cases[] = {
        {"one past the top", {largest, 1}, largest},
        {"two halves of the top", {largest / 2 + 1, largest / 2 + 1}, largest},
        {"back down after saturating", {largest, largest, -5}, largest - 5},
        {"one past the bottom", {smallest, -1}, smallest},
        {"ordinary", {3, 4}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenAIProviderUsageAccumulator sum;
        for (const auto figure : c.figures) {
            // The same figure goes into the five token fields, so a field that wrapped around on
            // its own would show up.
            sum.add(
                Usage{std::nullopt, std::nullopt, figure, Usage::InputTokenDetails{figure, figure}, figure, figure});
        }
        const auto result = sum.result();
        ASSERT_TRUE(result);
        for (const auto& total : {result->inputTokens, result->textInputTokens, result->audioInputTokens,
                                  result->outputTokens, result->totalTokens}) {
            EXPECT_EQ(total, c.expected);
        }
    }
    OpenAIProviderUsageAccumulator seconds;
    seconds.add(Usage{std::nullopt, std::numeric_limits<double>::max()});
    // The plain sum of the two would be infinity; the total stays at the largest finite double.
    seconds.add(Usage{std::nullopt, std::numeric_limits<double>::max()});
    EXPECT_EQ(seconds.result()->reportedAudioSeconds, std::numeric_limits<double>::max());
}

// A result exists once one usage record was added, even one with no fields; nullopt doesn't count
// as a record.
TEST(UsageAccumulatorTest, SumsReportedFiguresAndMarksMixedTypes) {
    OpenAIProviderUsageAccumulator none;
    none.add(std::nullopt);
    EXPECT_FALSE(none.result());

    OpenAIProviderUsageAccumulator empty;
    empty.add(Usage{});
    ASSERT_TRUE(empty.result());
    EXPECT_EQ(*empty.result(), core::TranscriptionProviderUsage{});

    OpenAIProviderUsageAccumulator sum;
    sum.add(Usage{"tokens", std::nullopt, 10, Usage::InputTokenDetails{4, 6}, 5, 15});
    sum.add(std::nullopt);
    // Has no type, so it leaves "tokens" in place, yet its figures still count: 10 + 1 input
    // tokens.
    sum.add(Usage{std::nullopt, 2.5, 1, std::nullopt, std::nullopt, std::nullopt});
    auto result = sum.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type, "tokens");
    EXPECT_EQ(result->reportedAudioSeconds, 2.5);
    EXPECT_EQ(result->inputTokens, 11);
    EXPECT_EQ(result->textInputTokens, 4);
    EXPECT_EQ(result->audioInputTokens, 6);
    EXPECT_EQ(result->outputTokens, 5);

    // Adding may go on after result() was read; a second, different type turns the label into
    // "mixed".
    sum.add(Usage{"duration"});
    EXPECT_EQ(sum.result()->type, "mixed");
}

// Case doesn't matter and "_" works like "-". The region can decide: plain zh is simplified, zh_HK
// and zh-TW are traditional, while zh-sg maps to nothing instead of falling back to zh.
TEST(SpeechLanguageMappingTest, MapsServiceCodes) {
    const struct {
        const char* code;
        std::optional<SpeechLanguage> expected;
    } cases[] = {
        {"en_US", SpeechLanguage::english},
        {"EN", SpeechLanguage::english},
        {"zh", SpeechLanguage::chineseSimplified},
        {"cmn", SpeechLanguage::chineseSimplified},
        {"yue", SpeechLanguage::chineseTraditional},
        {"zh_HK", SpeechLanguage::chineseTraditional},
        {"zh-TW", SpeechLanguage::chineseTraditional},
        {"pt-BR", SpeechLanguage::portuguese},
        {"zh-sg", std::nullopt},
        {"english", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(speechLanguage(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace vantoril::cloud
