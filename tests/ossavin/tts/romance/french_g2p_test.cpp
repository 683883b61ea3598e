// The French front end: the phoneme rewrites and stress marks, then whole
// texts through the rules with a small lexicon (liaison and elision pairs,
// aspirated h, acronyms, compounds, phrases, punctuation), the fallback and
// its cache, and the multilingual model as the fallback.

#include "ossavin/tts/kokoro/g2p/french/french_g2p.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "multilingual_g2p_fixture.h"
#include "ossavin/tts/cancel_during_work.h"
#include "ossavin/tts/g2p/multilingual_g2p_model.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

using FrenchStress = FrenchPhonology::Stress;

struct TextCase {
    const char* text;
    const char* expected;
};

RoveruZedLexicon testLexicon() {
    RoveruZedLexicon lexicon;
    lexicon.lower = {{"les", "le"},
                     {"amis", "amˈi"},
                     {"ami", "ami"},
                     {"héros", "eʁo"},
                     {"petit", "pəti"},
                     {"le", "lə"},
                     {"monde", "mɔ̃d"},
                     {"chat", "ʃa"},
                     {"chats", "ʃa"},
                     {"dis", "di"},
                     {"a", "a"},
                     {"il", "il"},
                     {"ans", "ɑ̃"},
                     {"neuf", "nœf"},
                     {"bonjour", "bɔ̃ʒuʁ"},
                     {"avec", "avɛk"},
                     {"peut-être", "pøtɛtʁ"},
                     {"peut", "pø"},
                     {"être", "ɛtʁ"},
                     {"aujourd'hui", "oʒuʁdɥi"},
                     {"homme", "ɔm"},
                     {"oiseaux", "wazo"},
                     {"yeux", "jø"}};
    lexicon.hAspireWords = {"héros"};
    return lexicon;
}

TEST(FrenchPhonologyTest, StressMarks) {
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(U"pətitə"), 3);
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(U"ə"), 0);
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(U"pst"), -1);
    const std::tuple<const char*, FrenchStress, const char*> cases[] = {
        {"bɔ̃ʒuʁ", FrenchStress::primary, "bɔ̃ʒˈuʁ"},   {"bɔ̃ʒuʁ", FrenchStress::secondary, "bɔ̃ʒˌuʁ"},
        {"bɔ̃ʒuʁ", FrenchStress::none, "bɔ̃ʒuʁ"},       {"mɔ̃d", FrenchStress::primary, "mˈɔ̃d"},
        {"pətitə", FrenchStress::primary, "pətˈitə"}, {"pst", FrenchStress::primary, "pst"},
        {"ˌami", FrenchStress::primary, "ˌamˈi"},
    };
    for (const auto& [phonemes, stress, expected] : cases)
        EXPECT_EQ(FrenchPhonology::addStress(phonemes, stress), expected) << phonemes;
    EXPECT_EQ(FrenchPhonology::stripStress("ˌɛsˈɛf"), "ɛsɛf");
}

TEST(FrenchPhonologyTest, MapToEspeakRewritesByPhonemesAndSpelling) {
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        // phonemes, word, result, what it shows
        {"ɡaʁsɔ̃", "garçon", "ɡaʁsɔ̃", "a nasal ɔ̃ is left alone"},
        {"gʁɥʼi‿t", "", "ɡʁyit", "g, ɥ, the h mark and the liaison tie"},
        {"apsɑ̃", "absent", "absɑ̃", "a written b keeps its voice"},
        {"apsɑ̃", "", "apsɑ̃", "without the spelling p stays"},
        {"pti", "petit", "pəti", "schwa between p and t"},
        {"pʁi", "prie", "pʁi", "no schwa before an onset second"},
        {"bel", "belle", "bɛl", "e before a written double l opens"},
        {"teʁ", "terre", "tɛʁ", "rr targets ʁ"},
        {"œʁœ", "heureux", "øʁœ", "pre-tonic œ closes, the final one stays"},
        {"nœv", "neuve", "nøv", "œ before v closes"},
        {"œvʁ", "œuvre", "œvʁ", "unless the word is spelled with œ"},
        {"ʒɔli", "joli", "ʒoli", "pre-tonic ɔ closes"},
        {"kɔmɑ̃", "comment", "kɔmɑ̃", "a written double m keeps it open"},
        {"kɔmɑ̃", "", "komɑ̃", "no spelling: the close-o rule applies"},
        {"pɔʁte", "porter", "pɔʁte", "a closed syllable keeps ɔ"},
        {"samədi", "samedi", "samdi", "schwa between vowel-consonant and consonant-vowel goes"},
        {"paɲe", "", "panje", "inner ɲ"},
        {"kɑ̃paɲ", "", "kɑ̃panj", "final ɲ after a"},
        {"liɲ", "", "liɲ", "final ɲ after i stays"},
        {"pʁijɛʁ", "prière", "pʁiɛʁ", "ij after a cluster"},
        {"kot", "côte", "koːt", "circumflex o is long"},
        {"syʁ", "sûr", "syːʁ", "circumflex u is long"},
        {"kot", "", "kot", "no spelling, no length"},
    };
    for (const auto& [phonemes, word, expected, what] : cases)
        EXPECT_EQ(FrenchPhonology::mapToEspeak(phonemes, word), expected) << what;
}

