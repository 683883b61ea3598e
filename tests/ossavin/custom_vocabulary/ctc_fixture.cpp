/*
 * Builds the inputs of the boosting tests: model folders, vocabulary files, a trained tokenizer
 * and log-probability matrices. The two models are generated as program text and form a
 * pass-through: the front end cuts and transposes raw samples, and the encoder transposes them
 * back and slices off the first values of each frame. Numbers that scriptFrame places at a frame's
 * start therefore come out unchanged as its logits, as long as both programs and scriptFrame agree
 * on the frame size. The functions share no state; results go to the given folder, the given audio
 * or the return value.
 */
#include "ctc_fixture.h"

#include <cmath>
#include <fstream>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/text/graphemes.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

// Renders a typed constant for the program text: {0, 2, 1} becomes tensor<int32, [3]>([0, 2, 1]).
std::string ints(const std::vector<int>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// Renders a bare shape for use inside a tensor type, such as [1, 5, 187], without the element type
// that ints adds.
std::string dims(const std::vector<int>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// Compiled model folders carry a coremldata.bin beside the program (its
// content is not read here); the registry checks that it is there.
void writeCompiled(const std::filesystem::path& folder, const std::string& mil) {
    mlrt::testing::writeModelFolder(folder, mil);
    // An ofstream does not create directories, so the folder has to exist before this file is
    // opened.
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
}

}  // namespace

void writeCompanionModels(const std::filesystem::path& folder, const CompanionModelOptions& o) {
    // T * F is 187 * 1280 = 239360, which leaves 640 of the 240000 samples unused. Several shapes
    // below are spelled out as literals, so a change to these constants must be carried into them
    // as well.
    const int T = companionFrames, F = companionFrameSamples, V = o.classes;
    const std::string audioType = o.audioFloat16 ? "fp16" : "fp32";
    const std::string audioShape = o.audioTwoDimensional ? "[1, 240000]" : "[240000]";

    // Front end: audio -> [1, 1280, 187] "mel" features (frames of samples).
    std::string mel;
    // Half-precision audio is widened first, so the steps after it are the same for both input
    // types.
    if (o.audioFloat16) mel += "tensor<fp32, " + audioShape + "> a32 = cast(x = audio, dtype = string(\"fp32\"));\n";
    const std::string a = o.audioFloat16 ? "a32" : "audio";
    // The reshape gives one- and two-dimensional audio the same form. The final transpose moves
    // the samples of a frame to the middle axis, where the encoder expects its features.
    mel += "tensor<fp32, [1, 240000]> a2 = reshape(x = " + a + ", shape = " + ints({1, 240000}) + ");\n" +
           "tensor<fp32, [1, 239360]> cut = slice_by_size(x = a2, begin = " + ints({0, 0}) +
           ", size = " + ints({1, T * F}) + ");\n" +
           "tensor<fp32, [1, 187, 1280]> frames = reshape(x = cut, shape = " + ints({1, T, F}) + ");\n" +
           "tensor<fp32, [1, 1280, 187]> " + (o.melOutput ? "melspectrogram_features" : "other_features") +
           " = transpose(x = frames, perm = " + ints({0, 2, 1}) + ");\n";
    std::string melOutputs = o.melOutput ? "melspectrogram_features" : "other_features";
    if (o.melLengthOutput) {
        // Full-length audio gives 240000 / 1280 = 187 when rounded down, the same as the fixed
        // frame count.
        mel += "tensor<int32, [1]> mel_length = floor_div(x = audio_length, y = int32(1280));\n";
        melOutputs += ", mel_length";
    }
    writeCompiled(
        folder / "MelSpectrogram.mlmodelc",
        mlrt::testing::program("tensor<" + audioType + ", " + audioShape + "> audio, tensor<int32, [1]> audio_length",
                               mel, melOutputs));

    // Encoder: the first V samples of each frame are its logits.
    std::string enc =
        "tensor<fp32, [1, 187, 1280]> f = transpose(x = melspectrogram_features, perm = " + ints({0, 2, 1}) + ");\n" +
        "tensor<fp32, [1, 187, " + std::to_string(V) + "]> logits = slice_by_size(x = f, begin = " + ints({0, 0, 0}) +
        ", size = " + ints({1, T, V}) + ");\n";
    // Rank 4 wins if both rank flags are set. Its transpose has to come before the reshape:
    // reshaping [1, T, V] directly to [1, V, 1, T] would keep the memory order and mix classes
    // with frames.
    if (o.headRank4) {
        enc += "tensor<fp32, " + dims({1, V, T}) + "> lt = transpose(x = logits, perm = " + ints({0, 2, 1}) + ");\n" +
               "tensor<fp32, " + dims({1, V, 1, T}) + "> " + o.headName +
               " = reshape(x = lt, shape = " + ints({1, V, 1, T}) + ");\n";
    } else if (o.headRank2) {
        enc += "tensor<fp32, " + dims({1, T * V}) + "> " + o.headName +
               " = reshape(x = logits, shape = " + ints({1, T * V}) + ");\n";
    } else {
        enc += "tensor<fp32, " + dims({1, T, V}) + "> " + o.headName + " = identity(x = logits);\n";
    }
    writeCompiled(
        folder / "AudioEncoder.mlmodelc",
        mlrt::testing::program("tensor<fp32, [1, 1280, 187]> melspectrogram_features, tensor<int32, [1]> mel_length, "
                               "tensor<fp16, [1, 1, 1, 1]> input_1",
                               enc, o.headName));
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

void writeTokenTable(const std::filesystem::path& folder, const std::map<int, std::string>& vocabulary) {
    nlohmann::json table = nlohmann::json::object();
    // JSON object keys are strings, so id 3 is stored under "3".
    for (const auto& [id, text] : vocabulary) table[std::to_string(id)] = text;
    writeText(folder / "vocab.json", table.dump());
}

void scriptFrame(std::vector<float>& audio, std::size_t chunkStart, int frame, const std::vector<float>& logits) {
    const std::size_t at = chunkStart + static_cast<std::size_t>(frame) * companionFrameSamples;
    // The whole frame is checked before anything is written, so a failed call leaves the audio
    // untouched. Frame 186 of a chunk at 0 starts at sample 238080 and needs 238085 samples for
    // five logits.
    if (at + logits.size() > audio.size()) throw std::out_of_range("scripted frame lies outside the audio");
    for (std::size_t i = 0; i < logits.size(); ++i) audio[at + i] = logits[i];
}

std::string hubShapedTokenizerJson(const std::string& corpus, const std::string& alphabet) {
    const std::string mark = "\u2581";
    // A piece's position becomes its id, so "<unk>" must stay first to match the id 0 given in
    // added_tokens below. The known set keeps a piece from being listed twice.
    std::vector<std::string> pieces{"<unk>", mark};
    std::set<std::string> known(pieces.begin(), pieces.end());
    for (std::string_view c : base::text::graphemes(alphabet))
        if (known.insert(std::string(c)).second) pieces.emplace_back(c);

    // Words of the corpus as symbol lists, each starting with the mark.
    std::vector<std::vector<std::string>> words;
    std::vector<std::string> current;
    const std::string marked = mark + corpus;
    for (std::string_view c : base::text::graphemes(marked)) {
        if (c == " ") c = mark;
        // A mark closes the word before it and opens the next: "ab cd" becomes [▁, a, b] and [▁,
        // c, d]. The clear is needed because a moved-from vector has no guaranteed content.
        if (c == mark && !current.empty()) words.push_back(std::move(current)), current.clear();
        current.emplace_back(c);
    }
    if (!current.empty()) words.push_back(std::move(current));

    std::vector<std::string> merges;
    // Byte-pair training: each round joins the most frequent neighbouring pair. A round shortens
    // at least one word, so the loop ends even when a merge adds no new piece; it stops early once
    // each word is a single symbol.
    while (pieces.size() < 1024) {
        std::map<std::pair<std::string, std::string>, int> counts;
        for (const auto& word : words)
            for (std::size_t i = 0; i + 1 < word.size(); ++i) ++counts[{word[i], word[i + 1]}];
        if (counts.empty()) break;
        auto best = counts.begin();
        // The strict comparison keeps the first pair in map order on a tie, so the same corpus
        // gives the same merges on each run.
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it->second > best->second) best = it;
        const auto [left, right] = best->first;
        // The order of this list matters, since BPE ranks earlier merges higher.
        merges.push_back(left + " " + right);
        if (known.insert(left + right).second) pieces.push_back(left + right);
        for (auto& word : words) {
            std::vector<std::string> next;
            for (std::size_t i = 0; i < word.size();) {
                // Pairs are taken from the left without overlap: a, a, a with the pair (a, a)
                // becomes aa, a.
                if (i + 1 < word.size() && word[i] == left && word[i + 1] == right) {
                    next.push_back(left + right);
                    i += 2;
                } else {
                    next.push_back(word[i++]);
                }
            }
            word = std::move(next);
        }
    }
    for (int filler = 0; pieces.size() < 1024; ++filler) pieces.push_back(mark + "zz" + std::to_string(filler));

    nlohmann::json vocab = nlohmann::json::object();
    for (std::size_t i = 0; i < pieces.size(); ++i) vocab[pieces[i]] = i;
    // The normalizer must mirror how the corpus was marked above. It prepends the mark and then
    // replaces spaces, so "hash map" becomes "▁hash▁map", and the learned merges fit the text they
    // are applied to.
    nlohmann::json root = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens",
         {{{"id", 0},
           {"content", "<unk>"},
           {"single_word", false},
           {"lstrip", false},
           {"rstrip", false},
           {"normalized", false},
           {"special", true}}}},
        {"normalizer",
         {{"type", "Sequence"},
          {"normalizers",
           {{{"type", "Prepend"}, {"prepend", mark}},
            {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", mark}}}}}},
        {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(a+)+$"}}}, {"behavior", "Isolated"}}},
        {"post_processor", nullptr},
        {"decoder", {{"type", "Sequence"}, {"decoders", nlohmann::json::array()}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", "<unk>"},
          {"continuing_subword_prefix", nullptr},
          {"end_of_word_suffix", nullptr},
          {"fuse_unk", true},
          {"byte_fallback", false},
          {"vocab", vocab},
          {"merges", merges}}},
    };
    return root.dump(2);
}

std::vector<std::vector<float>> framesOf(const std::vector<int>& bestClasses, int classes, float high) {
    const float logHigh = std::log(high);
    // The remainder is split evenly so that each frame sums to one: 0.98 with five classes leaves
    // 0.005 for each of the others. This needs at least two classes.
    const float logLow = std::log((1.0f - high) / static_cast<float>(classes - 1));
    std::vector<std::vector<float>> frames;
    for (int best : bestClasses) {
        std::vector<float> frame(static_cast<std::size_t>(classes), logLow);
        frame[static_cast<std::size_t>(best)] = logHigh;
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace ossavin::testing
