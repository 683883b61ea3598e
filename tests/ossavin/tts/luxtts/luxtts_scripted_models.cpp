/*
 * Builds a small model repository whose networks are simple arithmetic, and computes in plain C++
 * the samples that the pipeline should produce from it. writeRepository and expectedSamples are
 * two halves of one contract: a change to a network's formula, a constant or a tensor shape must
 * be made in both. The arithmetic lets each network input affect the result, so a wrong mask, time
 * or condition shows up in the audio. The other helpers make the compressed lexicon, WAV files and
 * test tones. The expected values do reuse the project's own mel extractor, solver and noise, so
 * errors inside those need tests of their own.
 */
#include "luxtts_scripted_models.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include "ossavin/tts/luxtts/luxtts_mel_extractor.h"
#include "ossavin/tts/luxtts/luxtts_solver.h"
#include "platform/audio/audio_file_writer.h"
#include "support/mlrt/model_folder.h"

namespace luxtts_testing {

namespace {

// The model folder is written first, because std::ofstream makes no directories.
void writeModel(const std::filesystem::path& folder, const std::string& mil) {
    mlrt::testing::writeModelFolder(folder, mil);
    std::ofstream(folder / "coremldata.bin") << "scripted";
}

}  // namespace

void writeRepository(const std::filesystem::path& folder, const std::string& variant, const std::string& tokensText) {
    std::vector<double> row;
    // Dividing by a power of two keeps the factors exact in fp32.
    for (int d = 0; d < 100; ++d) row.push_back((d + 1) / 128.0);
    // Embedding d of a token is id * (d + 1) / 128, plus 0.5 where the padding mask is 1. A masked
    // position with id 0 is therefore 0.5 throughout, the value expectedSamples uses for the pad
    // slot.
    writeModel(
        folder / variant / "TextEncoder.mlmodelc",
        mlrt::testing::program("tensor<int32, [1, 256]> tokens, tensor<fp32, [1, 256]> padding_mask",
                               "tensor<fp32, [1, 256]> tf = cast(dtype = string(\"fp32\"), x = tokens);\n"
                               "tensor<fp32, [1, 256, 1]> te = expand_dims(axes = tensor<int32, [1]>([2]), x = tf);\n"
                               "tensor<fp32, [1, 256, 100]> scaled = mul(x = te, y = " +
                                   mlrt::testing::tensorLiteral("fp32", {1, 1, 100}, row) +
                                   ");\n"
                                   "tensor<fp32, [1, 256, 1]> pad = expand_dims(axes = tensor<int32, [1]>([2]), x = "
                                   "padding_mask);\n"
                                   "tensor<fp32, [1, 256, 1]> half_pad = mul(x = pad, y = fp32(0x1p-1));\n"
                                   "tensor<fp32, [1, 256, 100]> token_embeds = add(x = scaled, y = half_pad);",
                               "token_embeds"));
    // The velocity is guidance * (text + speech - x + t) plus the parity of the mask's sum. The
    // parity makes a mask that is off by one frame change every output value.
    writeModel(folder / variant / "FmDecoder.mlmodelc",
               mlrt::testing::program(
                   "tensor<fp32, [1]> t, tensor<fp32, [1, 1024, 100]> x, tensor<fp32, [1, 1024, 100]> text_condition, "
                   "tensor<fp32, [1, 1024, 100]> speech_condition, tensor<fp32, [1]> guidance_scale, "
                   "tensor<fp32, [1, 1024]> padding_mask",
                   "tensor<fp32, [1, 1024, 100]> c = add(x = text_condition, y = speech_condition);\n"
                   "tensor<fp32, [1, 1024, 100]> d = sub(x = c, y = x);\n"
                   "tensor<fp32, [1, 1024, 100]> e = add(x = d, y = t);\n"
                   "tensor<fp32, [1, 1024, 100]> guided = mul(x = e, y = guidance_scale);\n"
                   "tensor<fp32, [1]> masked = reduce_sum(axes = tensor<int32, [2]>([0, 1]), keep_dims = "
                   "bool(false), x = padding_mask);\n"
                   "tensor<fp32, [1]> parity = mod(x = masked, y = fp32(0x1p+1));\n"
                   "tensor<fp32, [1, 1024, 100]> v = add(x = guided, y = parity);",
                   "v"));
    // Each mel frame becomes its mean over the bands times 0.01. The tile repeats the whole row of
    // K values 512 times, so sample i carries frame i % K, not frame i / 512.
    for (const int k : {282, 555}) {
        const std::string K = std::to_string(k);
        writeModel(folder / "vocoder" / ("Vocoder" + K + ".mlmodelc"),
                   mlrt::testing::program(
                       "tensor<fp32, [1, 100, " + K + "]> mel",
                       "tensor<fp32, [1, " + K +
                           "]> m = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(false), x = mel);\n"
                           "tensor<fp32, [1, " +
                           K + "]> s = mul(x = m, y = fp32(" + mlrt::testing::hexFloat(0.01) +
                           "));\n"
                           "tensor<fp32, [1, " +
                           std::to_string(k * 512) + "]> audio = tile(reps = tensor<int32, [2]>([1, 512]), x = s);",
                       "audio"));
    }
    std::ofstream(folder / "tokens.txt") << tokensText;
    std::ofstream(folder / "config.json") << "{}";
}

// Negative window bits give a raw stream without the zlib header. deflateBound, asked after the
// initialisation, sizes the buffer so that one call with Z_FINISH completes; total_out then trims
// the unused end.
std::string deflateRaw(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// float32 keeps the samples unquantised, and with one channel the interleaved order is just the
// sample order.
void writeWav(const std::filesystem::path& path, const std::vector<float>& samples, double sampleRate) {
    platform::AudioFileWriter writer(path, platform::AudioContainer::wav, platform::AudioEncoding::float32, sampleRate,
                                     1);
    writer.writeInterleaved(samples.data(), samples.size());
    writer.close();
}

std::vector<float> sine(std::size_t n, double rms) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A sine's peak is sqrt(2) times its RMS: 0.1 gives a peak of about 0.141. The RMS is
        // exact over whole periods, such as 220 of them in 24000 samples.
        out[i] = static_cast<float>(rms * std::sqrt(2.0) * std::sin(2 * std::numbers::pi * 220.0 * i / 24000.0));
    }
    return out;
}

