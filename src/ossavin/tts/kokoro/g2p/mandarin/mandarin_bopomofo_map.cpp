/*
 * Turns a pinyin syllable into voice symbols by splitting it into initial and final and looking
 * each up in a table. Spellings without an initial are rewritten first, then the final is brought
 * to the full form that finalMap uses as its key. The order of these rewrites matters, because a
 * later one tests what an earlier one left. The tables are constant and built on first use.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_bopomofo_map.h"

#include <array>
#include <utility>

namespace ossavin {

namespace {

// The initials in the order a syllable is tested for them: two letters first.
constexpr std::array<std::string_view, 21> kInitialOrder{"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                         "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};

}  // namespace

// The keys are the same initials as in kInitialOrder; a new one has to be added in both places.
const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::initialMap() {
    static const std::unordered_map<std::string, std::string> map{
        {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"},  {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"}};
    return map;
}

// Keys are full finals such as uei, uen and iou, so the contracted ui, un and iu must be expanded
// before a lookup.
const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::finalMap() {
    static const std::unordered_map<std::string, std::string> map{
        {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},  {"ao", "ㄠ"},
        {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},  {"ang", "ㄤ"},  {"eng", "ㄥ"},  {"er", "ㄦ"},  {"i", "ㄧ"},
        {"u", "ㄨ"},    {"v", "ㄩ"},   {"ii", "ㄭ"},  {"iii", "十"},  {"ve", "月"},   {"ia", "压"},  {"ian", "言"},
        {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},  {"ing", "应"},  {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
        {"ua", "穵"},   {"uai", "外"}, {"uan", "万"}, {"uang", "王"}, {"uei", "为"},  {"uen", "文"}, {"ueng", "瓮"},
        {"uo", "我"},   {"van", "元"}, {"vn", "云"}};
    return map;
}

const std::set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::set<std::string> punctuation{";",      ":",  ",", ".", "!",      "?",      "/", "\u2014",
                                                   "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
    return punctuation;
}

std::string MandarinBopomofoMap::normalizePinyinForLookup(std::string_view syllable) {
    static const std::unordered_map<std::string_view, std::string_view> spellings{
        {"yi", "i"},      {"ya", "ia"},     {"ye", "ie"},    {"yao", "iao"},   {"you", "iou"}, {"yan", "ian"},
        {"yin", "in"},    {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},    {"wa", "ua"},
        {"wo", "uo"},     {"wai", "uai"},   {"wei", "uei"},  {"wan", "uan"},   {"wen", "uen"}, {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},      {"yue", "ve"},   {"yuan", "van"},  {"yun", "vn"}};
    // Only a whole syllable matches: yan becomes ian, while ban or an comes back unchanged.
    const auto found = spellings.find(syllable);
    return std::string(found == spellings.end() ? syllable : found->second);
}

void MandarinBopomofoMap::sibilantIFix(std::string_view initial, std::string& final_) {
    // Only the bare final i changes; zhi gets iii, but qi keeps i and zhang keeps ang.
    if (final_ != "i") return;
    if (initial == "z" || initial == "c" || initial == "s") final_ = "ii";
    if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") final_ = "iii";
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const auto s = normalizePinyinForLookup(syllable);
    std::string_view initial;
    // Testing z before zh would split zhong into z and hong, and hong is no final. No match leaves
    // the initial empty, as for ai.
    for (const auto candidate : kInitialOrder) {
        if (s.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    std::string final_ = s.substr(initial.size());
    sibilantIFix(initial, final_);
    // Written u after j, q and x stands for ü. This has to run before the expansion below: jun
    // becomes vn here, whereas un expanded first would end as ven, which has no symbol.
    if ((initial == "j" || initial == "q" || initial == "x") && final_.starts_with('u')) final_[0] = 'v';
    std::string out;
    if (!initial.empty()) {
        static const std::unordered_map<std::string, std::string> contracted{
            {"ui", "uei"}, {"un", "uen"}, {"iu", "iou"}};
        // For example liu is split into l and iu, which becomes iou and gives ㄌ又.
        if (const auto full = contracted.find(final_); full != contracted.end()) final_ = full->second;
        const auto symbol = initialMap().find(std::string(initial));
        if (symbol == initialMap().end()) return std::nullopt;
        out = symbol->second;
    }
    // A syllable that is just an initial, such as m, skips this and is written with its initial
    // alone.
    if (!final_.empty()) {
        const auto symbol = finalMap().find(final_);
        if (symbol == finalMap().end()) return std::nullopt;
        out += symbol->second;
    }
    // The erhua letter goes before the tone digit. A tone outside 1 to 5 adds no digit and is not
    // an error.
    if (erhua) out += finalMap().at("er");
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace ossavin
