// The word layer of the Spanish front end: one word to its stressed phonemes.

#include <algorithm>
#include <unordered_map>

#include "base/concurrency/cancellation.h"
#include "base/text/case_folding.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"
#include "ossavin/tts/kokoro/g2p/spanish/spanish_g2p.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace {

using SpanishKind = SpanishG2P::SegmentKind;

// The alphabet that segment understands. Accented vowels, ü and ñ belong to it because each is
// read differently from its bare letter: by stress, by a sounded u, or by a sound of its own.
constexpr std::u32string_view kSpanishLetters = U"abcdefghijklmnopqrstuvwxyzáéíóúüñ";
constexpr std::u32string_view kSpanishVowelLetters = U"aeiouáéíóúü";
// Before these letters c is θ, g is x, and the u of gu is silent.
constexpr std::u32string_view kFrontVowelLetters = U"eiéí";

bool inLetters(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// The pairs are phones, not letters, and hold the tap ɾ only: a trilled r does not form a cluster
// with the consonant before it.
bool isOnsetCluster(const std::string& pair) {
    static const std::string_view kClusters[] = {"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ",
                                                 "pl", "bl", "kl", "ɡl", "fl", "tl"};
    return std::ranges::find(kClusters, pair) != std::end(kClusters);
}

// The key is the vowel's phone followed by the glide's phone, both as segment wrote them. A pair
// not listed, such as iu, is left for nucleus to write sound by sound.
std::optional<std::string_view> fallingDiphthong(const std::string& key) {
    static const std::unordered_map<std::string, std::string_view> kTable = {
        {"ai", "I"}, {"au", "W"}, {"ei", "A"}, {"oi", "oɪ"}, {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
    const auto found = kTable.find(key);
    if (found == kTable.end()) return std::nullopt;
    return found->second;
}

// A glide keeps the phone i or u until it is written here, so syllabify can turn it into a full
// vowel by changing its kind alone.
std::string renderSegment(const SpanishG2P::Segment& segment) {
    if (segment.kind != SpanishKind::glide) return segment.phone;
    return segment.phone == "i" ? "j" : "w";
}

bool isLiquid(const SpanishG2P::Segment& segment) {
    return segment.phone == "l" || segment.phone == "r" || segment.phone == "ɾ";
}

// The suffix is plain ASCII, so its size in bytes, used to cut the word, is also its number of
// characters.
constexpr std::string_view kMente = "mente";
constexpr std::string_view kMentePhonemes = "mˈente";
// The fewest characters a word in -mente has for the suffix to be read
// apart from its stem (demente, but not mente).
constexpr std::size_t kShortestMenteAdverb = 7;

// Stops as soon as the count is reached, so a very long word is not walked to its end. It counts
// characters, because an accented letter takes more than one byte.
bool hasAtLeastCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; seen < count; ++seen) {
        if (at >= text.size()) return false;
        at = base::text::nextCharacterBoundary(text, at);
    }
    return true;
}

// How many "mente" at the end of a lower-case word are read apart from its
// stem: each while the word up to and including it has seven characters.
// Every one of a run but the leftmost has ten or more there, so only the
// word through the leftmost needs its characters counted.
std::size_t menteSuffixCount(std::string_view lower) {
    std::size_t run = 0;
    for (auto end = lower.size(); end >= kMente.size() && lower.substr(end - kMente.size(), kMente.size()) == kMente;
         end -= kMente.size())
        base::checkCancellationEvery(++run);
    if (run == 0) return 0;
    // Cuts off all but the leftmost suffix. For mentemente the run is 2 and what remains is mente,
    // five characters and too short, so one suffix is read apart and the first mente serves as the
    // stem. For demente seven characters remain, and the one suffix counts.
    const auto throughFirst = lower.substr(0, lower.size() - (run - 1) * kMente.size());
    return hasAtLeastCharacters(throughFirst, kShortestMenteAdverb) ? run : run - 1;
}

}  // namespace

char32_t SpanishG2P::stripAccent(char32_t letter) noexcept {
    switch (letter) {
        case U'á': return U'a';
        case U'é': return U'e';
        case U'í': return U'i';
        case U'ó': return U'o';
        case U'ú':
        case U'ü': return U'u';
        default: return letter;
    }
}

