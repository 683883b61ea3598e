// The Mandarin front end over 10,000 characters of Chinese text, in
// characters per second (the text is just over 10,000 characters; the
// counter counts 10,000): numbers, punctuation, phrases, characters read one
// by one, polyphones, with the jieba model over the uncovered runs. The
// argument is 1 with the g2pW model (a scripted program written here, one
// run per polyphone among the first 510 characters), 0 without.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text/graphemes.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2p.h"
#include "ossavin/tts/mandarin/mandarin_fixture.h"
#include "support/common/temp_dir.h"

namespace {

// Times phonemize alone: the dictionary, the segmentation tables, the optional polyphone model and
// the text are all built before the loop, so their cost stays out of the rate. One sentence
// repeated up to this length feeds each run, and this constant times the iterations gives the
// counter, so changing it rescales the work and the figure together. With argument 0 the polyphone
// model pointer stays null.
constexpr int kCharacters = 10'000;

std::shared_ptr<const ossavin::MandarinPinyinDict> dictionary() {
    // Three characters carry two readings; a phrase can settle one of them, as 银行 gives 行 its
    // second reading, háng.
    ossavin::MandarinPinyinDict::Singles singles{
        {U'我', {"wǒ"}},  {U'们', {"men"}},  {U'今', {"jīn"}},          {U'天', {"tiān"}},
        {U'去', {"qù"}},  {U'银', {"yín"}},  {U'行', {"xíng", "háng"}}, {U'中', {"zhōng", "zhòng"}},
        {U'国', {"guó"}}, {U'人', {"rén"}},  {U'很', {"hěn"}},          {U'好', {"hǎo", "hào"}},
        {U'不', {"bù"}},  {U'一', {"yī"}},   {U'个', {"gè"}},           {U'二', {"èr"}},
        {U'三', {"sān"}}, {U'十', {"shí"}},  {U'点', {"diǎn"}},         {U'五', {"wǔ"}},
        {U'分', {"fēn"}}, {U'元', {"yuán"}}, {U'百', {"bǎi"}},          {U'之', {"zhī"}},
        {U'花', {"huā"}}, {U'儿', {"ér"}},   {U'是', {"shì"}},          {U'年', {"nián"}},
        {U'月', {"yuè"}}, {U'日', {"rì"}},   {U'零', {"líng"}},         {U'四', {"sì"}},
        {U'八', {"bā"}}};
    ossavin::MandarinPinyinDict::Phrases phrases{{"我们", {"wǒ", "men"}},
                                                 {"今天", {"jīn", "tiān"}},
                                                 {"银行", {"yín", "háng"}},
                                                 {"中国人", {"zhōng", "guó", "rén"}}};
    return std::make_shared<ossavin::MandarinPinyinDict>(std::move(phrases), std::move(singles));
}

ossavin::MandarinJiebaHmm jieba() {
    using ossavin::testing::float32s;
    using ossavin::testing::littleEndian32;
    std::string emit;
    // One record per character: its code, then four state scores. The characters are those of the
    // sentence in mandarinText, so its Chinese runs find scores here.
    for (const char32_t c : std::u32string(U"我们今天去银行中国人很好不一个花儿是"))
        emit += littleEndian32(c) + float32s({-1.0f, -2.0f, -1.0f, -0.5f});
    return ossavin::MandarinJiebaHmm(ossavin::MandarinJiebaHmmTables(
        float32s({-0.5f, -9.0f, -9.0f, -1.0f}),
        float32s({-9, -1, -0.5f, -9, -9, -1, -0.5f, -9, -1, -9, -9, -0.5f, -1, -9, -9, -0.5f}), emit));
}

std::string mandarinText() {
    const std::string sentence = "我们今天去银行，中国人很好！不是一个花儿。2024年3月15日10:05，¥350，50%。";
    // The sentence has 46 graphemes, so the loop stops after 218 copies at 10,028. Whole sentences
    // are appended, which is why the text overshoots the constant a little.
    std::string text;
    while (base::text::graphemeCount(text) < kCharacters) text += sentence;
    return text;
}

void BM_MandarinG2P(benchmark::State& state) {
    test_support::TempDir dir;
    std::shared_ptr<ossavin::MandarinG2pwModel> g2pw;
    if (state.range(0) == 1) {
        // Each row scores the five label lines below in order, so both the row length and the 5
        // must follow their number. The 2 at index 3 favours ㄏㄤˊ for 行; of the two lines for 中,
        // the second wins by 1 to 0.
        std::vector<std::vector<float>> rows(512, std::vector<float>{0, 1, 0, 2, 0});
        ossavin::testing::writeG2pwFolder(
            dir.path(), {ossavin::testing::bertVocabulary({"中", "行", "好"}),
                         "中\tㄓㄨㄥ\n中\tㄓㄨㄥˋ\n行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n好\tㄏㄠˇ\n", rows, 5, 520, "logits"});
        g2pw = ossavin::MandarinG2pwModel::load(dir.path());
    }
    const ossavin::MandarinG2P g2p(dictionary(), jieba(), g2pw);
    const auto text = mandarinText();
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.counters["chars/s"] = benchmark::Counter(
        static_cast<double>(kCharacters) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MandarinG2P)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
