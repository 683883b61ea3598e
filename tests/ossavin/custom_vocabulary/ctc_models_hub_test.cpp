// The companion model fetched from a loopback model hub: download, load with
// the registry's recovery, and a vocabulary file given its CTC token ids.

#include <gtest/gtest.h>

#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/canary_keyword_booster.h"
#include "ossavin/custom_vocabulary/ctc_keyword_spotter.h"
#include "ossavin/custom_vocabulary/ctc_models.h"
#include "ossavin/custom_vocabulary/ctc_tokenizer.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_context.h"
#include "ossavin/download/hub_fixture.h"
#include "ossavin/download/model_hub.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

// The merges are ranked so that each word used below ends in one token. For "kafka", with the word
// mark in front, they apply in order: mark+k, a+f, k+a, mark+k with af, and last mark+kaf with ka,
// which leaves id 9. "kaf" stops one merge earlier, at id 7. The ids must agree with the token
// table written in SetUp, since the tests compare encoded ids with model classes.
const char* const tokenizerJson = R"({
  "model": {"type": "BPE",
            "vocab": {"<unk>": 0, "▁": 1, "k": 2, "a": 3, "f": 4, "▁k": 5, "af": 6, "▁kaf": 7, "ka": 8, "▁kafka": 9},
            "merges": ["▁ k", "a f", "k a", "▁k af", "▁kaf ka"]},
  "added_tokens": [{"content": "<unk>", "id": 0}]
})";

// Puts a complete companion model set on the loopback hub before each test, so a test starts with
// files to fetch and nothing in its own target folder. Tests take files off the hub or damage
// their downloaded copy to reach the failure paths.
class CtcHubTest : public testing::ProcessHubTest {
protected:
    void SetUp() override {
        ProcessHubTest::SetUp();
        const fs::path set = source.path() / "set";
        // Eleven classes are the ten tokens below plus the blank, which takes the index after the
        // last token, 10.
        testing::writeCompanionModels(set, {.classes = 11});
        testing::writeTokenTable(set, {{0, "<unk>"},
                                       {1, "\u2581"},
                                       {2, "k"},
                                       {3, "a"},
                                       {4, "f"},
                                       {5, "\u2581k"},
                                       {6, "af"},
                                       {7, "\u2581kaf"},
                                       {8, "ka"},
                                       {9, "\u2581kafka"}});
        testing::writeText(set / "tokenizer.json", tokenizerJson);
        serveFolder(Repo::parakeetCtc110m, set);
    }
    // Holds the originals apart from `root`, where the tests download to, so damage done to a
    // cached file leaves the hub's copy intact for a second fetch.
    mlrt::testing::TempDir source;
};