// Brings a word into the Spanish alphabet: è becomes e and ç becomes c, while a character that has
// no such form is dropped. The result can be empty, and then the word has no segments.
std::u32string SpanishG2P::foldForeign(std::string_view lowerWord) {
    std::u32string out;
    for (const auto character : longTextCharacters(lowerWord)) {
        const auto scalars = base::text::scalars(character);
        // This test comes before the folding, which would turn ñ into n and take away the accents
        // that decide the stress.
        if (scalars.size() == 1 && inLetters(kSpanishLetters, scalars[0])) {
            out += scalars[0];
            continue;
        }
        const auto bare = base::text::scalars(base::text::folded(character, {.diacriticInsensitive = true}));
        if (!bare.empty() && std::ranges::all_of(bare, [](char32_t c) { return inLetters(kSpanishLetters, c); }))
            out += bare;
    }
    return out;
}

// Reads the letters once, from left to right, looking at the next one or two letters and at the
// last phone written. Every i, u and ü starts as a glide, because whether it is a vowel depends on
// segments not yet read; syllabify settles that afterwards.
std::vector<SpanishG2P::Segment> SpanishG2P::segment(std::u32string_view letters) {
    std::vector<Segment> segments;
    const auto n = letters.size();
    // Past the end this gives zero, which is in no letter set, so the lookahead below needs no
    // bounds checks of its own.
    const auto at = [&](std::size_t i) { return i < n ? letters[i] : char32_t{0}; };
    const auto previousPhone = [&]() -> std::string { return segments.empty() ? "" : segments.back().phone; };
    const auto add = [&](std::string phone, SegmentKind kind, bool accented = false) {
        segments.push_back({std::move(phone), kind, accented});
    };
    for (std::size_t i = 0; i < n; ++i) {
        base::checkCancellationEvery(i);
        const char32_t c = letters[i];
        const char32_t next = at(i + 1);
        const bool last = i + 1 == n;
        // Two letters for one consonant (ch, ll, rr): both are consumed.
        const auto digraph = [&](char32_t second, const char* phone) {
            if (next != second) return false;
            add(phone, SegmentKind::consonant);
            ++i;
            return true;
        };
        switch (c) {
            case U'a': add("a", SegmentKind::vowel); break;
            case U'e': add("e", SegmentKind::vowel); break;
            case U'o': add("o", SegmentKind::vowel); break;
            case U'á': add("a", SegmentKind::vowel, true); break;
            case U'é': add("e", SegmentKind::vowel, true); break;
            case U'ó': add("o", SegmentKind::vowel, true); break;
            case U'í': add("i", SegmentKind::vowel, true); break;
            case U'ú': add("u", SegmentKind::vowel, true); break;
            case U'i': add("i", SegmentKind::glide); break;
            case U'u':
            case U'ü': add("u", SegmentKind::glide); break;
            case U'y':
                if (inLetters(kSpanishVowelLetters, next)) {
                    add("ʝ", SegmentKind::consonant);
                } else if (last && previousPhone() == "u") {
                    segments.back().kind = SegmentKind::vowel;
                    add("j", SegmentKind::consonant);
                } else {
                    // After another vowel this glide can form a diphthong: rey gives e and i,
                    // which nucleus writes as A.
                    add("i", SegmentKind::glide);
                }
                break;
            case U'c':
                if (!digraph(U'h', "ʧ")) add(inLetters(kFrontVowelLetters, next) ? "θ" : "k", SegmentKind::consonant);
                break;
            case U'q':
                add("k", SegmentKind::consonant);
                // The u after q is silent, so it is consumed with it: que is ke.
                if (next == U'u') ++i;
                break;
            case U'g':
                // A final ng is one sound, so the n already written is changed and no segment is
                // added for the g.
                if (last && previousPhone() == "n") {
                    segments.back().phone = "ŋ";
                } else if (inLetters(kFrontVowelLetters, next)) {
                    add("x", SegmentKind::consonant);
                } else if (next == U'u' && inLetters(kFrontVowelLetters, at(i + 2))) {
                    // Here the u only keeps the g hard: guerra starts with ɡe. In agua, or with ü
                    // as in pingüino, the u stays and is later written as w.
                    add("ɡ", SegmentKind::consonant);
                    ++i;
                } else {
                    add("ɡ", SegmentKind::consonant);
                }
                break;
            case U'j': add("x", SegmentKind::consonant); break;
            case U'h':
                // The empty consonant keeps the vowels around it in separate syllables. In
                // prohibir it stops o and i from joining as the diphthong oi. At either end of a
                // word there is nothing to separate, so nothing is added.
                if (i != 0 && !last) add("", SegmentKind::consonant);
                break;
            case U'l':
                if (!digraph(U'l', "ʎ")) add("l", SegmentKind::consonant);
                break;
            case U'r':
                if (!digraph(U'r', "r")) {
                    const auto before = previousPhone();
                    // r is trilled at the start of a word and after n, l or s, as in honra;
                    // elsewhere a single r is a tap.
                    add(i == 0 || before == "n" || before == "l" || before == "s" ? "r" : "ɾ", SegmentKind::consonant);
                }
                break;
            case U'ñ': add("ɲ", SegmentKind::consonant); break;
            case U'v': add("b", SegmentKind::consonant); break;
            case U'z': add("θ", SegmentKind::consonant); break;
            case U'x':
                // Two segments rather than one, so that they can fall into different syllables:
                // taxi is divided as tak and si.
                add("k", SegmentKind::consonant);
                add("s", SegmentKind::consonant);
                break;
            // The letters left over, b, d, f, k, m, n, p, s, t and w, are their own phones.
            default: add(base::text::fromScalars(std::u32string(1, c)), SegmentKind::consonant); break;
        }
    }
    return segments;
}

