/*
 * Checks what transcription requests and streaming configurations keep of the values passed to
 * them, and that contexts compare and hash by content. Values are stored as given with two
 * exceptions: an empty language list and the padding around a vocabulary term.
 */
#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "core/models/app_context.h"
#include "core/models/record_hashing.h"
#include "core/models/transcription_request.h"

namespace vantoril::core {
namespace {

using L = SpeechLanguage;

TEST(TranscriptionRequest, LanguageRuleForRequestsAndConfigurations) {
    struct Row {
        std::vector<L> given;
        std::vector<L> stored;
    };
    // Only the empty list is changed, to a single automatic entry. A list that mixes automatic
    // with a language, or repeats one, is kept as it is, so readers of languages may meet both but
    // never an empty list from these constructors.
    const Row rows[] = {
        {{}, {L::automatic}},
        {{L::automatic}, {L::automatic}},
        {{L::english, L::automatic}, {L::english, L::automatic}},
        {{L::german, L::german}, {L::german, L::german}},
    };
    for (const Row& row : rows) {
        TranscriptionRequest request("/tmp/a.wav", "local.x", row.given, TranscriptionMode::dictation);
        EXPECT_EQ(request.languages, row.stored);
        // The same rows run through both types, so their language rules can't drift apart.
        StreamingSessionConfiguration configuration("local.x", row.given, TranscriptionMode::meeting);
        EXPECT_EQ(configuration.languages, row.stored);
    }
}

TEST(TranscriptionRequest, StoresEveryFieldUnchanged) {
    // The padding in the selected text must survive, unlike the padding around the vocabulary term
    // below, which ends up as "Vantoril".
    AppContext context{"com.example.editor", "Editor", std::nullopt, "  selected  ", {"kw"}};
    const auto resume = base::UUID::random();
    TranscriptionRequest request("/tmp/a b.wav", "cloud.y", {L::french}, TranscriptionMode::code, resume, context,
                                 "prompt", {VocabularyBiasTerm(" Vantoril ", {" van toril", "  "})});
    EXPECT_EQ(request.audioURL, std::filesystem::path("/tmp/a b.wav"));
    EXPECT_EQ(request.modelID, SpeechModelID("cloud.y"));
    EXPECT_EQ(request.mode, TranscriptionMode::code);
    EXPECT_EQ(request.resumeID, resume);
    EXPECT_EQ(request.context, context);
    EXPECT_EQ(request.context->selectedText, "  selected  ") << "contexts are stored as given";
    EXPECT_EQ(request.prompt, "prompt");
    ASSERT_EQ(request.vocabulary.size(), 1u);
    EXPECT_EQ(request.vocabulary[0].text, "Vantoril");

    // Changing the copy must not reach the original, so the language list can't be shared between
    // requests.
    TranscriptionRequest copy = request;
    copy.languages.push_back(L::german);
    EXPECT_EQ(request.languages, std::vector<L>{L::french}) << "a copy is independent";
}

TEST(AppContext, EqualityCoversEveryField) {
    const AppContext base{"id", "App", "Title", "sel", {"a"}};
    AppContext otherTitle = base;
    otherTitle.windowTitle = "Other";
    EXPECT_NE(base, otherTitle);
    AppContext otherKeywords = base;
    otherKeywords.keywords = {"a", "b"};
    EXPECT_NE(base, otherKeywords);
    EXPECT_EQ(base, AppContext(base));

    // Four contexts go in and three remain, because the copy of base equals base. If equal
    // contexts hashed differently, the set could keep both.
    std::unordered_set<AppContext> set{base, otherTitle, otherKeywords, AppContext(base)};
    EXPECT_EQ(set.size(), 3u) << "hashing agrees with equality";
}

}  // namespace
}  // namespace vantoril::core
