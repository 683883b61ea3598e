/*
 * Builds model programs as MIL text and binary fixtures as byte strings, then writes them into
 * folders shaped like a language pack. Small text helpers produce shapes, parameters and cache
 * outputs, which the program builders join into a body and hand to mlrt::testing::program. Two
 * kinds of program come out: stubs that return zeros under the right names and shapes, and
 * scripted ones whose results follow from their inputs, so a test can work out the expected
 * numbers. Ops refer to earlier ones by name, so the order in which body text is appended matters.
 * In weighted programs the text also holds positions in a weight blob, so both must be written
 * together.
 */
#include "pocket_fixture.h"

#include <bit>
#include <cstring>
#include <fstream>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace fs = std::filesystem;

namespace {

// Gives "[1, 256, 1024]" for {1, 256, 1024} and "[]" for an empty shape. The same text serves as
// the shape inside a tensor type and as the literal value of a shape argument.
std::string dims(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// For {"y", {1, 4}} this writes tensor<fp32, [1, 4]> y = fill(shape = tensor<int32, [2]>([1, 4]),
// value = fp32(0x0p+0)). The [2] is the rank, because the shape argument is itself a tensor with
// one entry per dimension.
std::string fillOp(const NamedShape& output) {
    const auto& [name, shape] = output;
    return "tensor<fp32, " + dims(shape) + "> " + name + " = fill(shape = tensor<int32, [" +
           std::to_string(shape.size()) + "]>(" + dims(shape) + "), value = fp32(0x0p+0));\n";
}

std::string params(const std::vector<NamedShape>& inputs) {
    std::string text;
    // The separator goes before all entries but the first, so an empty list gives an empty
    // parameter list. The std::string around the type text is needed because two character
    // pointers cannot be added.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        text += (i ? ", " : "") + std::string("tensor<fp32, ") + dims(inputs[i].second) + "> " + inputs[i].first;
    return text;
}

std::string outputList(const std::vector<NamedShape>& outputs) {
    std::string text;
    for (std::size_t i = 0; i < outputs.size(); ++i) text += (i ? ", " : "") + outputs[i].first;
    return text;
}

// Protobuf's base-128 form: seven bits per byte, lowest group first, with the high bit set while
// more bytes follow. 300 becomes 0xac 0x02, and zero still takes one byte.
void varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::string fp32(double value) { return "fp32(" + mlrt::testing::hexFloat(value) + ")"; }

// The layer count of the scripted programs. Their inputs, outputs and states are all generated
// from it, and the weighted conditioner and flow LM use it as their tower depth.
constexpr int kScriptedLayers = 6;

// Appends inputs cache0, position0 up to cache5, position5 after the program's own inputs. `first`
// must not be empty, since each appended parameter starts with a comma. cacheOutputs and the
// program bodies refer to these exact names.
std::string cacheParams(const std::string& first) {
    std::string params = first;
    for (int i = 0; i < kScriptedLayers; ++i)
        params += ", tensor<fp32, [2, 1, 512, 16, 64]> cache" + std::to_string(i) + ", tensor<fp32, [1]> position" +
                  std::to_string(i);
    return params;
}

// Cache outputs as the key discovery expects them: the caches unchanged
// (the first one plus `firstCacheShift` when given), the counters advanced
// by `advance` (a variable or a literal).
std::pair<std::string, std::string> cacheOutputs(const std::string& advance, const std::string& firstCacheShift = {}) {
    // Body and output list are built in one loop so that the names returned are the ones defined.
    // The ops for `advance` and `firstCacheShift` must already stand in the body before this text
    // is appended.
    std::string body;
    std::string outputs;
    for (int i = 0; i < kScriptedLayers; ++i) {
        const std::string n = std::to_string(i);
        // Cache outputs carry odd numbers: layer 0 gives new_cache_1_out, layer 1 new_cache_3_out
        // and layer 5 new_cache_11_out. The counters use the plain layer number.
        const std::string cache = "new_cache_" + std::to_string(2 * i + 1) + "_out";
        // Just layer 0 takes the shift, a one-element tensor that broadcasts over the whole cache.
        // Reading a single value of cache0 is therefore enough to recover what was added.
        if (i == 0 && !firstCacheShift.empty())
            body += "tensor<fp32, [2, 1, 512, 16, 64]> " + cache + " = add(x = cache0, y = " + firstCacheShift + ");\n";
        else
            body += "tensor<fp32, [2, 1, 512, 16, 64]> " + cache + " = identity(x = cache" + n + ");\n";
        body += "tensor<fp32, [1]> new_position_" + n + " = add(x = position" + n + ", y = " + advance + ");\n";
        outputs += (i ? ", " : "") + cache + ", new_position_" + n;
    }
    return {body, outputs};
}

// Residual blocks of seeded random weights on `input` ([rows..., dim]):
// `projections` dim x dim linears, then dim -> mlp -> dim with a relu, per
// layer. Returns the body; the result is `name`.
struct Tower {
    int layers;
    int projections;
    std::int64_t dim;
    std::int64_t mlp;
};

// Writes the ops as text and puts the matching matrices into `weights`, so the same writer must go
// into the model folder with this body. Intermediate names start with `name`, which keeps them
// apart from the other ops in the program. `seed` is taken by reference and moves on by one per
// matrix, so later towers get different weights.
std::string towerBody(const std::string& input, const std::vector<std::int64_t>& rows, const Tower& tower,
                      mlrt::testing::WeightBlobWriter& weights, const std::string& name, unsigned& seed) {
    // The row dimensions stay fixed through the tower and the last one changes: rows {1, 256} with
    // width 4096 give tensor<fp32, [1, 256, 4096]>.
    const auto type = [&](std::int64_t width) {
        std::vector<std::int64_t> shape = rows;
        shape.push_back(width);
        return "tensor<fp32, " + dims(shape) + ">";
    };
    // Emits a weight constant and the linear op that uses it. The weight is shaped [outDim, in],
    // output width first, as the linear op expects, so the 1024 to 4096 step has a [4096, 1024]
    // matrix.
    const auto linear = [&](const std::string& out, const std::string& x, std::int64_t in, std::int64_t outDim) {
        // The matrix is stored before the text is built because the constant has to name its place
        // in the blob, which addFloat16 returns.
        const auto at =
            weights.addFloat16(mlrt::testing::randomWeights(std::size_t(in * outDim), seed++, 1.0f / float(in)));
        return "tensor<fp16, [" + std::to_string(outDim) + ", " + std::to_string(in) + "]> " + out +
               "_w = const()[name = string(\"" + out +
               "_w\"), val = " + mlrt::testing::blobTensor("fp16", {outDim, in}, at) + "];\n" + type(outDim) + " " +
               out + " = linear(weight = " + out + "_w, x = " + x + ");\n";
    };
    std::string body;
    std::string x = input;
    for (int l = 0; l < tower.layers; ++l) {
        const std::string p = name + "_l" + std::to_string(l);
        // `x` is the layer's input, kept for the residual add, while `h` moves through the
        // projections. With zero projections, as in the flow decoder, `h` stays equal to `x` and
        // the layer is just the MLP.
        std::string h = x;
        for (int j = 0; j < tower.projections; ++j) {
            body += linear(p + "_p" + std::to_string(j), h, tower.dim, tower.dim);
            h = p + "_p" + std::to_string(j);
        }
        body += linear(p + "_up", h, tower.dim, tower.mlp);
        body += type(tower.mlp) + " " + p + "_act = relu(x = " + p + "_up);\n";
        body += linear(p + "_down", p + "_act", tower.mlp, tower.dim);
        // The add works because the down step brings the width back from mlp to dim. Its result
        // becomes the next layer's input, so the layers depend on one another in a chain.
        body += type(tower.dim) + " " + p + "_out = add(x = " + x + ", y = " + p + "_down);\n";
        x = p + "_out";
    }
    // Scaling by zero lets callers add the result to real outputs without changing them, while
    // those outputs still depend on the whole tower. This holds for finite values; an infinity or
    // NaN inside the tower would come out as NaN.
    body += type(tower.dim) + " " + name + " = mul(x = " + x + ", y = " + fp32(0) + ");\n";
    return body;
}

// The writer is passed on even when nothing was added to it, as happens for the unweighted
// programs. The marker file is plain text, the same as in writeCompiledModel.
void writeWeightedModel(const fs::path& folder, const std::string& mil, const mlrt::testing::WeightBlobWriter& w) {
    mlrt::testing::writeModelFolder(folder, mil, &w);
    writeFile(folder / "coremldata.bin", "compiled");
}

}  // namespace

void writeScriptedPipeline(const fs::path& pack, double eosPosition, bool weighted, bool echo) {
    // One seed runs through all four programs in the order they are built. Moving a block or
    // adding a matrix to an early tower changes the weights of everything after it, but not the
    // outputs, which see the towers scaled by zero.
    unsigned seed = 1;
    // Conditioner.
    {
        // Each block has its own writer, because the positions written into a program refer to the
        // blob of that model's folder.
        mlrt::testing::WeightBlobWriter w;
        std::string body;
        // Both strings name values in the program. By default the counters grow by the input
        // valid_len and no shift is applied; the branches below swap in other names after defining
        // them.
        std::string advance = "valid_len";
        std::string shift;
        if (echo) {
            // The fingerprint of the rows: each row's sum times its row number (from 1).
            body +=
                "tensor<fp32, [256]> row_numbers = range_1d(end = fp32(0x1.01p+8), start = fp32(0x1p+0), step = "
                "fp32(0x1p+0));\n"
                "tensor<fp32, [1, 256, 1]> row_weights = reshape(shape = tensor<int32, [3]>([1, 256, 1]), x = "
                "row_numbers);\n"
                "tensor<fp32, [1, 256, 1024]> weighted_rows = mul(x = conditioning, y = row_weights);\n"
                "tensor<fp32, [1, 1, 1]> rows_sum = reduce_sum(axes = tensor<int32, [3]>([0, 1, 2]), keep_dims = "
                "bool(true), x = weighted_rows);\n"
                "tensor<fp32, [1]> fingerprint = reshape(shape = tensor<int32, [1]>([1]), x = rows_sum);\n";
            shift = "fingerprint";
        }
        if (weighted) {
            // The counters depend on the work, so it always runs.
            body += towerBody("conditioning", {1, 256}, {kScriptedLayers, 4, 1024, 4096}, w, "work", seed);
            body +=
                "tensor<fp32, [1]> work_sum = reduce_sum(x = work, axes = tensor<int32, [3]>([0, 1, 2]), "
                "keep_dims = bool(false));\n";
            // The sum is zero, since the tower's result is scaled by zero, so the counters still
            // grow by exactly valid_len.
            body += "tensor<fp32, [1]> advance = add(x = valid_len, y = work_sum);\n";
            advance = "advance";
        }
        // Appended last, because these ops may use `fingerprint` and `advance`, which the text
        // above defines.
        const auto [cacheBody, outputs] = cacheOutputs(advance, shift);
        body += cacheBody;
        writeWeightedModel(
            pack / "cond_prefill.mlmodelc",
            mlrt::testing::program(
                cacheParams("tensor<fp32, [1, 256, 1024]> conditioning, tensor<fp32, [1]> valid_len"), body, outputs),
            w);
    }
    // Flow LM.
    {
        mlrt::testing::WeightBlobWriter w;
        // One call handles one sequence step, so all counters grow by one. Position0 as used below
        // is the value passed in, before that step is added.
        auto [body, outputs] = cacheOutputs(fp32(1));
        body += "tensor<fp32, [1, 1, 1]> p = reshape(x = position0, shape = tensor<int32, [3]>([1, 1, 1]));\n";
        // With eosPosition 10 the logit is position - 14: -4 at position 10 and -3 at position 11.
        body += "tensor<fp32, [1, 1, 1]> eos = sub(x = p, y = " + fp32(eosPosition + 4) + ");\n";
        // The position over 64 is named "scaled" when it is the final value and "counted" when
        // echo still has to add to it. The echo branch then defines "scaled" itself, so the tile
        // op below reads the same name either way. Position 32 gives 0.5.
        body += "tensor<fp32, [1, 1, 1]> " + std::string(echo ? "counted" : "scaled") +
                " = mul(x = p, y = " + fp32(1.0 / 64) + ");\n";
        // A NaN is unequal to itself, so comparing the sequence with itself marks exactly the NaN
        // entries, which are then taken from bos_emb. The factor 0x1p-10 is 1/1024. The cache
        // value read is the incoming cache0, not this step's output.
        if (echo) {
            // What the conditioner wrote into the first cache, and the mean of
            // the sequence (bos_emb standing in for NaN values).
            body +=
                "tensor<fp32, [1, 1, 1, 1, 1]> conditioned5 = slice_by_size(begin = tensor<int32, [5]>([0, 0, 0, 0, "
                "0]), size = tensor<int32, [5]>([1, 1, 1, 1, 1]), x = cache0);\n"
                "tensor<fp32, [1, 1, 1]> conditioned = reshape(shape = tensor<int32, [3]>([1, 1, 1]), x = "
                "conditioned5);\n"
                "tensor<bool, [1, 1, 32]> unset = not_equal(x = sequence, y = sequence);\n"
                "tensor<fp32, [1, 1, 32]> bos3 = reshape(shape = tensor<int32, [3]>([1, 1, 32]), x = bos_emb);\n"
                "tensor<fp32, [1, 1, 32]> seen = select(a = bos3, b = sequence, cond = unset);\n"
                "tensor<fp32, [1, 1, 1]> seen_mean = reduce_mean(axes = tensor<int32, [3]>([0, 1, 2]), keep_dims = "
                "bool(true), x = seen);\n"
                "tensor<fp32, [1, 1, 1]> seen_part = mul(x = seen_mean, y = fp32(0x1p-10));\n"
                "tensor<fp32, [1, 1, 1]> shifted_count = add(x = counted, y = conditioned);\n"
                "tensor<fp32, [1, 1, 1]> scaled = add(x = shifted_count, y = seen_part);\n";
        }
        // The same naming switch as for "scaled": the program must define "hidden" exactly once,
        // so with weights the tiled value is called "base" and the sum with the tower becomes
        // "hidden".
        const std::string tiled = weighted ? "base" : "hidden";
        body +=
            "tensor<fp32, [1, 1, 1024]> " + tiled + " = tile(x = scaled, reps = tensor<int32, [3]>([1, 1, 1024]));\n";
        if (weighted) {
            body += towerBody("base", {1, 1}, {kScriptedLayers, 4, 1024, 4096}, w, "work", seed);
            body += "tensor<fp32, [1, 1, 1024]> hidden = add(x = base, y = work);\n";
        }
        writeWeightedModel(
            pack / "flowlm_step.mlmodelc",
            mlrt::testing::program(cacheParams("tensor<fp32, [1, 1, 32]> sequence, tensor<fp32, [32]> bos_emb"), body,
                                   outputs + ", hidden, eos"),
            w);
    }
    // Flow decoder.
    {
        mlrt::testing::WeightBlobWriter w;
        // Takes the first 32 of the 1024 transformer values to match the latent width. With the
        // scripted flow LM all 1024 are equal, so every latent value is raised by the same amount.
        std::string body =
            "tensor<fp32, [1, 32]> head = slice_by_size(x = transformer_out, begin = tensor<int32, [2]>([0, 0]), "
            "size = tensor<int32, [2]>([1, 32]));\n";
        std::string latent = "latent_init";
        if (weighted) {
            // Eight layers without projections, each 1024 to 512 and back. The batch of one is the
            // sole row dimension here, so the tensors have rank 2.
            body += towerBody("transformer_out", {1}, {8, 0, 1024, 512}, w, "work", seed);
            body +=
                "tensor<fp32, [1, 32]> work_head = slice_by_size(x = work, begin = tensor<int32, [2]>([0, 0]), "
                "size = tensor<int32, [2]>([1, 32]));\n";
            body += "tensor<fp32, [1, 32]> noisy = add(x = latent_init, y = work_head);\n";
            // `latent` holds the name that the final add reads, so the tower's head takes part in
            // the result when weights are on and is left out of the program otherwise.
            latent = "noisy";
        }
        body += "tensor<fp32, [1, 32]> latent_final = add(x = " + latent + ", y = head);\n";
        writeWeightedModel(
            pack / "flow_decoder_fused.mlmodelc",
            mlrt::testing::program("tensor<fp32, [1, 1024]> transformer_out, tensor<fp32, [1, 32]> latent_init", body,
                                   "latent_final"),
            w);
    }
    // Mimi decoder.
    {
        mlrt::testing::WeightBlobWriter w;
        // The offset has shape [1, 1] and broadcasts over the 32 latent values. A decoder whose
        // state is not carried between frames therefore gives audio that is too low by the number
        // of lost steps.
        std::string body = "tensor<fp32, [1, 32]> shifted = add(x = latent, y = attn0_offset);\n";
        std::string source = "shifted";
        if (weighted) {
            // The latent is repeated 16 times to reach the tower's width, 16 x 32 = 512.
            body += "tensor<fp32, [1, 512]> wide = tile(x = shifted, reps = tensor<int32, [2]>([1, 16]));\n";
            body += towerBody("wide", {1}, {2, 4, 512, 2048}, w, "work", seed);
            body +=
                "tensor<fp32, [1, 32]> work_head = slice_by_size(x = work, begin = tensor<int32, [2]>([0, 0]), "
                "size = tensor<int32, [2]>([1, 32]));\n";
            body += "tensor<fp32, [1, 32]> mixed = add(x = shifted, y = work_head);\n";
            source = "mixed";
        }
        // Tiling repeats the whole 32-value block 60 times, 60 x 32 = 1920, so sample n holds
        // latent value n % 32 plus the offset. Sample 33, for instance, is latent value 1 again.
        body += "tensor<fp32, [1, 1, 32]> framed = reshape(x = " + source +
                ", shape = tensor<int32, [3]>([1, 1, 32]));\n"
                "tensor<fp32, [1, 1, 1920]> audio_out = tile(x = framed, reps = tensor<int32, [3]>([1, 1, 60]));\n"
                "tensor<fp32, [1, 1]> counter_next = add(x = attn0_offset, y = " +
                fp32(1) + ");\n";
        writeWeightedModel(pack / "mimi_decoder.mlmodelc",
                           mlrt::testing::program("tensor<fp32, [1, 32]> latent, tensor<fp32, [1, 1]> attn0_offset",
                                                  body, "audio_out, counter_next"),
                           w);
    }
}

// Feeding rows one at a time from position 0, with the caches and counters handed back in, adds up
// to the echo conditioner's fingerprint for the same rows. Row sums 2 and 3 give 2 x 1 + 3 x 2 = 8
// either way. The row number is position0 + 1, so starting at another position changes the result.
void writeTokenConditioner(const fs::path& folder) {
    std::string body =
        "tensor<fp32, [1, 1, 1]> row_sum = reduce_sum(axes = tensor<int32, [3]>([0, 1, 2]), keep_dims = bool(true), x "
        "= conditioning);\n"
        "tensor<fp32, [1]> row_total = reshape(shape = tensor<int32, [1]>([1]), x = row_sum);\n"
        "tensor<fp32, [1]> row_number = add(x = position0, y = " +
        fp32(1) + ");\n" + "tensor<fp32, [1]> fingerprint = mul(x = row_total, y = row_number);\n";
    const auto [cacheBody, outputs] = cacheOutputs(fp32(1), "fingerprint");
    writeWeightedModel(
        folder,
        mlrt::testing::program(cacheParams("tensor<fp32, [1, 1, 1024]> conditioning"), body + cacheBody, outputs),
        mlrt::testing::WeightBlobWriter{});
}

void writeScriptedStatePipeline(const fs::path& pack, double eosPosition) {
    // Twelve states, a k and a v cache per layer. The text starts with a comma because it follows
    // the ordinary parameters, and both functions take the same list so that one set of states can
    // serve them both.
    std::string states;
    for (int i = 0; i < kScriptedLayers; ++i)
        for (const char* kind : {"k_cache", "v_cache"})
            states += ", state<tensor<fp16, [512, 1024]>> " + std::string(kind) + std::to_string(i);
    // The prefill result is visible through the state alone: each run raises all of k_cache0 by
    // one, whatever the conditioning holds. The counter is returned, not stored, so the caller has
    // to pass it to the next call.
    const std::string prefill =
        "tensor<fp16, [512, 1024]> k_before = read_state(input = k_cache0);\n"
        "tensor<fp16, [512, 1024]> k_after = add(x = k_before, y = fp16(0x1p+0));\n"
        "write_state(data = k_after, input = k_cache0);\n"
        "tensor<fp32, [1]> new_position = add(x = position, y = valid_len);\n";
    // The shift is k_cache0[0] - 2, so from a zeroed state it vanishes after exactly two prefill
    // runs; one run lowers all latent values by 1 and three raise them by 1. The value is cast to
    // fp32 first, because the cache is fp16 and the rest of the sum is fp32. Nothing is written
    // back to the states, and no new position is returned.
    const std::string generate =
        "tensor<fp16, [512, 1024]> k = read_state(input = k_cache0);\n"
        "tensor<fp16, [1, 1]> k_first = slice_by_size(x = k, begin = tensor<int32, [2]>([0, 0]), "
        "size = tensor<int32, [2]>([1, 1]));\n"
        "tensor<fp32, [1, 1]> k_value = cast(x = k_first, dtype = string(\"fp32\"));\n"
        "tensor<fp32, [1, 1]> k_shift = sub(x = k_value, y = " +
        fp32(2) +
        ");\n"
        "tensor<fp32, [1, 1]> p = reshape(x = position, shape = tensor<int32, [2]>([1, 1]));\n"
        "tensor<fp32, [1, 1]> scaled = mul(x = p, y = " +
        fp32(1.0 / 64) +
        ");\n"
        "tensor<fp32, [1, 1]> offset = add(x = scaled, y = k_shift);\n"
        "tensor<fp32, [1, 32]> latent_final = add(x = latent_init, y = offset);\n"
        "tensor<fp32, [1, 1, 1]> p3 = reshape(x = position, shape = tensor<int32, [3]>([1, 1, 1]));\n"
        "tensor<fp32, [1, 1, 1]> is_eos = sub(x = p3, y = " +
        fp32(eosPosition + 4) + ");\n";
    const std::string mil =
        "program(1.3)\n{\n    func prefill<ios18>(tensor<fp32, [1, 256, 1024]> conditioning, tensor<fp32, [1]> "
        "valid_len, tensor<fp32, [1]> position" +
        states + ") {\n" + prefill +
        "    } -> (new_position);\n    func generate<ios18>(tensor<fp32, [1, 1, 32]> sequence, tensor<fp32, [1, 32]> "
        "latent_init, tensor<fp32, [1]> position" +
        states + ") {\n" + generate + "    } -> (latent_final, is_eos);\n}\n";
    writeCompiledModel(pack / "pocket_state.mlmodelc", mil);
}

// The inputs are declared but not read by the body, so any input list works with any outputs.
// Output names must differ, since each one becomes an op of its own.
std::string shapesProgram(const std::vector<NamedShape>& inputs, const std::vector<NamedShape>& outputs) {
    std::string body;
    for (const auto& output : outputs) body += fillOp(output);
    return mlrt::testing::program(params(inputs), body, outputList(outputs));
}

// No weight blob is passed, so programs written this way must not refer to one. The folder comes
// back as given, which lets a call be used directly as a path.
fs::path writeCompiledModel(const fs::path& folder, const std::string& mil, const std::string& metadataJson) {
    mlrt::testing::writeModelFolder(folder, mil, nullptr, metadataJson);
    writeFile(folder / "coremldata.bin", "compiled");
    return folder;
}

std::vector<NamedShape> layerOutputs(int layers, bool flowLM) {
    std::vector<NamedShape> outputs;
    for (int i = 0; i < layers; ++i) {
        // Cache and counter alternate layer by layer: two layers give new_cache_1_out,
        // new_position_0, new_cache_3_out, new_position_1. Names and shapes match those of
        // cacheOutputs, so a change there has to be made here as well.
        outputs.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_out", {2, 1, 512, 16, 64}});
        outputs.push_back({"new_position_" + std::to_string(i), {1}});
    }
    if (flowLM) {
        outputs.push_back({"hidden", {1, 1, 1024}});
        outputs.push_back({"eos", {1, 1, 1}});
    }
    return outputs;
}

// conv0_prev and res0_conv0_prev have the same shape on purpose, so shape alone cannot pair them
// with their outputs. mimiDecoderProgram relies on there being four entries here.
std::vector<NamedShape> mimiStateInputs() {
    return {
        {"attn0_cache", {1, 8, 4}}, {"attn0_offset", {1}}, {"conv0_prev", {1, 4, 2}}, {"res0_conv0_prev", {1, 4, 2}}};
}

std::string mimiDecoderProgram(bool sameNames) {
    std::vector<NamedShape> inputs{{"latent", {1, 32, 1}}};
    std::vector<NamedShape> outputs{{"audio_out", {1, 1, 1920}}};
    std::string list = "audio_out";
    // Renamed outputs end in 7, 8, 9 and 12 and are listed last state
    // first, so only their numbers put the two [1, 4, 2] ones in order.
    const int numbers[] = {7, 8, 9, 12};
    std::string renamed;
    int i = 0;
    for (const auto& [name, shape] : mimiStateInputs()) {
        inputs.push_back({name, shape});
        const std::string output = sameNames ? name : "var_" + std::to_string(numbers[i++]);
        // With the same names, the state inputs are listed as outputs directly. A fill op for them
        // would define a name that the parameters already hold.
        if (!sameNames) outputs.push_back({output, shape});
        // Each name is put in front of the earlier ones, which reverses the order. The renamed
        // list ends up as audio_out, var_12, var_9, var_8, var_7.
        renamed = ", " + output + renamed;
    }
    list += renamed;
    std::string body;
    for (const auto& output : outputs) body += fillOp(output);
    return mlrt::testing::program(params(inputs), body, list);
}

// The audio is cut into 125 frames of 1920 samples, 125 x 1920 = 240000, and the slice keeps the
// first `width` samples of the first `frames` frames. With width 1024, frame 2 is samples 3840 to
// 4863. `frames` must stay within 125 and `width` within 1920.
std::string mimiEncoderProgram(int frames, int width, bool rank3) {
    const std::string shape = rank3 ? "[1, " + std::to_string(frames) + ", " + std::to_string(width) + "]"
                                    : "[" + std::to_string(frames) + ", " + std::to_string(width) + "]";
    const std::string rank = rank3 ? "3" : "2";
    const std::string framed = rank3 ? "[1, 125, 1920]" : "[125, 1920]";
    const std::string begin = rank3 ? "[0, 0, 0]" : "[0, 0]";
    return mlrt::testing::program(
        "tensor<fp32, [1, 1, 240000]> audio",
        "tensor<fp32, " + framed + "> framed = reshape(x = audio, shape = tensor<int32, [" + rank + "]>(" + framed +
            "));\n"
            "tensor<fp32, " +
            shape + "> conditioning = slice_by_size(x = framed, begin = tensor<int32, [" + rank + "]>(" + begin +
            "), size = tensor<int32, [" + rank + "]>(" + shape + "));\n",
        "conditioning");
}

// The two functions differ in input and output names and in shapes, [1, 4] against [1, 2], so a
// mix-up between them shows. No states are declared here.
std::string statefulProgram() {
    const std::string prefill = fillOp({"prefill_out", {1, 4}});
    const std::string generate = fillOp({"generate_out", {1, 2}});
    return "program(1.3)\n{\n    func prefill<ios18>(tensor<fp32, [1, 4]> x) {\n" + prefill +
           "    } -> (prefill_out);\n    func generate<ios18>(tensor<fp32, [1, 2]> y) {\n" + generate +
           "    } -> (generate_out);\n}\n";
}

std::string sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces) {
    std::string model;
    // The trainer settings message (field 2), which the reader skips.
    model += "\x12\x03\x08\x96\x01";
    for (const auto& [text, score] : pieces) {
        // Each piece is built on its own first, because its byte length has to be written in front
        // of it. For "a" with score -1 that is 3 bytes of text field, 5 of score and 2 of type, so
        // the length is 10.
        std::string piece;
        piece.push_back(0x0a);  // field 1, length-delimited: the text
        varint(piece, text.size());
        piece += text;
        piece.push_back(0x15);  // field 2, fixed 32-bit: the score
        const auto bits = std::bit_cast<std::uint32_t>(score);
        // Lowest byte first, as protobuf stores fixed 32-bit values: -1.0f is 0xbf800000 and is
        // written 00 00 80 bf.
        for (int shift = 0; shift < 32; shift += 8) piece.push_back(static_cast<char>(bits >> shift));
        piece += "\x18\x03";  // field 3, varint: a piece type
        model.push_back(0x0a);
        varint(model, piece.size());
        model += piece;
    }
    return model;
}