// Settles which glides are vowels, then finds the syllable peaks, then shares out the consonants
// between them. The kinds are changed in the caller's list, and the syllables hold positions in
// it, so later steps must use this same list. Nothing is returned when no segment can be a peak.
std::optional<std::vector<SpanishG2P::Syllable>> SpanishG2P::syllabify(std::vector<Segment>& s) {
    const auto n = s.size();
    const auto kindAt = [&](std::size_t i) { return s[i].kind; };
    // A glide at the start has no consonant before it for the next loop to find, so it is handled
    // apart: the i of isla becomes a vowel, the one of hielo stays a glide before its e.
    if (n > 0 && kindAt(0) == SegmentKind::glide && (n == 1 || kindAt(1) == SegmentKind::consonant))
        s[0].kind = SegmentKind::vowel;
    // A glide with no vowel beside it must carry the syllable itself, as the i of pino does.
    for (std::size_t p = 1; p < n; ++p)
        if (kindAt(p) == SegmentKind::glide && kindAt(p - 1) == SegmentKind::consonant &&
            (p + 1 == n || kindAt(p + 1) == SegmentKind::consonant))
            s[p].kind = SegmentKind::vowel;
    // A glide between a liquid and a vowel becomes a vowel when the liquid starts the word,
    // follows a consonant or is trilled. So cliente has three syllables, kliˈɛnte, while in Mario
    // the tap follows a vowel and the i stays j.
    for (std::size_t p = 1; p + 1 < n; ++p)
        if (kindAt(p) == SegmentKind::glide && kindAt(p + 1) == SegmentKind::vowel && isLiquid(s[p - 1]) &&
            kindAt(p - 1) == SegmentKind::consonant &&
            (p == 1 || kindAt(p - 2) == SegmentKind::consonant || s[p - 1].phone == "r"))
            s[p].kind = SegmentKind::vowel;
    // Of two glides in a row the second becomes the vowel: ciudad starts with θju. The change is
    // made as the loop advances, so a third glide then follows a vowel and stays as it is.
    for (std::size_t p = 1; p < n; ++p)
        if (kindAt(p) == SegmentKind::glide && kindAt(p - 1) == SegmentKind::glide) s[p].kind = SegmentKind::vowel;

    // Peaks: runs of vowels and glides, a second vowel starting a new run;
    // each the first and last of its positions, which follow one another.
    struct Run {
        std::size_t first;
        std::size_t last;
    };
    std::vector<Run> runs;
    bool open = false;
    bool runHasVowel = false;
    for (std::size_t i = 0; i < n; ++i) {
        base::checkCancellationEvery(i);
        if (kindAt(i) == SegmentKind::consonant) {
            open = false;
            continue;
        }
        const bool vowel = kindAt(i) == SegmentKind::vowel;
        // A second vowel opens a new peak, which divides poeta as po, e and ta. A glide between
        // two vowels stays with the first, since only a vowel can open a run while one is going
        // on.
        if (!open || (vowel && runHasVowel)) {
            runs.push_back({i, i});
            open = true;
            runHasVowel = false;
        }
        runs.back().last = i;
        runHasVowel = runHasVowel || vowel;
    }
    if (runs.empty()) return std::nullopt;

    // Reserved, not made: the memory of a long word's syllables is first
    // touched in the loop, where a stop is heard.
    std::vector<Syllable> syllables;
    syllables.reserve(runs.size());
    std::size_t from = 0;  // the first segment after the previous peak
    for (std::size_t r = 0; r < runs.size(); ++r) {
        base::checkCancellationEvery(r);
        syllables.emplace_back();
        for (std::size_t i = runs[r].first; i <= runs[r].last; ++i) syllables[r].nucleus.push_back(i);
        std::vector<std::size_t> cluster;
        for (std::size_t i = from; i < runs[r].first; ++i) cluster.push_back(i);
        // Before the first peak there is no syllable to take a coda, so all leading consonants are
        // its onset. A single consonant between two peaks goes to the later one.
        if (r == 0 || cluster.size() < 2) {
            syllables[r].onset = cluster;
        } else {
            const auto last = cluster.size();
            // The branch above leaves at least two consonants here. In instante the group n, s, t
            // does not end in a listed pair, so t opens the syllable and n and s close the one
            // before; in abrir both b and ɾ move on.
            const bool pair = isOnsetCluster(s[cluster[last - 2]].phone + s[cluster[last - 1]].phone);
            const std::size_t onsetSize = pair ? 2 : 1;
            syllables[r].onset.assign(cluster.end() - static_cast<std::ptrdiff_t>(onsetSize), cluster.end());
            syllables[r - 1].coda.assign(cluster.begin(), cluster.end() - static_cast<std::ptrdiff_t>(onsetSize));
        }
        from = runs[r].last + 1;
    }
    // Consonants after the last peak have no later syllable to open, so they close the last one.
    for (std::size_t i = from; i < n; ++i) syllables.back().coda.push_back(i);
    // A stop asked after the loop's last check is reported, not the syllables.
    base::checkCancellation();
    return syllables;
}