// The steps build on each other: the first call fills the folder, and the later ones depend on
// what is already there.
TEST_F(CtcHubTest, DownloadsOnceAndLoadsThroughTheRegistry) {
    const fs::path folder = root / folderName(Repo::parakeetCtc110m);
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, false, context), folder);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    EXPECT_TRUE(log->contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));

    // Forgets the requests of the first download, so that the count of zero speaks for the second
    // call alone.
    hub.clearRequests();
    CtcModels::download(folder, CtcModelVariant::ctc110m, false, context);
    EXPECT_EQ(hub.requestCount(), 0u);
    EXPECT_TRUE(log->contains("CTC models already present at: " + folder.string()));

    // Forcing fetches everything again.
    testing::writeAll(folder / "stale.txt", "left over");
    // `true` forces the download. The stray file must be gone afterwards, which shows that the
    // folder is cleared and not merely written over.
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, true, context), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(folder));

    const CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m, context);
    EXPECT_EQ(models.vocabulary.size(), 10u);
    EXPECT_EQ(models.configuration, CtcModels::defaultConfiguration());
    EXPECT_TRUE(log->contains("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));

    // A model file damaged in the cache is purged and fetched again.
    testing::writeAll(folder / "AudioEncoder.mlmodelc" / "model.mil", "garbage");
    // The damage shows only when the model is loaded, because the file is still present under its
    // name. The load therefore has to succeed by way of a second download instead of throwing.
    const CtcModels reloaded = CtcModels::load(folder, CtcModelVariant::ctc110m, context);
    EXPECT_TRUE(reloaded.encoder);
    EXPECT_TRUE(log->contains("Deleting cache and re-downloading"));
}

// Recovery would normally purge the folder before fetching. Without a network that would lose
// files that cannot be replaced, so the error is passed on and the folder stays as it was.
TEST_F(CtcHubTest, OfflineFailureKeepsTheCache) {
    const fs::path folder = root / folderName(Repo::parakeetCtc110m);
    CtcModels::download(folder, CtcModelVariant::ctc110m, false, context);
    testing::writeAll(folder / "AudioEncoder.mlmodelc" / "model.mil", "garbage");
    // A copy is changed, so the download above still ran with the online context.
    DownloadContext offline = context;
    offline.offline = true;
    hub.clearRequests();
    EXPECT_THROW(CtcModels::load(folder, CtcModelVariant::ctc110m, offline), base::Error);
    EXPECT_EQ(hub.requestCount(), 0u);
    // The damaged bytes are compared themselves: a purge would have removed them, and a new
    // download would have replaced them.
    EXPECT_EQ(testing::readAll(folder / "AudioEncoder.mlmodelc" / "model.mil"), "garbage");
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_TRUE(log->contains("Offline mode: load failed and re-download blocked. "));
}

TEST_F(CtcHubTest, VocabularyFileGetsCtcTokenIdsAndSpotsItsTerms) {
    const fs::path vocabularyFile = root / "words.txt";
    // One term with an alias after the colon, one in capitals, and one whose characters the
    // tokenizer does not know.
    testing::writeAll(vocabularyFile, "Kafka: kafka streams\nKAF\n???\n");
    // Pointing the data home at the test's own folder makes the default cache directory resolve
    // below `root`, so nothing is written to the real user's data.
    const auto env = base::fs::Environment::fromMap({{"XDG_DATA_HOME", root.string()}});
    const auto [vocab, models] =
        CustomVocabularyContext::loadWithCtcTokens(vocabularyFile.string(), CtcModelVariant::ctc110m, env, context);
    EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m, env)));

    ASSERT_EQ(vocab.terms.size(), 3u);
    EXPECT_EQ(vocab.terms[0].text, "Kafka");
    EXPECT_EQ(vocab.terms[0].ctcTokenIds, std::vector<int>{9});
    EXPECT_EQ(vocab.terms[0].aliases, std::vector<std::string>{"kafka streams"});
    EXPECT_EQ(vocab.terms[0].weight, 10.0f);
    EXPECT_EQ(vocab.terms[0].tokenIds, std::nullopt);
    // The upper-case "KAF" gets the id of the lower-case word, so case is folded before encoding
    // while the term's text keeps its spelling, as "Kafka" shows above.
    EXPECT_EQ(vocab.terms[1].ctcTokenIds, std::vector<int>{7});
    EXPECT_EQ(vocab.terms[2].ctcTokenIds, (std::vector<int>{1, 0, 0, 0}));  // unknown, yet not empty

    // The tokenizer's default folder is the same one.
    EXPECT_EQ(CtcTokenizer::load(env)->encode("kafka"), std::vector<int>{9});

    // The model of that folder finds "Kafka" where its token dominates.
    const int blankId = static_cast<int>(models.vocabulary.size());
    // The blank id is taken from the table's size, so it is right only while the table has one
    // entry for each token class and no gaps.
    ASSERT_EQ(blankId, 10);
    const CtcKeywordSpotter spotter(models, blankId);
    // Three seconds at 16 kHz. With 240000 / 187 samples to a frame, that is 37.4 frames, so the
    // loop scripts the 37 whole ones.
    std::vector<float> audio(48000, 0.0f);
    for (int frame = 0; frame < 37; ++frame) {
        std::vector<float> logits(11, 0.0f);
        // The blank wins everywhere except at frame 20, where class 9 does. A logit of 8 against
        // ten zeros gives a log-probability near 0, and the losing classes get about -8, far below
        // the minimum score of -1 used here.
        logits[frame == 20 ? 9 : 10] = 8.0f;
        testing::scriptFrame(audio, 0, frame, logits);
    }
    const auto result = spotter.spotKeywordsWithLogProbs(audio, vocab, -1.0f);
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].term.text, "Kafka");
    EXPECT_EQ(result.detections[0].startFrame, 20);
    // The end frame is exclusive, so a one-token term that sits on frame 20 ends at 21.
    EXPECT_EQ(result.detections[0].endFrame, 21);
}

// The file must leave the hub before the load, because the load itself downloads the set. The kind
// is checked as well as the type, so another tokenizer failure would not pass for this one.
TEST_F(CtcHubTest, MissingTokenizerStopsTheVocabularyLoad) {
    hub.removeFile(remotePath(Repo::parakeetCtc110m), revision(Repo::parakeetCtc110m), "tokenizer.json");
    const fs::path vocabularyFile = root / "words.txt";
    testing::writeAll(vocabularyFile, "Kafka\n");
    const auto env = base::fs::Environment::fromMap({{"XDG_DATA_HOME", root.string()}});
    try {
        CustomVocabularyContext::loadWithCtcTokens(vocabularyFile.string(), CtcModelVariant::ctc110m, env, context);
        FAIL();
    } catch (const CtcTokenizerError& e) {
        EXPECT_EQ(e.kind(), CtcTokenizerError::Kind::tokenizerNotFound);
    }
}

TEST_F(CtcHubTest, KeywordBoosterFetchesTheCompanionModelIntoTheUsersFolder) {
    const auto env = base::fs::Environment::fromMap({{"XDG_DATA_HOME", root.string()}});
    // The first four arguments arrive, in order, as the minimum score, the minimum similarity, the
    // insert-on-miss switch and the insert score floor. Three of them are floats, so a swap would
    // compile, and the checks below use distinct values to catch it.
    const auto booster = CanaryKeywordBooster::load(-4.0f, 0.7f, true, -2.0f, env, context);
    EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m, env)));
    // The served table has only ten entries, so this blank id is not derived from the vocabulary's
    // size as it is in the spotter test above.
    EXPECT_EQ(booster.spotter.blankId, 1024);
    // At 16 kHz the model length is 15 seconds and the overlap 2 seconds.
    EXPECT_EQ(booster.spotter.maxModelSamples, 240000);
    EXPECT_EQ(booster.spotter.chunkOverlapSamples, 32000);
    EXPECT_EQ(booster.maxSimilarity, 0.97f);
    EXPECT_EQ(booster.minScore, -4.0f);
    EXPECT_EQ(booster.minSimilarity, 0.7f);
    EXPECT_TRUE(booster.insertOnMiss);
    EXPECT_EQ(booster.insertScoreFloor, -2.0f);
    EXPECT_EQ(booster.tokenizer->encode("kafka"), std::vector<int>{9});
}

}  // namespace
}  // namespace ossavin