TEST(FrenchTextRulesTest, AcronymsAndLiaisonConsonants) {
    const std::pair<const char*, bool> acronyms[] = {
        {"B", true},     {"A", false},      {"Y", false},    {"SNCF", true}, {"NASA", false},
        {"BCDFG", true}, {"BCDFGH", false}, {"Sncf", false}, {"É", false},   {"ÉTÉ", false},
    };
    for (const auto& [text, spelled] : acronyms) EXPECT_EQ(FrenchTextRules::isSpelledAcronym(text), spelled) << text;
    EXPECT_EQ(FrenchTextRules::spell("sncf"), "ˌɛsˌɛnsˌeˈɛf");
    EXPECT_EQ(FrenchTextRules::spell("b"), "bˈe");
    EXPECT_EQ(FrenchTextRules::spell(""), "");

    const std::tuple<const char*, const char*, const char*> liaisons[] = {
        {"les", "le", "lez"},
        {"amis", "amˈi", "amˈi"},
        {"gros", "ɡʁo", "ɡʁoz"},
        {"vous", "vu", "vuz"},
        {"six", "sˈis", "sˈiz"},
        {"ces", "ses", "sesz"},
        {"fils", "fis", "fis"},
        {"un", "œ̃", "œ̃n"},
        {"un", "œ", "œ"},
        {"brun", "bʁœ̃", "bʁœ̃"},
        {"petit", "pəti", "pətit"},
        {"sont", "sɔ̃", "sɔ̃t"},
        {"disent", "diz", "dizt"},
        {"chantait", "ʃɑ̃tɛ", "ʃɑ̃tɛt"},
        {"grand", "ɡʁɑ̃", "ɡʁɑ̃t"},
        {"nord", "nɔʁd", "nɔʁd"},
        {"neuf", "nˈœf", "nˈœv"},
        {"trop", "tʁo", "tʁop"},
        {"chef", "ʃɛf", "ʃɛf"},
        {"l'", "l", "l"},
        {"", "a", "a"},
    };
    for (const auto& [word, phonemes, expected] : liaisons)
        EXPECT_EQ(FrenchTextRules::applyLiaison(word, phonemes), expected) << word;
}

// The fallback of these tests: fixed answers, and a record of every word asked.
struct ScriptedFallback {
    std::map<std::string, std::optional<std::string>> answers;
    std::vector<std::string> asked;

    FrenchG2P::Fallback function() {
        return [this](const std::string& word) -> std::optional<std::string> {
            asked.push_back(word);
            if (word == "boom") throw std::runtime_error("model unavailable");
            const auto found = answers.find(word);
            return found == answers.end() ? std::nullopt : found->second;
        };
    }
};

TEST(FrenchG2PTest, TextsThroughTheRules) {
    ScriptedFallback fallback;
    FrenchG2P g2p(testLexicon(), fallback.function());
    const TextCase cases[] = {
        {"", ""},
        {"!", "!"},
        {"«chat»", "“ʃˈa”"},
        {"chat, chat ,chat", "ʃˈa, ʃˈa ,ʃˈa"},
        {"12 chats", "ʃˈa"},
        {"chat_chat", "ʃˈa ʃˈa"},
        // Liaison and its blocks.
        {"les amis", "lez amˈi"},
        {"les héros", "le eʁˈo"},
        {"les oiseaux", "lez wazˈo"},
        {"les yeux", "lez jˈø"},
        {"petit ami", "pətˈit amˈi"},
        {"un ami", "œ̃n amˈi"},
        {"six ans", "sˈiz ˈɑ̃"},
        {"neuf ans", "nˈœv ˈɑ̃"},
        // Elision: glued, with a typographic apostrophe, written alone; a
        // lexicon word with an apostrophe is read whole.
        {"l'ami", "lamˈi"},
        {"l’ami", "lamˈi"},
        {"l' ami", "l amˈi"},
        {"aujourd'hui", "oʒuʁdɥˈi"},
        // Acronyms.
        {"B", "bˈe"},
        {"A", "ˈa"},
        {"SNCF", "ˌɛsˌɛnsˌeˈɛf"},
        // Phrases and stress by position.
        {"tout le monde", "tulmˈɔ̃d"},
        {"Tout le monde.", "tulmˈɔ̃d."},
        {"le monde", "lə mˈɔ̃d"},
        {"le.", "lˈə."},
        {"avec chat", "avˌɛk ʃˈa"},
        // Compounds, even one the lexicon holds whole.
        {"dis-le", "dˈilə"},
        {"a-t-il", "atil"},
        {"peut-être", "pˈøtˈɛtʁ"},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.expected) << c.text;
    EXPECT_TRUE(fallback.asked.empty());
}