// Needs at least one prompt id and a prompt that is neither empty nor silent, since it divides by
// their count and by the RMS. G must be from 1 to 555 and F at most 1024, the shapes of the
// scripted models. The prompt is taken by value because it is cut and scaled here.
std::vector<double> expectedSamples(const std::vector<int>& promptIds, const std::vector<int>& textIds,
                                    std::vector<float> prompt, double speed, std::uint64_t seed) {
    if (prompt.size() > 120000) prompt.resize(120000);
    double meanSquare = 0;
    for (float s : prompt) meanSquare += static_cast<double>(s) * s;
    const double rms = std::sqrt(meanSquare / prompt.size());
    // Only quiet prompts are scaled: an RMS of 0.05 is doubled here and the output halved at the
    // end. The RMS is that of the cut prompt.
    if (rms < 0.1) {
        for (float& s : prompt) s = static_cast<float>(s * (0.1 / rms));
    }
    const auto mel = ossavin::LuxTtsMelExtractor().extract(prompt);
    const int P = static_cast<int>(mel.size());
    const int B = static_cast<int>(promptIds.size() + textIds.size());
    // For P = 94, 10 prompt ids, 20 text ids and speed 1, G is 188 and F is 282, which takes the
    // 282-frame vocoder. At speed 0.5 G is 376 and the 555-frame one is used.
    const int G = static_cast<int>(std::ceil(static_cast<double>(P) / promptIds.size() * textIds.size() / speed));
    const int F = P + G;
    const int K = G <= 282 ? 282 : 555;
    std::vector<int> ids(promptIds);
    ids.insert(ids.end(), textIds.begin(), textIds.end());
    const auto alignment = ossavin::LuxTtsSolver::tokensIndex(B, F);

    std::vector<double> condition(static_cast<std::size_t>(F) * 100);
    for (int f = 0; f < F; ++f) {
        for (int d = 0; d < 100; ++d) {
            // The pad slot's embedding is what the encoder makes of a masked position.
            double c = alignment[f] < B ? ids[alignment[f]] * (d + 1) / 128.0 : 0.5;
            // Only prompt frames carry speech, with the mel scaled by 0.1; the factor 10 before
            // the vocoder undoes it.
            if (f < P) c += 0.1 * mel[f][d];
            condition[static_cast<std::size_t>(f) * 100 + d] = c;
        }
    }
    ossavin::LuxTtsNoise noise(seed);
    std::vector<double> x(condition.size());
    // Draws run frame by frame, prompt frames included, so the order and the count of F * 100 fix
    // which value each cell gets.
    for (double& value : x) value = noise.gaussian();
    const auto steps = ossavin::LuxTtsSolver::timeSteps(4, 0.5);
    for (int k = 1; k <= 4; ++k) {
        // The decoder takes t as fp32, so the time is rounded to float here and for the update as
        // well.
        const double t = static_cast<float>(steps[k - 1]);
        std::vector<double> v(x.size());
        const double parity = (1024 - F) % 2;  // of the masked frames
        for (std::size_t i = 0; i < x.size(); ++i) v[i] = 3.0 * (condition[i] - x[i] + t) + parity;
        x = ossavin::LuxTtsSolver::anchorEulerUpdate(x, v, t, static_cast<float>(steps[k]), k == 4);
    }
    // The prompt's frames are dropped by starting at P. Frames from G on hold the silence floor,
    // about -0.161 after scaling, and they are heard, because the tiled audio runs through all K
    // frames.
    std::vector<double> frameValue(K, 0.0);
    for (int j = 0; j < K; ++j) {
        double sum = 0;
        for (int b = 0; b < 100; ++b)
            sum += j < G ? 10.0 * x[static_cast<std::size_t>(P + j) * 100 + b] : std::log(1e-7);
        frameValue[j] = 0.01 * sum / 100.0;
    }
    // The result is one hop shorter than G frames: 188 frames give 187 * 512 = 95744 samples.
    std::vector<double> out(static_cast<std::size_t>(G - 1) * 512);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Clamping comes before the volume is restored, so for a prompt of RMS 0.05 a clipped
        // sample ends at 0.5, not 1.
        out[i] = std::clamp(frameValue[i % K], -1.0, 1.0) * (rms < 0.1 ? rms / 0.1 : 1.0);
    }
    return out;
}

}  // namespace luxtts_testing
