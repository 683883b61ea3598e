/*
 * Builds a small NeuTTS repository on disk as MIL program text, a tokenizer and one reference per
 * speaker. writeRepository drives the work: it takes the sizes from geometry, splices them into
 * the program strings, writes each program through writeModel and then adds the JSON files. The
 * programs are linked by plain numbers: the prefill's cache seeds the decode states, and the
 * decode program derives both its next code and its own step count from them. A test must run the
 * programs with the geometry of the same options, or the array sizes no longer agree.
 */
#include "neutts_scripted_models.h"

#include <fstream>

#include "ossavin/tts/neutts/neutts_prompt.h"
#include "support/mlrt/input_echo.h"
#include "support/mlrt/model_folder.h"

namespace neutts_testing {

namespace {

void writeModel(const std::filesystem::path& folder, const std::string& mil) {
    mlrt::testing::writeModelFolder(folder, mil);
    std::ofstream(folder / "coremldata.bin") << "scripted";
}

// Within the range tokenizerJson covers, 33 to 126, only the quote (id 1) and the backslash (id
// 59) need a JSON escape; any other symbol passes through unchanged.
std::string escaped(const std::string& symbol) {
    if (symbol == "\"") return "\\\"";
    if (symbol == "\\") return "\\\\";
    return symbol;
}

}  // namespace

ossavin::NeuTtsGeometry geometry(const RepositoryOptions& options) {
    ossavin::NeuTtsGeometry g;
    // Tied to the decode program, which declares exactly the states of layers 0 and 1; headDim
    // likewise matches the trailing 2 of the state shape.
    g.layerCount = 2;
    g.kvHeads = 1;
    g.headDim = 2;
    g.maxContext = options.maxContext;
    g.prefillLength = options.prefillLength;
    // Less than the seven codes drawn before the scripted end token, so by default the hold-back
    // does not change the result.
    g.minNewTokens = 3;
    return g;
}

std::string tokenizerJson() {
    std::string vocab;
    for (int b = 33; b <= 126; ++b)
        vocab += "\"" + escaped(std::string(1, static_cast<char>(b))) + "\": " + std::to_string(b - 33) + ", ";
    vocab += "\"\u0120\": 94, \"he\": 95, \"\u0120w\": 96";
    std::string added;
    const std::pair<const char*, int> tokens[] = {
        {"<|TEXT_PROMPT_START|>", 100},     {"<|TEXT_PROMPT_END|>", 101}, {"<|SPEECH_GENERATION_START|>", 102},
        {"<|SPEECH_GENERATION_END|>", 103}, {"<|HAPPY|>", 104},           {"<|speech_0|>", 110}};
    for (const auto& [content, id] : tokens) {
        added += std::string(added.empty() ? "" : ", ") + "{\"content\": \"" + content +
                 "\", \"id\": " + std::to_string(id) + "}";
    }
    // The two merges use different notations, one string with a blank and one array of two, so the
    // tokenizer has to read both.
    return "{\"added_tokens\": [" + added + "], \"model\": {\"vocab\": {" + vocab +
           "}, \"merges\": [\"h e\", [\"\u0120\", \"w\"]]}}";
}

void writeRepository(const std::filesystem::path& folder, const RepositoryOptions& options) {
    const auto g = geometry(options);
    const std::string C = std::to_string(options.maxContext);
    // Length of the flat cache the prefill returns for keys, and again for values: one block per
    // layer, all layers in one array.
    const std::string total = std::to_string(g.layerCount * g.blockSize());
    const std::string W = std::to_string(options.prefillLength);
    // The program strings below repeat 110 and 20 as literals. They stand for kSpeechZero and the
    // 20 ids from 110 up to kVocabulary, so changing either constant means changing those literals
    // too.
    const std::string V = std::to_string(kVocabulary);

    std::vector<double> first(kVocabulary, 0.0);
    first[kSpeechZero + 7] = 10.0;
    // Weights 1, 2, 3 and so on make the sum depend on order: ids 5, 9 give 5 + 18 = 23, but 9, 5
    // give 19. Zeros used as padding add nothing, which is why the length enters the fingerprint
    // separately.
    std::vector<float> positionWeights;
    for (int i = 1; i <= options.prefillLength; ++i) positionWeights.push_back(static_cast<float>(i));
    // Both branches must define logits_last. The echo branch also reads lf, so this text has to
    // come after the cast of input_len in the prefill program. Ids 1, 2 with length 2 give 1 + 4 +
    // 26 = 31, code 11, token 121.
    const std::string firstLogits =
        options.echo
            ? mlrt::testing::weightedSum("ids", {"input_ids", "int32", {1, options.prefillLength}}, positionWeights) +
                  "tensor<fp32, [1]> len13 = mul(x = lf, y = fp32(13.0));\n"
                  "tensor<fp32, [1]> fingerprint = add(x = ids, y = len13);\n"
                  "tensor<fp32, [1]> firstCode = mod(x = fingerprint, y = fp32(20.0));\n"
                  "tensor<fp32, [1]> firstToken = add(x = firstCode, y = fp32(110.0));\n" +
                  mlrt::testing::scoresFavouring("logits_last", {kVocabulary}, kVocabulary, "firstToken", 10.0f)
            : "tensor<fp32, [" + V +
                  "]> logits_last = mul(x = " + mlrt::testing::tensorLiteral("fp32", {kVocabulary}, first) +
                  ", y = fp32(1.0));";
    // What the decode step's code follows: the cache it was seeded with, or the token fed to it.
    const std::string stepSource = options.echo
                                       ? "tensor<fp32, [1, 1]> fedf = cast(dtype = string(\"fp32\"), x = input_ids);\n"
                                         "tensor<fp32, [1]> fed = reshape(shape = tensor<int32, [1]>([1]), x = fedf);\n"
                                         "tensor<fp32, [1]> fedCode = sub(x = fed, y = fp32(110.0));\n"
                                         "tensor<fp32, [1]> ab = mul(x = fedCode, y = fp32(3.0));\n"
                                       : "tensor<fp32, [1]> ab = add(x = a, y = b);\n";
    const std::string cache = options.cacheType;
    // tile needs an input of the same element type as its output, so any type but fp32 takes the
    // length from the cast lc.
    const std::string toCache = cache == "fp32" ? "lf" : "lc";
    writeModel(folder / "LM-Prefill-T768-M2048-fp16.mlmodelc",
               mlrt::testing::program("tensor<int32, [1, " + W + "]> input_ids, tensor<int32, [1]> input_len",
                                      "tensor<fp32, [1]> lf = cast(dtype = string(\"fp32\"), x = input_len);\n"
                                      "tensor<" +
                                          cache + ", [1]> lc = cast(dtype = string(\"" + cache +
                                          "\"), x = input_len);\n"
                                          "tensor<" +
                                          cache + ", [" + total + "]> kv_k = tile(reps = tensor<int32, [1]>([" + total +
                                          "]), x = " + toCache +
                                          ");\n"
                                          "tensor<" +
                                          cache + ", [" + total + "]> kv_v = add(x = kv_k, y = kv_k);\n" + firstLogits,
                                      "logits_last, kv_k, kv_v"));

    // The states are fp16 while the cache is fp32 by default, so seeding them crosses element
    // types as well as shapes.
    const std::string stateType = "tensor<fp16, [1, 1, " + C + ", 2]>";
    std::vector<double> endMask(kVocabulary, 0.0);
    endMask[kEndToken] = 1.0;
    // Reduces a whole state to one number, which equals the seeded value only if every position
    // was filled: 11 written to 11 of 32 positions would average about 3.8. The prefix in out
    // keeps the intermediate names distinct between calls.
    const auto mean = [&](const std::string& out, const std::string& in) {
        return "tensor<fp32, [1, 1, " + C + ", 2]> " + out + "f = cast(dtype = string(\"fp32\"), x = " + in + ");\n" +
               "tensor<fp32, [1, 1, 1, 1]> " + out + "m = reduce_mean(axes = tensor<int32, [4]>([0, 1, 2, 3]), " +
               "keep_dims = bool(true), x = " + out + "f);\n" + "tensor<fp32, [1]> " + out +
               " = reshape(shape = tensor<int32, [1]>([1]), x = " + out + "m);\n";
    };
    // Layer 1 is never written, so p stays P and b stays 2P, while a and c grow by 1 per step.
    // Hence c - 2p is the step number t, and the end logit is (t - 5.5) x 10000: -5000 at step 5,
    // +5000 at step 6. Other scores are minus the squared distance to the target, at most 0. With
    // P = 11, step 0 gives 11 + 22 + 11 = 44, code 4, token 114. In echo mode only ab changes, so
    // the end step stays the same.
    writeModel(
        folder / "LM-Decode-M2048-fp16-stateful.mlmodelc",
        mlrt::testing::program(
            "tensor<int32, [1, 1]> input_ids, tensor<int32, [1]> cur_len, state<" + stateType + "> kv_k_0, state<" +
                stateType + "> kv_v_0, state<" + stateType + "> kv_k_1, state<" + stateType + "> kv_v_1",
            stateType + " k0 = read_state(input = kv_k_0);\n" + stateType + " v0 = read_state(input = kv_v_0);\n" +
                stateType + " k1 = read_state(input = kv_k_1);\n" + stateType + " v1 = read_state(input = kv_v_1);\n" +
                mean("a", "k0") + mean("b", "v1") + mean("c", "v0") + mean("p", "k1") + stateType +
                " k0n = add(x = k0, y = fp16(1.0));\n"
                "write_state(data = k0n, input = kv_k_0);\n" +
                stateType +
                " v0n = add(x = v0, y = fp16(1.0));\n"
                "write_state(data = v0n, input = kv_v_0);\n"
                "tensor<fp32, [1]> cl = cast(dtype = string(\"fp32\"), x = cur_len);\n" +
                stepSource +
                "tensor<fp32, [1]> s = add(x = ab, y = cl);\n"
                "tensor<fp32, [1]> code = mod(x = s, y = fp32(20.0));\n"
                "tensor<fp32, [1]> target = add(x = code, y = fp32(110.0));\n"
                "tensor<int32, [" +
                V + "]> r = range_1d(end = int32(" + V +
                "), start = int32(0), step = int32(1));\n"
                "tensor<fp32, [" +
                V +
                "]> rf = cast(dtype = string(\"fp32\"), x = r);\n"
                "tensor<fp32, [" +
                V +
                "]> d = sub(x = rf, y = target);\n"
                "tensor<fp32, [" +
                V +
                "]> sq = square(x = d);\n"
                "tensor<fp32, [" +
                V +
                "]> peak = mul(x = sq, y = fp32(-1.0));\n"
                "tensor<fp32, [1]> p2 = add(x = p, y = p);\n"
                "tensor<fp32, [1]> t = sub(x = c, y = p2);\n"
                "tensor<fp32, [1]> late = sub(x = t, y = fp32(5.5));\n"
                "tensor<fp32, [1]> endLogit = mul(x = late, y = fp32(10000.0));\n"
                "tensor<fp32, [" +
                V + "]> endRow = mul(x = " + mlrt::testing::tensorLiteral("fp32", {kVocabulary}, endMask) +
                ", y = endLogit);\n"
                "tensor<fp32, [" +
                V + "]> logits = add(x = peak, y = endRow);",
            "logits"));
    // The row is repeated as a whole, not value by value: codes 1, 2 become 0.01, 0.02, 0.01, 0.02
    // and so on, 8 samples in all.
    writeModel(
        folder / "NeuCodec-Decoder-fp16.mlmodelc",
        mlrt::testing::program("tensor<int32, [1, ?]> codes",
                               "tensor<fp32, [1, ?]> cf = cast(dtype = string(\"fp32\"), x = codes);\n"
                               "tensor<fp32, [1, ?]> scaled = mul(x = cf, y = fp32(0.01));\n"
                               "tensor<fp32, [1, ?]> audio = tile(reps = tensor<int32, [2]>([1, 4]), x = scaled);",
                               "audio"));
    std::ofstream(folder / "tokenizer.json") << tokenizerJson();
    std::filesystem::create_directories(folder / "samples");
    // Speakers share the same codes and text, so the prompt length does not depend on the speaker.
    // Changing them shifts P, and with it the codes the synthesis tests expect.
    for (const auto speaker : ossavin::NeuTtsConstants::speakers) {
        std::ofstream(folder / "samples" / (std::string(speaker) + ".json"))
            << ossavin::NeuTtsPrompt::SpeakerReference{{1, 2}, "ok"}.toJson();
    }
}

}  // namespace neutts_testing