// The format starts with the header's length as eight little-endian bytes. That length is taken
// from the given text, so it is right even when the text is not valid JSON. Offsets in the header
// count from the first data byte, not from the start of the file.
std::string safetensors(const std::string& headerJson, const std::string& data) {
    std::string file(8, '\0');
    std::uint64_t n = headerJson.size();
    for (int i = 0; i < 8; ++i) file[i] = static_cast<char>(n >> (8 * i));
    return file + headerJson + data;
}

// `offsets` needs at least `layers` entries, as it is indexed without a check. With a cache length
// of 3, layer 0 has its cache at bytes 0 to 24576 and its offset at 24576 to 24584, where layer 1
// begins.
std::string voiceSnapshot(int layers, std::int64_t seqLen, const std::vector<std::int64_t>& offsets) {
    // Opening with the metadata entry means each tensor entry can simply start with a comma. The
    // closing brace is added at the end.
    std::string header = "{\"__metadata__\": {\"format\": \"pt\"}";
    std::string data;
    // Two halves of seqLen positions, each position with 16 x 64 values: 6144 floats for a length
    // of 3.
    const std::size_t count = std::size_t(2 * seqLen * 16 * 64);
    for (int layer = 0; layer < layers; ++layer) {
        std::vector<float> values(count);
        for (std::size_t j = 0; j < count; ++j) values[j] = float(layer) + float(j) / 1e6f;
        // The start is read before the append and the end after it, so each span is half open and
        // the next tensor begins where this one ends.
        const std::size_t begin = data.size();
        data += floatBytes(values);
        // The prefix opens the JSON key's quote and leaves it open; "cache" or "offset" then
        // completes the name and closes it.
        const std::string prefix = "\"transformer.layers." + std::to_string(layer) + ".self_attn/";
        header += ", " + prefix + "cache\": {\"dtype\": \"F32\", \"shape\": [2, 1, " + std::to_string(seqLen) +
                  ", 16, 64], \"data_offsets\": [" + std::to_string(begin) + ", " + std::to_string(data.size()) + "]}";
        const std::size_t at = data.size();
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>(std::uint64_t(offsets[layer]) >> (8 * i)));
        header += ", " + prefix + "offset\": {\"dtype\": \"I64\", \"shape\": [1], \"data_offsets\": [" +
                  std::to_string(at) + ", " + std::to_string(data.size()) + "]}";
    }
    return safetensors(header + "}", data);
}

