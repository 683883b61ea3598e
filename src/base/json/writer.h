#pragma once
// Building JSON from records. A record writes its fields in declaration
// order; the encoder's options decide whether keys are sorted on output.
//
//   void encode(base::json::ObjectWriter& w) const {
//       w.encode("id", id);
//       w.encode("text", text);
//       w.encode("duration", duration);   // std::optional: left out when empty
//   }
//
// Non-finite doubles cannot be written: EncodingError with the coding path.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/coding_error.h"
#include "base/json/node.h"

namespace base::json {

class ObjectWriter {
public:
    // Writes into `object` (which must outlive the writer) with a copy of
    // the options.
    ObjectWriter(Node& object, const EncodeOptions& options) noexcept : object_(&object), options_(options) {}

    // Writes `value` under `key`. An empty std::optional is left out, never
    // written as null.
    template <class T>
    void encode(std::string_view key, const T& value);

    // Writes an explicit null.
    void encodeNull(std::string_view key) { object_->set(std::string(key), Node::makeNull()); }

    // Writes a ready-made node.
    void encodeNode(std::string_view key, Node node) { object_->set(std::string(key), std::move(node)); }

    const EncodeOptions& options() const noexcept { return options_; }

private:
    Node* object_;
    EncodeOptions options_;
};

}  // namespace base::json
