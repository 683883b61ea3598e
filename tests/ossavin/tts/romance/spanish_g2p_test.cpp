// The Spanish front end: single words through the word phonology (stress
// classes, syllables, diphthongs), then texts through the whole front end
// (cross-word assimilation, softened b, d and g, acronyms, punctuation) and
// what the lexicon changes.

#include "ossavin/tts/kokoro/g2p/spanish/spanish_g2p.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "ossavin/tts/cancel_during_work.h"
#include "ossavin/tts/kokoro/g2p/romance_number_normalizer.h"
#include "ossavin/tts/stop_midway.h"

namespace ossavin {
namespace {

using SpanishStress = SpanishG2P::Stress;

TEST(SpanishWordPhonologyTest, WordsWithPrimaryStress) {
    const std::pair<const char*, const char*> cases[] = {
        {"casa", "kˈasa"},
        {"canción", "kanθjˈon"},
        {"ciudad", "θjudˈad"},
        {"queso", "kˈeso"},
        {"chico", "ʧˈiko"},
        {"año", "ˈaɲo"},
        {"examen", "eksˈamen"},
        {"siento", "sjˈɛnto"},
        {"sientan", "sjˈɛntan"},
        {"bien", "bjˈen"},
        {"tienen", "tjˈenen"},
        {"hoy", "ˈoɪ"},
        {"hay", "ˈI"},
        {"rey", "rˈA"},
        {"muy", "mˈuj"},
        {"guerra", "ɡˈera"},
        {"pingüino", "pinɡwˈino"},
        {"cuidado", "kwidˈado"},
        {"cliente", "kliˈɛnte"},
        {"país", "paˈis"},
        {"reír", "reˈiɾ"},
        {"ahora", "aˈoɾa"},
        {"prohibir", "pɾˌoibˈiɾ"},
        {"hombre", "ˈombɾe"},
        {"instante", "instˈante"},
        {"aeropuerto", "ˌaeɾopwˈeɾto"},
        {"universidad", "ˌunibˌeɾsidˈad"},
        {"y", "ˈi"},
        {"pst", "pst"},
        {"rápidamente", "rˈapidamˈente"},
        {"demente", "dˈemˈente"},
        {"Casa", "kˈasa"},
        {"garçon", "ɡˈaɾkon"},
        {"jueves", "xwˈebes"},
        {"gente", "xˈɛnte"},
        {"calle", "kˈaʎe"},
        {"taxi", "tˈaksi"},
        {"zapato", "θapˈato"},
        {"honra", "ˈonra"},
        {"", ""},
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(SpanishG2P::phonemizeWord(word, SpanishStress::primary), expected) << word;
    EXPECT_EQ(SpanishG2P::phonemizeWord("para", SpanishStress::secondary), "pˌaɾa");
    EXPECT_EQ(SpanishG2P::phonemizeWord("de", SpanishStress::none), "de");
    // Only a primary word is split before -mente.
    EXPECT_EQ(SpanishG2P::phonemizeWord("demente", SpanishStress::none), "demente");
}

// A stressed word that ends in -mente keeps its stem's stress and takes
// one of its own, once per suffix while the word up to and including that
// suffix has seven characters.
TEST(SpanishWordPhonologyTest, AdverbsInMente) {
    const std::pair<const char*, const char*> cases[] = {
        {"rápidamente", "rˈapidamˈente"},
        {"Rápidamente", "rˈapidamˈente"},
        {"fácilmente", "fˈaθilmˈente"},
        {"claramente", "klˈaɾamˈente"},
        {"solamente", "sˈolamˈente"},
        {"únicamente", "ˈunikamˈente"},
        {"comúnmente", "komˈunmˈente"},
        {"cortésmente", "koɾtˈesmˈente"},
        {"simplemente", "sˈimplemˈente"},
        {"clemente", "klˈemˈente"},
        {"demente", "dˈemˈente"},
        {"ñmente", "ɲmˈɛnte"},
        {"mente", "mˈɛnte"},
        {"mentemente", "mˈɛntemˈente"},
        {"amentemente", "amˈɛntemˈente"},
        {"mentementemente", "mˈɛntemˈentemˈente"},
        {"ra\u0301pidamente", "rˈapidamˈente"},
        {"e\u0301mente", "ˈemente"},
        {"e\u0301\u0301mente", "emˈɛnte"},
        {"mentes", "mˈɛntes"},
        {"rápidamentemente", "rˈapidamˈentemˈente"},
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(SpanishG2P::phonemizeWord(word, SpanishStress::primary), expected) << word;

    std::string word = "mente";
    std::string expected = "mˈɛnte";
    for (int i = 1; i < 1000; ++i) {
        word += "mente";
        expected += "mˈente";
    }
    EXPECT_EQ(SpanishG2P::phonemizeWord(word, SpanishStress::primary), expected);
}

TEST(SpanishG2PTest, TextsWithAnEmptyLexicon) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hola, mundo.", "ˈola, mˈundo."},
        {"¿Qué tal?", "¿kˈe tˈal?"},
        {"un beso", "ˈum bˈeso"},
        {"la boca", "la βˈoka"},
        {"con Pedro", "kom pˈeðɾo"},
        {"en Granada", "eŋ ɡɾanˈaða"},
        {"un fuerte", "ˈun fwˈeɾte"},
        {"verdad absoluta", "beɾðˈað ˌaβsolˈuta"},
        {"El PP y el PSOE.", "el pˌepˈe i el psˈoe."},
        {"TV", "tˌeˈuβe"},
        {"B", "bˈe"},
        {"A", "ˈa"},
        {"para mí", "pˌaɾa mˈi"},
        {"¿para qué?", "¿pˌaɾa kˈe?"},
        {"«Hola»", "“ˈola”"},
        {"l'amour", "l amˈoʊɾ"},
        {"son 25 años", "sˈon ˈaɲos"},
        {"apto", "ˈapːto"},
        {"obtener", "ˌobtenˈeɾ"},
        {"caldo", "kˈalðo"},
        {"el dedo", "el ðˈeðo"},
        // A pause resets the context: b after a comma is a stop again.
        {"casa, boca", "kˈasa, bˈoka"},
        // A function word before a pause or at the end takes primary stress.
        {"de", "dˈe"},
        {"para.", "pˈaɾa."},
        {"", ""},
        {"12 34", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(SpanishG2P::phonemize(text, RoveruZedLexicon::empty()), expected) << text;
}

TEST(SpanishG2PTest, StopsWhenItsTaskIsCancelled) {
    std::stop_source stop;
    stop.request_stop();
    const base::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(SpanishG2P::phonemize("hola", RoveruZedLexicon::empty()), base::CancellationError);
}

// The first mebibyte of a text, up to a blank: numbers spelled out are
// several times as long as their digits.
std::string_view firstMebibyte(std::string_view text) { return text.substr(0, text.find(' ', 1u << 20)); }

// A mebibyte of text as the Spanish front end reads it, numbers spelled
// first: words, numbers, one word of a mebibyte and a number too large to
// read, whose digits are named one by one. Each step stops soon after a cancel
// that comes while it runs.
TEST(SpanishG2PTest, StopsSoonAfterACancelOnALongText) {
    const auto lexicon = RoveruZedLexicon::empty();
    for (const std::string_view piece : {"¿Dónde está el perro grande? ", "12 3,5 ", "b", "9"}) {
        std::string text;
        while (text.size() < (1u << 20)) text += piece;
        SCOPED_TRACE(piece);
        const auto normalize = [&] {
            return RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::spanish);
        };
        testing::expectStopsSoonAfterACancel([&] { (void)normalize(); });
        const std::string normalized(firstMebibyte(normalize()));
        testing::expectStopsSoonAfterACancel([&] { (void)SpanishG2P::phonemize(normalized, lexicon); });
    }
}

// Finding the syllables of a word of a mebibyte whose every letter is one
// stops soon after a cancel that comes while it runs.
TEST(SpanishWordPhonologyTest, SyllabifyingALongWordStopsSoonAfterACancel) {
    const std::string word(1u << 20, 'a');
    // Without a glide, syllabify changes none of the segments: each run
    // starts from the same ones.
    auto segments = SpanishG2P::segment(SpanishG2P::foldForeign(word));
    // A million syllables take a while to free, up to a fifth of the run under
    // AddressSanitizer, which is the caller's work, not syllabify's: a run
    // keeps its syllables and frees the previous run's before it starts.
    std::optional<std::vector<SpanishG2P::Syllable>> kept;
    const auto syllabify = [&] {
        kept.reset();
        kept = SpanishG2P::syllabify(segments);
    };
    // A first run on a thread of its own takes its memory from the system;
    // later ones reuse it and take half the time: the stops are placed by
    // one of those.
    (void)testing::runStoppingMidway(syllabify);
    testing::expectStopsSoonAfterACancel(syllabify);
}

// A word of "mente" repeated is read in one pass. Read one suffix at a time,
// each time from the start of the word again, 32 KiB of it took seconds of
// CPU that no stop cut short; here it opens a mebibyte of other words, so
// that the stops land in it if it is slow.
TEST(SpanishG2PTest, StopsSoonAfterACancelAfterALongRunOfMente) {
    std::string text;
    while (text.size() < 32 * 1024) text += "mente";
    text += ' ';
    while (text.size() < (1u << 20)) text += "rápidamente y claramente ";
    const auto lexicon = RoveruZedLexicon::empty();
    testing::expectStopsSoonAfterACancel([&] { (void)SpanishG2P::phonemize(text, lexicon); });
}

// The front end drops digits: a number too large to read reaches it as the
// names of its digits, and is spoken.
TEST(SpanishG2PTest, DigitsTooManyToReadAreSpokenByTheirNames) {
    const auto normalized =
        RomanceNumberNormalizer::normalize("tengo 1000000000000 euros", RomanceNumberNormalizer::Language::spanish);
    EXPECT_EQ(SpanishG2P::phonemize(normalized, RoveruZedLexicon::empty()),
              "tˈɛŋɡo ˈuno θˈeɾo θˈeɾo θˈeɾo θˈeɾo θˈeɾo θˈeɾo θˈeɾo θˈeɾo θˈeɾo θˈeɾo θˈeɾo θˈeɾo ˈeʊɾos");
}

TEST(SpanishG2PTest, LexiconPhonemesChangeOnlyAtTheirFirstSound) {
    RoveruZedLexicon lexicon;
    lexicon.lower = {{"dedo", "dˈedo"}, {"de", "dˈe"}};
    lexicon.caseSensitive = {{"bogotá", "boɡotˈa"}};
    const std::pair<const char*, const char*> cases[] = {
        {"el dedo", "el ðˈedo"},
        // Unstressed words are never looked up.
        {"de dedo", "de ðˈedo"},
        {"la Bogotá", "la βoɡotˈa"},
        {"dedo", "dˈedo"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SpanishG2P::phonemize(text, lexicon), expected) << text;
}

TEST(SpanishG2PTest, AllophonesAndAcronyms) {
    const std::tuple<const char*, std::optional<char32_t>, bool, const char*> allophones[] = {
        {"bdɡ", U'a', false, "βdɡ"},  // d before ɡ and a final ɡ stay
        {"aβa", std::nullopt, false, "aβa"}, {"ada", std::nullopt, false, "aða"}, {"dada", std::nullopt, false, "daða"},
        {"dada", U'a', true, "ðada"},        {"anfa", U'a', false, "amfa"},       {"anxa", U'a', false, "aŋxa"},
        {"ˈbaɡa", U'e', false, "ˈβaɣa"},     {"bt", U'a', false, "bt"},           {"ptb", U'm', false, "pːtβ"},
    };
    for (const auto& [phonemes, previous, firstOnly, expected] : allophones)
        EXPECT_EQ(SpanishG2P::applyAllophones(phonemes, previous, firstOnly), expected) << phonemes;

    const std::pair<const char*, bool> acronyms[] = {
        {"PP", true},      {"B", true},   {"A", false},  {"Y", false}, {"PSOE", false}, {"BCDFG", true},
        {"BCDFGH", false}, {"TY", false}, {"Tv", false}, {"ÑC", true}, {"ÇC", false},
    };
    for (const auto& [word, acronym] : acronyms) EXPECT_EQ(SpanishG2P::isAcronym(word), acronym) << word;
}

}  // namespace
}  // namespace ossavin
