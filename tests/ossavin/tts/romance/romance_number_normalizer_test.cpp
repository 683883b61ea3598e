// French and Spanish numbers written out: the spelling of whole numbers in
// both languages, thousands groups, decimal separators, percent signs, and
// the numbers that are read digit by digit or left character by character.

#include "ossavin/tts/kokoro/g2p/romance_number_normalizer.h"

#include <gtest/gtest.h>

namespace ossavin {
namespace {

using NumberLanguage = RomanceNumberNormalizer::Language;

struct NumberCase {
    const char* text;
    const char* expected;
};

// Streams the input text into the failure message, because a failure inside this loop would
// otherwise point at the same line for every case.
void expectSpelled(NumberLanguage language, std::initializer_list<NumberCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(RomanceNumberNormalizer::normalize(c.text, language), c.expected) << c.text;
}

// The cases sit where the Spanish wording changes: the single words up to 29, "y" between tens and
// units from 31, and the steps to hundreds, thousands and millions.
TEST(RomanceNumberNormalizerTest, SpanishWholeNumbers) {
    // One is "un", also inside "veintiún" and "treinta y un". A bare hundred is "cien", before
    // "mil" too, but "ciento" once a smaller number follows, as in 101. A single thousand is "mil"
    // without "un", whereas a million does take it. There is no separate word for 10^9: it is read
    // as a thousand millions, so 999999999999 splits into 999999 millions and 999999.
    expectSpelled(NumberLanguage::spanish, {
                                               {"0", "cero"},
                                               {"1", "un"},
                                               {"16", "dieciséis"},
                                               {"21", "veintiún"},
                                               {"29", "veintinueve"},
                                               {"30", "treinta"},
                                               {"31", "treinta y un"},
                                               {"99", "noventa y nueve"},
                                               {"100", "cien"},
                                               {"101", "ciento un"},
                                               {"500", "quinientos"},
                                               {"1000", "mil"},
                                               {"1001", "mil un"},
                                               {"2000", "dos mil"},
                                               {"21000", "veintiún mil"},
                                               {"100000", "cien mil"},
                                               {"1000000", "un millón"},
                                               {"2500000", "dos millones quinientos mil"},
                                               {"1000000000", "mil millones"},
                                               {"999999999999",
                                                "novecientos noventa y nueve mil novecientos noventa y nueve millones "
                                                "novecientos noventa y nueve mil novecientos noventa y nueve"},
                                           });
}

// The cases follow the French tens, where 70 to 79 build on sixty and 90 to 99 on eighty, so the
// second part runs on into the teens: 77 is 60 + 17 and 99 is 80 + 19.
TEST(RomanceNumberNormalizerTest, FrenchWholeNumbers) {
    // "et" joins the one in 21 and 61 and the eleven in 71, but not in 81 or 91, which take
    // hyphens. "quatre-vingts" and "deux cents" end in s when nothing follows and lose it before a
    // unit, as in 81 and 201. Unlike Spanish, 10^9 has its own word, "milliard", and both it and
    // "million" take a plural s from two on.
    expectSpelled(NumberLanguage::french, {
                                              {"0", "zéro"},
                                              {"17", "dix-sept"},
                                              {"21", "vingt et un"},
                                              {"22", "vingt-deux"},
                                              {"61", "soixante et un"},
                                              {"70", "soixante-dix"},
                                              {"71", "soixante et onze"},
                                              {"77", "soixante-dix-sept"},
                                              {"80", "quatre-vingts"},
                                              {"81", "quatre-vingt-un"},
                                              {"90", "quatre-vingt-dix"},
                                              {"91", "quatre-vingt-onze"},
                                              {"99", "quatre-vingt-dix-neuf"},
                                              {"100", "cent"},
                                              {"101", "cent un"},
                                              {"200", "deux cents"},
                                              {"201", "deux cent un"},
                                              {"1000", "mille"},
                                              {"1001", "mille et un"},
                                              {"2001", "deux mille un"},
                                              {"80000", "quatre-vingts mille"},
                                              {"200000", "deux cents mille"},
                                              {"1000000", "un million"},
                                              {"3000001", "trois millions un"},
                                              {"1000000000", "un milliard"},
                                              {"2000000000", "deux milliards"},
                                          });
}

// The two languages share the decimal comma and the grouping dot, but differ over spaces: French
// accepts them inside a number and before the percent sign, Spanish in neither place.
TEST(RomanceNumberNormalizerTest, GroupsDecimalsAndPercent) {
    // The digits after a dot decide its meaning: three make "1.500" a group, one makes "1.5" a
    // decimal. In "1.500,25" the dot groups and the comma starts the decimals, giving 1500 and 25.
    // The decimals are read as one whole number, so "3,14" ends in "catorce" and not in two
    // separate digits.
    expectSpelled(NumberLanguage::spanish, {
                                               // A correct grouping is one number; "." before fewer than
                                               // three digits is a decimal point.
                                               {"1.500", "mil quinientos"},
                                               {"1.5", "un coma cinco"},
                                               {"2.500.000", "dos millones quinientos mil"},
                                               {"3,14", "tres coma catorce"},
                                               {"1.500,25", "mil quinientos coma veinticinco"},
                                               {"50%", "cincuenta por ciento"},
                                               // A space before the sign leaves it outside the number.
                                               {"50 %", "cincuenta %"},
                                               // French spaces do not group Spanish numbers.
                                               {"1 500", "un quinientos"},
                                           });
    // The three spaces tried between groups are the plain one, the no-break space U+00A0 and the
    // narrow no-break space U+202F. Zeros that lead the decimals are named one by one before the
    // rest is read as a number: "3,05" gives "zéro cinq", and "3,00" gives both zeros. Without
    // that, 3,05 and 3,5 would sound the same.
    expectSpelled(NumberLanguage::french, {
                                              {"1 500", "mille cinq cents"},
                                              {"1\u00A0500", "mille cinq cents"},
                                              {"1\u202F500", "mille cinq cents"},
                                              {"1.500", "mille cinq cents"},
                                              {"3,05", "trois virgule zéro cinq"},
                                              {"3,00", "trois virgule zéro zéro"},
                                              {"3,14", "trois virgule quatorze"},
                                              {"2.5", "deux virgule cinq"},
                                              {"12,5\u00A0%", "douze virgule cinq pour cent"},
                                              {"12,5 %", "douze virgule cinq pour cent"},
                                              {"50%", "cinquante pour cent"},
                                          });
}

TEST(RomanceNumberNormalizerTest, NumbersInTextAndOnesTooLargeToRead) {
    // The replacement goes exactly where the digits stood and adds no space, so "A320" keeps its
    // letter attached to the first word. Text without digits comes back unchanged.
    expectSpelled(NumberLanguage::spanish, {
                                               {"Tengo 3 gatos y 21 perros.", "Tengo tres gatos y veintiún perros."},
                                               // Digits inside a word are read in place; a minus sign stays.
                                               {"A320", "Atrescientos veinte"},
                                               {"-5", "-cinco"},
                                               {"sin números", "sin números"},
                                               // Digits of another script match but do not parse.
                                               {"١٢%", "١ ٢ %"},
                                           });
    // The full stop after the word stays, and the spaces around the number are kept.
    expectSpelled(NumberLanguage::french, {{"Il a 12 chats.", "Il a douze chats."}});
}

// From 10^12 on, and past what 64 bits hold, digits are read one by one by
// their names, in the integer part and the decimals alike, grouped or not.
TEST(RomanceNumberNormalizerTest, DigitsTooManyToReadAreNamedOneByOne) {
    // The limit applies to the integer part and the decimals separately:
    // "3,0012345678901234567890" still reads its 3 as a number while its 22 decimals are named,
    // and "1.234.567.890.123,5%" names thirteen digits but keeps "coma" and "por ciento". Named
    // digits use "uno", where a whole number ending in one uses "un". Twenty nines exceed the
    // range of a 64-bit integer, so this case must not depend on parsing the value first.
    expectSpelled(NumberLanguage::spanish,
                  {
                      {"tengo 1000000000000 euros",
                       "tengo uno cero cero cero cero cero cero cero cero cero cero cero "
                       "cero euros"},
                      {"99999999999999999999",
                       "nueve nueve nueve nueve nueve nueve nueve nueve nueve nueve nueve "
                       "nueve nueve nueve nueve nueve nueve nueve nueve nueve"},
                      {"1.234.567.890.123,5%",
                       "uno dos tres cuatro cinco seis siete ocho nueve cero uno dos tres "
                       "coma cinco por ciento"},
                      {"3,0012345678901234567890",
                       "tres coma cero cero uno dos tres cuatro cinco seis siete ocho nueve cero uno dos tres cuatro "
                       "cinco seis siete ocho nueve cero"},
                      // The largest readable number and the longest readable decimals.
                      {"999999999999,999999999999",
                       "novecientos noventa y nueve mil novecientos noventa y nueve millones novecientos noventa y "
                       "nueve mil novecientos noventa y nueve coma novecientos noventa y nueve mil novecientos "
                       "noventa y nueve millones novecientos noventa y nueve mil novecientos noventa y nueve"},
                  });
    // The grouping spaces disappear when the thirteen digits are named, while the space before the
    // euro sign stays, as that sign is not part of the number. In the second case the thirteen
    // decimals are over the limit and the leading 0 is read normally.
    expectSpelled(NumberLanguage::french,
                  {
                      {"1 000 000 000 000 €", "un zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro €"},
                      {"0,5678901234567",
                       "zéro virgule cinq six sept huit neuf zéro un deux trois quatre cinq six "
                       "sept"},
                  });
}

// A long text is searched a piece at a time: numbers next to and across
// every place a piece may end read as in a short text.
TEST(RomanceNumberNormalizerTest, ALongTextReadsAsItsSentencesDo) {
    // Each sentence mixes a grouped number, a decimal with a percent sign and digits between
    // letters, so a cut can fall inside a group, before the sign or within "A320x7". The space at
    // the end keeps one copy's full stop apart from the next copy's first word.
    const std::pair<NumberLanguage, const char*> cases[] = {
        {NumberLanguage::spanish, "Vi 1.500 gatos, 3,5% más y A320x7 perros. "},
        {NumberLanguage::french, "Il a 1\u202F500 chats, 12,5 % de plus et A320x7 chiens. "},
    };
    for (const auto& [language, sentence] : cases) {
        // Names the sentence if the comparison fails, since the two long strings alone would not
        // tell the language.
        SCOPED_TRACE(sentence);
        // The expected text comes from the normalizer's own reading of one sentence. This test
        // therefore checks that length changes nothing, and relies on the tests above for the
        // wording itself.
        const std::string read = RomanceNumberNormalizer::normalize(sentence, language);
        std::string text;
        std::string expected;
        // More than a few pieces, the sentence's length prime to theirs.
        while (text.size() < 300 * 1024) {
            text += sentence;
            // Both strings grow by one whole sentence at a time, so they hold the same number of
            // copies when the loop ends past 307200 bytes.
            expected += read;
        }
        EXPECT_EQ(RomanceNumberNormalizer::normalize(text, language), expected);
    }
}

}  // namespace
}  // namespace ossavin