std::string floatBytes(const std::vector<float>& values) {
    std::string bytes;
    for (float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Shifting bits out instead of copying memory gives little-endian bytes whatever the
        // host's byte order.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
    }
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be read as soon as the function returns. An existing file is replaced, which lets
    // tests overwrite part of a finished pack.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void writeConstants(const fs::path& constantsBin) {
    std::vector<float> bos(32);
    for (int i = 0; i < 32; ++i) bos[i] = float(i);
    writeFile(constantsBin / "bos_emb.bin", floatBytes(bos));
    std::vector<float> table(3 * 1024);
    // The integer division i / 1024 gives the row, so values are constant along a row: entry 2048
    // is the first of row 2 and holds 0.5 + 0.25 x 2 = 1.0.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = 0.5f + 0.25f * float(i / 1024);
    writeFile(constantsBin / "text_embed_table.bin", floatBytes(table));
    // Ids follow the list order: the word-start mark is 0, "a" is 1 and the two joined are 2. The
    // joined piece scores -1.5, better than -1 + -1 = -2 for the separate ones, so "a" at a word
    // start encodes to id 2. The literal is split because the letter a would otherwise be read as
    // another digit of the hex escape.
    writeFile(constantsBin / "tokenizer.model", sentencePieceModel({{"\xe2\x96\x81", -1},
                                                                    {"a", -1},
                                                                    {"\xe2\x96\x81"
                                                                     "a",
                                                                     -1.5f}}));
    writeFile(constantsBin / "bos_before_voice.bin", floatBytes(std::vector<float>(1024, 0.25f)));
    writeFile(constantsBin / "alba.safetensors", voiceSnapshot(2, 3, {1, 2}));
}