TEST(FrenchG2PTest, TheFallbackIsAskedOncePerWord) {
    ScriptedFallback fallback;
    fallback.answers = {
        {"zorglub", "zɔʁɡlyb"}, {"xyzzy", std::nullopt}, {"aujourd", "oʒuʁd"}, {"hui", "ɥi"}, {"n\u0308a", "na"}};
    RoveruZedLexicon lexicon = testLexicon();
    lexicon.lower.erase("aujourd'hui");
    FrenchG2P g2p(std::move(lexicon), fallback.function());

    EXPECT_EQ(g2p.phonemize("zorglub zorglub"), "zɔʁɡlˈyb zɔʁɡlˈyb");
    EXPECT_EQ(g2p.phonemize("Zorglub"), "zɔʁɡlˈyb");
    // No pronunciation: the word is silent, remembered, never asked again.
    EXPECT_EQ(g2p.phonemize("xyzzy chat"), "ʃˈa");
    // The silent word still leaves the space written before it.
    EXPECT_EQ(g2p.phonemize("chat xyzzy, chat"), "ʃˈa , ʃˈa");
    // An apostrophe word the lexicon lacks: its parts are asked, each read
    // unstressed, the whole stressed once.
    EXPECT_EQ(g2p.phonemize("aujourd'hui"), "oʒuʁdyˈi");
    // NASA is no acronym: a word for the fallback.
    EXPECT_EQ(g2p.phonemize("NASA"), "");
    // A letter with a combining mark that has no composed form is a letter.
    EXPECT_EQ(g2p.phonemize("n\u0308a"), "nˈa");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zorglub", "xyzzy", "aujourd", "hui", "nasa", "n\u0308a"}));
    EXPECT_EQ(g2p.cachedWordCount(), 6u);

    // An error of the fallback ends the call; what came before stays cached.
    EXPECT_THROW(g2p.phonemize("bidule boom"), std::runtime_error);
    EXPECT_EQ(g2p.cachedWordCount(), 7u);
}

TEST(FrenchG2PTest, ThePhraseMatcherAndCacheLimits) {
    ScriptedFallback fallback;
    fallback.answers = {{"zut", "zyt"}, {"flûte", "flyt"}};
    FrenchG2P g2p(testLexicon(), fallback.function(), {.maximumFallbackWordBytes = 4, .maximumCachedWords = 1});
    // flûte is over four bytes: never asked, silent.
    EXPECT_EQ(g2p.phonemize("zut flûte"), "zˈyt");
    // The cache is full: a new word is asked again on every call.
    EXPECT_EQ(g2p.phonemize("ouf"), "");
    EXPECT_EQ(g2p.phonemize("ouf"), "");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zut", "ouf", "ouf"}));
}

// Cutting a mebibyte of text into a token per byte ("a,a,a,...") stops
// soon after a cancel that comes while it runs.
TEST(FrenchTextRulesTest, TokenizingStopsSoonAfterACancelOnALongText) {
    std::string text;
    while (text.size() < (1u << 20)) text += "a,";
    testing::expectStopsSoonAfterACancel([&] { (void)FrenchTextRules::tokenize(text); });
}

// The multilingual model as the fallback, as the engine wires it: its
// symbols joined without separator.
FrenchG2P::Fallback modelFallback(MultilingualG2PModel& model, int& calls) {
    return [&model, &calls](const std::string& word) -> std::optional<std::string> {
        ++calls;
        const auto symbols = model.phonemize(word, MultilingualG2PLanguage::french);
        if (!symbols) return std::nullopt;
        std::string joined;
        for (const auto& symbol : *symbols) joined += symbol;
        return joined;
    };
}

TEST(FrenchG2PTest, TheMultilingualModelPronouncesWhatTheLexiconLacks) {
    test_support::TempDir dir;
    testing::writeMultilingualG2PFolder(dir.path());
    MultilingualG2PModel echo({.folder = dir.path()});
    int calls = 0;
    FrenchG2P g2p(testLexicon(), modelFallback(echo, calls));
    // The echo model spells the word back.
    EXPECT_EQ(g2p.phonemize("Bonjour zut!"), "bɔ̃ʒˈuʁ zˈut!");
    EXPECT_EQ(g2p.phonemize("zut, zut"), "zˈut, zˈut");
    EXPECT_EQ(calls, 1);

    // A pronunciation that starts with U+02BC blocks the liaison into it.
    const std::pair<const char*, const char*> answers[] = {{"ʼaʃ", "le ˈaʃ"}, {"aʃ", "lez ˈaʃ"}};
    for (const auto& [answer, expected] : answers) {
        test_support::TempDir scripted;
        testing::writeMultilingualG2PFolder(scripted.path(), {.rows = testing::spellingRows(answer)});
        MultilingualG2PModel model({.folder = scripted.path()});
        FrenchG2P haches(testLexicon(), modelFallback(model, calls));
        EXPECT_EQ(haches.phonemize("les haches"), expected) << answer;
    }
}

}  // namespace
}  // namespace ossavin