// A written accent decides first, then the final letter. The word must be the spelling the
// segments were made from, because its last letter is taken from there and not from the phones.
std::size_t SpanishG2P::stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                                         const std::vector<Syllable>& syllables) {
    if (syllables.empty()) return 0;
    for (std::size_t i = 0; i < syllables.size(); ++i)
        for (const auto position : syllables[i].nucleus)
            if (segments[position].accented) return i;
    if (syllables.size() == 1) return 0;
    const auto lastScalar = word.empty() ? char32_t{0} : base::text::scalars(word).back();
    const bool penultimate = std::u32string_view(U"aeiouns").find(lastScalar) != std::u32string_view::npos;
    // There are at least two syllables by now, so the subtraction cannot go below zero. Without
    // accents casa is stressed on ca, reloj on loj.
    return penultimate ? syllables.size() - 2 : syllables.size() - 1;
}

// Gives what is written before the stress mark and what is written after it. The mark thus falls
// behind an opening glide: siete is sjˈete.
std::pair<std::string, std::string> SpanishG2P::nucleus(const Syllable& syllable,
                                                        const std::vector<Segment>& segments) {
    const auto& positions = syllable.nucleus;
    const auto render = [&](std::size_t begin, std::size_t end) {
        std::string out;
        for (std::size_t i = begin; i < end; ++i) out += renderSegment(segments[positions[i]]);
        return out;
    };
    const auto count = positions.size();
    // Only the last two positions can form a falling diphthong; glides before them go ahead of the
    // mark. In buey these are u, e and i, giving w and A, so the word is bwˈA.
    if (count >= 2 && segments[positions[count - 1]].kind == SegmentKind::glide &&
        segments[positions[count - 2]].kind == SegmentKind::vowel) {
        if (const auto symbol =
                fallingDiphthong(segments[positions[count - 2]].phone + segments[positions[count - 1]].phone))
            return {render(0, count - 2), std::string(*symbol)};
    }
    // With no vowel in the list the mark falls before the last position.
    std::size_t split = count == 0 ? 0 : count - 1;
    for (std::size_t i = 0; i < count; ++i)
        if (segments[positions[i]].kind == SegmentKind::vowel) {
            split = i;
            break;
        }
    return {render(0, split), render(split, count)};
}

