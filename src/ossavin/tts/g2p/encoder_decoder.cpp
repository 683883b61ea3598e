/*
 * Shared steps for running an encoder and decoder pair: checking that the files exist, loading for
 * the CPU, finding the input length limit, building id rows and decoding greedily. The decoding
 * loop grows one sequence, asks the caller for the inputs of each step and reads a single row of
 * scores from the result. It reports failures through the caller's callback, so each model can
 * throw its own error type.
 */
#include "ossavin/tts/g2p/encoder_decoder.h"

#include <algorithm>
#include <system_error>

#include "ossavin/ml/score_argmax.h"

namespace ossavin::g2p {

std::optional<std::filesystem::path> firstMissing(const std::filesystem::path& folder,
                                                  std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::error_code ec;
        // The error_code overload does not throw; a path that cannot be examined gives false and
        // is reported as missing.
        if (!std::filesystem::exists(folder / name, ec)) return folder / name;
    }
    return std::nullopt;
}

std::shared_ptr<const mlrt::Model> loadOnCpu(const std::filesystem::path& modelFolder) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
    return mlrt::Model::load(modelFolder, configuration);
}

std::optional<std::int64_t> longestInput(const mlrt::Model& model, const std::string& name) {
    const mlrt::FeatureDescription* input = model.description().input(name);
    if (!input) return std::nullopt;
    const auto& constraint = input->shapeConstraint;
    switch (constraint.kind) {
        case mlrt::ShapeConstraint::Kind::range:
            // A negative upper bound is taken as no bound.
            if (constraint.sizeRanges.empty() || constraint.sizeRanges.back().second < 0) return std::nullopt;
            return constraint.sizeRanges.back().second;
        case mlrt::ShapeConstraint::Kind::enumerated: {
            std::optional<std::int64_t> longest;
            // Shapes [1, 16] and [1, 64] give 64. Shapes without axes are skipped, and if no
            // others exist the result is none.
            for (const auto& shape : constraint.enumeratedShapes)
                if (!shape.empty()) longest = std::max(longest.value_or(0), shape.back());
            return longest;
        }
        case mlrt::ShapeConstraint::Kind::unspecified: break;
    }
    if (input->shape.empty()) return std::nullopt;
    return input->shape.back();
}

mlrt::MultiArray int32Row(const std::vector<std::int32_t>& values) {
    mlrt::MultiArray array({1, static_cast<std::int64_t>(values.size())}, mlrt::MultiArrayDataType::Int32);
    std::copy(values.begin(), values.end(), array.dataAs<std::int32_t>());
    return array;
}

std::vector<std::int32_t> greedyDecode(
    const mlrt::Model& decoder, std::int32_t start, std::int64_t endId, std::size_t maximumSteps,
    const std::function<mlrt::DictionaryFeatureProvider(const std::vector<std::int32_t>& sequence)>& inputsFor,
    const std::function<void(std::exception_ptr cause)>& fail) {
    std::vector<std::int32_t> sequence{start};
    for (std::size_t step = 0; step < maximumSteps; ++step) {
        const auto length = static_cast<std::int64_t>(sequence.size());
        mlrt::MultiArray logits;
        try {
            const auto out = decoder.prediction(inputsFor(sequence));
            if (const auto value = out->featureValue("logits")) logits = value->multiArrayValue();
        } catch (const std::exception&) {
            fail(std::current_exception());
        }
        const auto& shape = logits.shape();
        // More rows than the sequence has are allowed, but fewer would put the row read below
        // outside the array.
        if (!logits.isValid() || shape.size() != 3 || shape[0] < 1 || shape[1] < length || shape[2] < 0) {
            fail(nullptr);
            return {};
        }
        // The strides locate the row for the last token. With shape [1, 5, 100], strides [500,
        // 100, 1] and length 3, the scan starts at offset 200 and reads 100 scores.
        const auto best =
            argmaxStrided(logits, (length - 1) * logits.strides()[1], logits.strides()[2], shape[2]).value_or(0);
        if (best == endId) break;
        sequence.push_back(static_cast<std::int32_t>(best));
    }
    // The start token was only a prefix for the decoder, so it is left out; with no steps the
    // result is empty.
    return {sequence.begin() + 1, sequence.end()};
}

}  // namespace ossavin::g2p
