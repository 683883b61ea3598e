/*
 * Corrects a word's French IPA and places or removes its stress marks. mapToEspeak applies its
 * rules in a fixed order, passing the text between UTF-8, on which the patterns run, and Unicode
 * scalars, on which the index rules run. Symbols are unified first because the later rules know ɡ
 * but not the ASCII g. The vowel that lastVowelIndex finds steers the vowel closing, the
 * circumflex lengthening and addStress.
 */
#include "ossavin/tts/kokoro/g2p/french/french_phonology.h"

#include <vector>

#include "base/text/graphemes.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"

namespace ossavin {

namespace {

constexpr char32_t kPrimaryMark = U'\u02C8';
constexpr char32_t kSecondaryMark = U'\u02CC';
constexpr char32_t kSchwa = U'ə';
constexpr char32_t kNasalTilde = U'\u0303';

// The sets hold bare letters, so the tilde of a nasal vowel is neither vowel nor consonant to the
// rules below.
constexpr std::u32string_view kFrenchVowels = U"aeiouyøœɛɔɑəɜ";
constexpr std::u32string_view kFrenchConsonants = U"bdfɡklmnpstvzʃʒʁjwɲŋ";
constexpr std::u32string_view kFrenchOnsetSeconds = U"ʁlj";

// The patterns of mapToEspeak, compiled once.
struct EspeakPatterns {
    base::text::Regex voicedSpelling{"b[tsc]"};
    base::text::Regex devoicedP{"p(?=[tsk])"};
    base::text::Regex doubleConsonant{"e(ll|ss|tt|nn|mm|rr)"};
    base::text::Regex openO{"o(mm|nn|pp|ll|tt|rr|ff|cc)"};
    base::text::Regex innerPalatalNasal{"ɲ(?!$)"};
    base::text::Regex finalPalatalNasal{"(?<=[aeɛ])ɲ$"};
    base::text::Regex clusterGlide{"(?<=[bdfɡkpstv][lʁ])ij(?=[aeiouyøœɛɔɑə])"};
    base::text::Regex circumflex{"[ôû][^aeiouyéèêàâîôû]*e?s?$"};
};

const EspeakPatterns& espeakPatterns() {
    static const EspeakPatterns kPatterns;
    return kPatterns;
}

bool isOneOf(std::string_view character, std::string_view letters) {
    return character.size() == 1 && letters.find(character[0]) != std::string_view::npos;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Step 3: a schwa between a first consonant and a second one that cannot
// follow it in an onset, for words spelled consonant, e, consonant (petit).
void insertSchwa(std::u32string& s, std::string_view word) {
    // For petit with pti, p and t are consonants and t cannot stand second in an onset, so the
    // result is pəti. Graphemes keep é apart from e.
    const auto letters = base::text::graphemes(word);
    if (s.size() < 2 || letters.size() < 3) return;
    if (letters[1] != "e" || isOneOf(letters[0], "aeiouy") || isOneOf(letters[2], "aeiouysxz")) return;
    // A doubled consonant after the e, as in belle, rules the schwa out; the size test keeps
    // letters[3] in range.
    if (letters.size() != 3 && letters[2] == letters[3]) return;
    if (FrenchPhonology::isConsonant(s[0]) && FrenchPhonology::isConsonant(s[1]) &&
        !FrenchPhonology::isOnsetSecond(s[1]))
        s.insert(s.begin() + 1, kSchwa);
}

// Step 5: œ and ɔ before the stressed vowel close to ø and o.
void closePretonicVowels(std::u32string& s, std::string_view word) {
    const bool closeO = word.empty() || !espeakPatterns().openO.isMatch(word);
    const bool spelledOe = word.find("œ") != std::string_view::npos;
    // The edits keep every vowel a vowel, so the stressed index stays put.
    const int k = FrenchPhonology::lastVowelIndex(s);
    const auto at = [&](std::size_t i) { return i < s.size() ? s[i] : char32_t{0}; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (at(i + 1) == kNasalTilde) continue;
        const bool beforeStress = static_cast<int>(i) < k;
        if (s[i] == U'œ') {
            // Even under stress œ closes before v, p, t or b, unless the word is spelled with œ:
            // flœv for fleuve becomes fløv.
            const bool beforeLabialOrT =
                i + 1 < s.size() && std::u32string_view(U"vptb").find(s[i + 1]) != std::u32string_view::npos;
            if (beforeStress || (beforeLabialOrT && !spelledOe)) s[i] = U'ø';
        } else if (s[i] == U'ɔ' && beforeStress && closeO) {
            // Two consonants close the syllable unless the second can follow in an onset: ɔbliʒe
            // becomes obliʒe, while ɔksid keeps its ɔ.
            const bool closedSyllable = i + 2 < s.size() && FrenchPhonology::isConsonant(s[i + 1]) &&
                                        FrenchPhonology::isConsonant(s[i + 2]) &&
                                        !FrenchPhonology::isOnsetSecond(s[i + 2]);
            if (!closedSyllable) s[i] = U'o';
        }
    }
}

// Step 6: a schwa between vowel-consonant and consonant-vowel is not spoken.
void dropInnerSchwas(std::u32string& s) {
    if (s.size() < 5) return;
    // After an erase the index stands on the next consonant, so moving on skips no schwa. A schwa
    // also counts as a vowel here: ʁədəvəniʁ loses its second one, which leaves d and v before the
    // third and so keeps it, giving ʁədvəniʁ.
    for (std::size_t i = 2; i + 2 < s.size(); ++i)
        if (s[i] == kSchwa && FrenchPhonology::isConsonant(s[i - 1]) && FrenchPhonology::isConsonant(s[i + 1]) &&
            FrenchPhonology::isVowel(s[i - 2]) && FrenchPhonology::isVowel(s[i + 2]))
            s.erase(s.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace

bool FrenchPhonology::isVowel(char32_t scalar) noexcept {
    return kFrenchVowels.find(scalar) != std::u32string_view::npos;
}

bool FrenchPhonology::isConsonant(char32_t scalar) noexcept {
    return kFrenchConsonants.find(scalar) != std::u32string_view::npos;
}

bool FrenchPhonology::isOnsetSecond(char32_t scalar) noexcept {
    return kFrenchOnsetSeconds.find(scalar) != std::u32string_view::npos;
}

// Scans from the end and keeps the last schwa as a fallback: pətitə gives 3, while lə gives 1.
int FrenchPhonology::lastVowelIndex(std::u32string_view scalars) noexcept {
    int last = -1;
    for (int i = static_cast<int>(scalars.size()) - 1; i >= 0; --i) {
        if (!isVowel(scalars[static_cast<std::size_t>(i)])) continue;
        if (scalars[static_cast<std::size_t>(i)] != kSchwa) return i;
        if (last < 0) last = i;  // a final schwa: look for an earlier vowel
    }
    return last;
}

std::string FrenchPhonology::addStress(std::string_view phonemes, Stress stress) {
    if (stress == Stress::none) return std::string(phonemes);
    auto s = base::text::scalars(phonemes);
    const int index = lastVowelIndex(s);
    if (index < 0) return std::string(phonemes);
    s.insert(s.begin() + index, stress == Stress::primary ? kPrimaryMark : kSecondaryMark);
    return base::text::fromScalars(s);
}

std::string FrenchPhonology::stripStress(std::string_view phonemes) {
    auto s = base::text::scalars(phonemes);
    std::erase_if(s, [](char32_t c) { return c == kPrimaryMark || c == kSecondaryMark; });
    return base::text::fromScalars(s);
}

std::string FrenchPhonology::mapToEspeak(std::string_view phonemes, std::string_view word) {
    const auto& patterns = espeakPatterns();
    std::string text(phonemes);
    replaceAll(text, "g", "ɡ");
    replaceAll(text, "ɥ", "y");
    replaceAll(text, "ʼ", "");
    replaceAll(text, "‿", "");

    // Where the spelling has b before t, s or c, the first p before t, s or k becomes b: apsɑ̃ for
    // absent turns into absɑ̃.
    if (patterns.voicedSpelling.isMatch(word))
        if (const auto match = patterns.devoicedP.firstMatch(text))
            text.replace(match->byteRange().begin, match->byteRange().size(), "b");

    auto s = base::text::scalars(text);
    insertSchwa(s, word);
    text = base::text::fromScalars(s);

    // An e before a doubled consonant opens: bel for belle becomes bɛl. The letter serves as its
    // own phoneme except for rr, which is looked up as ʁ.
    for (const auto& match : patterns.doubleConsonant.matches(word)) {
        const auto& group = match[1].text;
        const std::string target = group == "rr" ? "ʁ" : group.substr(0, 1);
        const auto at = text.find("e" + target);
        if (at != std::string::npos) text.replace(at, 1, "ɛ");
    }

    s = base::text::scalars(text);
    // Closing runs while the inner schwas still stand: ɔtəʒe has an open first syllable and
    // becomes otəʒe, then otʒe. With the schwa dropped first, t and ʒ would close the syllable and
    // keep the ɔ.
    closePretonicVowels(s, word);
    dropInnerSchwas(s);
    text = base::text::fromScalars(s);

    text = patterns.innerPalatalNasal.replacingMatches(text, "nj");
    text = patterns.finalPalatalNasal.replacingMatches(text, "nj");
    // The i stays and the glide after it goes, so ublije becomes ublie.
    text = patterns.clusterGlide.replacingMatches(text, "i");

    // kot for côte becomes koːt and syʁ for sûr becomes syːʁ, but ɡu for goût has u as its last
    // vowel and gets no length mark.
    if (patterns.circumflex.isMatch(word)) {
        s = base::text::scalars(text);
        const int k = lastVowelIndex(s);
        if (k >= 0 && (s[static_cast<std::size_t>(k)] == U'o' || s[static_cast<std::size_t>(k)] == U'y')) {
            s.insert(s.begin() + k + 1, U'ː');
            text = base::text::fromScalars(s);
        }
    }
    return text;
}

}  // namespace ossavin