namespace {

using SpanishStress = SpanishG2P::Stress;

// A lower-case NFC word to its phonemes, without the -mente rule.
std::string phonemizeLowerWord(std::string_view lower, SpanishStress stress) {
    // Each step reads the whole word, which can be as long as the text: its
    // task may stop it between them.
    base::checkCancellation();
    auto segments = SpanishG2P::segment(SpanishG2P::foldForeign(lower));
    base::checkCancellation();
    const auto syllables = SpanishG2P::syllabify(segments);
    base::checkCancellation();
    // A word such as pst has no peak, so its phones are written in a row without a mark, whatever
    // stress was asked for.
    if (!syllables) {
        std::string out;
        for (const auto& s : segments) out += s.phone;
        return out;
    }
    const auto k = SpanishG2P::stressedSyllable(lower, segments, *syllables);
    std::string out;
    for (std::size_t i = 0; i < syllables->size(); ++i) {
        base::checkCancellationEvery(i);
        const auto& syllable = (*syllables)[i];
        for (const auto p : syllable.onset) out += segments[p].phone;
        auto [before, after] = SpanishG2P::nucleus(syllable, segments);
        std::string_view mark;
        if (i == k && stress == SpanishStress::primary) {
            mark = "ˈ";
            // A stressed e before n and another consonant opens (siento),
            // but not before a word-final n (bien).
            if (after == "e" && !syllable.coda.empty() && segments[syllable.coda.front()].phone == "n") {
                // An onset further on means that the n is followed by a consonant of a later
                // syllable, as in siento. Without one, only a second consonant in the same coda
                // opens the e, so bien keeps it closed.
                const bool laterOnset =
                    std::any_of(syllables->begin() + static_cast<std::ptrdiff_t>(i) + 1, syllables->end(),
                                [](const SpanishG2P::Syllable& s) { return !s.onset.empty(); });
                if (syllable.coda.size() != 1 || laterOnset) after = "ɛ";
            }
        } else if (i == k && stress == SpanishStress::secondary) {
            mark = "ˌ";
        } else if (stress == SpanishStress::primary && i % 2 == 0 && i + 1 < k) {
            // Every second syllable from the start gets a light stress, but not the one right
            // before the main stress, where two marks would meet. With the main stress on syllable
            // 4, counted from 0, syllables 0 and 2 are marked: universidad is ˌunibˌeɾsidˈad.
            mark = "ˌ";
        }
        out += before;
        out += mark;
        out += after;
        for (const auto p : syllable.coda) out += segments[p].phone;
    }
    return out;
}

}  // namespace

std::string SpanishG2P::phonemizeWord(std::string_view word, Stress stress) {
    // Composing first makes an accented letter one scalar, the form in which the letter tables
    // hold it. Lower case is needed because those tables have no capitals.
    const auto lower = base::text::lowercased(base::text::normalized(word, base::text::NormalizationForm::nfc));
    // A stressed adverb keeps its stem's stress and stresses -mente too
    // (rápidamente): the stem is read once, then each suffix.
    const std::size_t suffixes = stress == Stress::primary ? menteSuffixCount(lower) : 0;
    // The stem is stressed by its own spelling, as if it stood alone: rápidamente is read as
    // rˈapida followed by mˈente. With weaker stress nothing is cut off and the word is read
    // whole.
    std::string out =
        phonemizeLowerWord(std::string_view(lower).substr(0, lower.size() - suffixes * kMente.size()), stress);
    for (std::size_t i = 1; i <= suffixes; ++i) {
        base::checkCancellationEvery(i);
        out += kMentePhonemes;
    }
    return out;
}

}  // namespace ossavin