void writeRepository(const fs::path& root, bool withPackEncoder, const std::string& language) {
    const fs::path pack = root / "v2.1" / language;
    // These stubs need just the output names and shapes, so one dummy input is enough. The six
    // layers give 12 outputs for the conditioner and 14 for the flow LM, which adds hidden and
    // eos.
    const std::string conditioner = shapesProgram({{"x", {1, 4}}}, layerOutputs(6, false));
    const std::string flowlm = shapesProgram({{"x", {1, 4}}}, layerOutputs(6, true));
    const std::string plain = shapesProgram({{"x", {1, 4}}}, {{"y", {1, 4}}});
    writeCompiledModel(pack / "cond_prefill.mlmodelc", conditioner);
    writeCompiledModel(pack / "cond_prefill_ane.mlmodelc", plain);
    writeCompiledModel(pack / "flowlm_step.mlmodelc", flowlm);
    writeCompiledModel(pack / "flowlm_stepv2.mlmodelc", flowlm);
    writeCompiledModel(pack / "flowlm_step_ane.mlmodelc", plain);
    writeCompiledModel(pack / "flow_decoder_fused.mlmodelc", plain);
    // Uses the renamed state outputs, so a reader of this pack has to pair states with outputs by
    // shape and number instead of by name.
    writeCompiledModel(pack / "mimi_decoder.mlmodelc", mimiDecoderProgram(false));
    writeCompiledModel(pack / "pocket_state.mlmodelc", statefulProgram());
    if (withPackEncoder) writeCompiledModel(pack / "mimi_encoderv3.mlmodelc", mimiEncoderProgram(125, 1024));
    writeConstants(pack / "constants_bin");
    writeFile(pack / "verify.wav", "RIFF");
    writeFile(pack / "constants" / "bos.npy", "npy");
    writeFile(pack / "model.mlpackage" / "Manifest.json", "{}");
    // Sits beside v2.1 rather than inside the language folder, so it is written whether or not the
    // pack has its own encoder.
    writeCompiledModel(root / "mimi_encoderv2.mlmodelc", mimiEncoderProgram(125, 1024));
}

}  // namespace ossavin::testing
