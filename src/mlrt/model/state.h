#pragma once
// The state of a stateful model: one fp16 buffer per declared state, made
// by Model::makeState() zero-filled or from arrays the caller gives (which
// the buffers may share storage with). Callers may read and write the
// buffers between predictions; a prediction that uses the state updates
// them in place. Predictions sharing one State are serialised by its lock.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"

namespace mlrt {

class State {
public:
    State(std::vector<std::string> names, std::vector<MultiArray> buffers, const void* owner);

    const std::vector<std::string>& names() const noexcept { return names_; }
    // The buffer of a state (a handle sharing its storage); throws when unknown.
    MultiArray multiArray(const std::string& name) const;
    // Runs `body` with the state's buffer while holding the state's lock.
    template <typename F>
    void withMultiArray(const std::string& name, F&& body) {
        std::lock_guard lock(mutex_);
        MultiArray a = multiArray(name);
        body(a);
    }

private:
    friend class Model;
    std::vector<std::string> names_;
    std::vector<MultiArray> buffers_;
    const void* owner_;
    std::mutex mutex_;
};

}  // namespace mlrt
