#include "pocket_fixture.h"

#include <bit>
#include <cstring>
#include <fstream>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace fs = std::filesystem;

namespace {

std::string dims(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string fillOp(const NamedShape& output) {
    const auto& [name, shape] = output;
    return "tensor<fp32, " + dims(shape) + "> " + name + " = fill(shape = tensor<int32, [" +
           std::to_string(shape.size()) + "]>(" + dims(shape) + "), value = fp32(0x0p+0));\n";
}

std::string params(const std::vector<NamedShape>& inputs) {
    std::string text;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        text += (i ? ", " : "") + std::string("tensor<fp32, ") + dims(inputs[i].second) + "> " + inputs[i].first;
    return text;
}

std::string outputList(const std::vector<NamedShape>& outputs) {
    std::string text;
    for (std::size_t i = 0; i < outputs.size(); ++i) text += (i ? ", " : "") + outputs[i].first;
    return text;
}

void varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

}  // namespace

std::string shapesProgram(const std::vector<NamedShape>& inputs, const std::vector<NamedShape>& outputs) {
    std::string body;
    for (const auto& output : outputs) body += fillOp(output);
    return mlrt::testing::program(params(inputs), body, outputList(outputs));
}

fs::path writeCompiledModel(const fs::path& folder, const std::string& mil, const std::string& metadataJson) {
    mlrt::testing::writeModelFolder(folder, mil, nullptr, metadataJson);
    writeFile(folder / "coremldata.bin", "compiled");
    return folder;
}

std::vector<NamedShape> layerOutputs(int layers, bool flowLM) {
    std::vector<NamedShape> outputs;
    for (int i = 0; i < layers; ++i) {
        outputs.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_out", {2, 1, 512, 16, 64}});
        outputs.push_back({"new_position_" + std::to_string(i), {1}});
    }
    if (flowLM) {
        outputs.push_back({"hidden", {1, 1, 1024}});
        outputs.push_back({"eos", {1, 1, 1}});
    }
    return outputs;
}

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
        if (!sameNames) outputs.push_back({output, shape});
        renamed = ", " + output + renamed;
    }
    list += renamed;
    std::string body;
    for (const auto& output : outputs) body += fillOp(output);
    return mlrt::testing::program(params(inputs), body, list);
}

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

std::string statefulProgram() {
    const std::string prefill = fillOp({"prefill_out", {1, 4}});
    const std::string generate = fillOp({"generate_out", {1, 2}});
    return "program(1.3)\n{\n    func prefill<ios18>(tensor<fp32, [1, 4]> x) {\n" + prefill +
           "    } -> (prefill_out);\n    func generate<ios18>(tensor<fp32, [1, 2]> y) {\n" + generate +
           "    } -> (generate_out);\n}\n";
}

std::string sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces) {
    std::string model;
    // A trainer specification (field 2) the reader skips.
    model += "\x12\x03\x08\x96\x01";
    for (const auto& [text, score] : pieces) {
        std::string piece;
        piece.push_back(0x0a);  // field 1, length-delimited: the text
        varint(piece, text.size());
        piece += text;
        piece.push_back(0x15);  // field 2, fixed 32-bit: the score
        const auto bits = std::bit_cast<std::uint32_t>(score);
        for (int shift = 0; shift < 32; shift += 8) piece.push_back(static_cast<char>(bits >> shift));
        piece += "\x18\x03";  // field 3, varint: a piece type
        model.push_back(0x0a);
        varint(model, piece.size());
        model += piece;
    }
    return model;
}

std::string safetensors(const std::string& headerJson, const std::string& data) {
    std::string file(8, '\0');
    std::uint64_t n = headerJson.size();
    for (int i = 0; i < 8; ++i) file[i] = static_cast<char>(n >> (8 * i));
    return file + headerJson + data;
}

std::string voiceSnapshot(int layers, std::int64_t seqLen, const std::vector<std::int64_t>& offsets) {
    std::string header = "{\"__metadata__\": {\"format\": \"pt\"}";
    std::string data;
    const std::size_t count = std::size_t(2 * seqLen * 16 * 64);
    for (int layer = 0; layer < layers; ++layer) {
        std::vector<float> values(count);
        for (std::size_t j = 0; j < count; ++j) values[j] = float(layer) + float(j) / 1e6f;
        const std::size_t begin = data.size();
        data += floatBytes(values);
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
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
    }
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void writeConstants(const fs::path& constantsBin) {
    std::vector<float> bos(32);
    for (int i = 0; i < 32; ++i) bos[i] = float(i);
    writeFile(constantsBin / "bos_emb.bin", floatBytes(bos));
    writeFile(constantsBin / "text_embed_table.bin", floatBytes(std::vector<float>(1024, 0.5f)));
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
    const std::string conditioner = shapesProgram({{"x", {1, 4}}}, layerOutputs(6, false));
    const std::string flowlm = shapesProgram({{"x", {1, 4}}}, layerOutputs(6, true));
    const std::string plain = shapesProgram({{"x", {1, 4}}}, {{"y", {1, 4}}});
    writeCompiledModel(pack / "cond_prefill.mlmodelc", conditioner);
    writeCompiledModel(pack / "cond_prefill_ane.mlmodelc", plain);
    writeCompiledModel(pack / "flowlm_step.mlmodelc", flowlm);
    writeCompiledModel(pack / "flowlm_stepv2.mlmodelc", flowlm);
    writeCompiledModel(pack / "flowlm_step_ane.mlmodelc", plain);
    writeCompiledModel(pack / "flow_decoder_fused.mlmodelc", plain);
    writeCompiledModel(pack / "mimi_decoder.mlmodelc", mimiDecoderProgram(false));
    writeCompiledModel(pack / "pocket_state.mlmodelc", statefulProgram());
    if (withPackEncoder) writeCompiledModel(pack / "mimi_encoderv3.mlmodelc", mimiEncoderProgram(125, 1024));
    writeConstants(pack / "constants_bin");
    writeFile(pack / "verify.wav", "RIFF");
    writeFile(pack / "constants" / "bos.npy", "npy");
    writeFile(pack / "model.mlpackage" / "Manifest.json", "{}");
    writeCompiledModel(root / "mimi_encoderv2.mlmodelc", mimiEncoderProgram(125, 1024));
}

}  // namespace ossavin::testing
