/*
 * Builds a new state's buffers in two passes: the first checks every given array, the second walks
 * the states in order and zero-fills, adopts or converts. The result follows the order of the
 * states, not that of the map.
 */
#include "mlrt/model/state_buffers.h"

#include <algorithm>
#include <cstdint>

#include "mlrt/array/model_error.h"
#include "mlrt/ops/tensor.h"

namespace mlrt {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw ModelError(ModelError::Kind::featureType, message); }

bool adoptable(const MultiArray& a) { return a.dataType() == MultiArrayDataType::Float16 && a.isContiguous(); }

// Whether two contiguous half-float arrays have an element in common.
bool halfElementsOverlap(const MultiArray& a, const MultiArray& b) {
    // Compares half-open byte ranges at two bytes per element: 8 elements at address 1000 end at
    // 1016, so an array starting at 1016 does not overlap them.
    const auto begin = [](const MultiArray& m) { return reinterpret_cast<std::uintptr_t>(m.data()); };
    const auto end = [&](const MultiArray& m) { return begin(m) + static_cast<std::uintptr_t>(m.count()) * 2; };
    return begin(a) < end(b) && begin(b) < end(a);
}

MultiArray converted(const MultiArray& given) {
    MultiArray buffer(given.shape(), MultiArrayDataType::Float16);
    buffer.copyFrom(given);
    return buffer;
}

}  // namespace

std::vector<MultiArray> stateBuffers(const std::vector<std::pair<std::string, Shape>>& states,
                                     const std::map<std::string, MultiArray>& initial) {
    // The second pass looks up only known state names, so a misspelt one would go unnoticed
    // without this check.
    for (const auto& [name, array] : initial) {
        const auto state = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.first == name; });
        if (state == states.end()) refuse("no state named '" + name + "'");
        if (!array.isValid()) refuse("the initial value of state '" + name + "' has no data");
        if (array.shape() != state->second)
            refuse("the initial value of state '" + name + "' has shape " + shapeText(array.shape()) +
                   " but the state has " + shapeText(state->second));
    }
    std::vector<MultiArray> buffers;
    std::vector<MultiArray> adopted;
    for (const auto& [name, shape] : states) {
        const auto given = initial.find(name);
        if (given == initial.end()) {
            buffers.emplace_back(shape, MultiArrayDataType::Float16);
            continue;
        }
        const MultiArray& array = given->second;
        // If one array is given for two states, the first state keeps its storage and the second
        // gets a copy; otherwise updating one state in place would change the other.
        const bool shared = std::any_of(adopted.begin(), adopted.end(),
                                        [&](const MultiArray& other) { return halfElementsOverlap(array, other); });
        if (adoptable(array) && !shared) {
            // Only adopted arrays are remembered, as converted and zero-filled buffers have
            // storage of their own.
            adopted.push_back(array);
            buffers.push_back(array);
        } else {
            buffers.push_back(converted(array));
        }
    }
    return buffers;
}

}  // namespace mlrt
