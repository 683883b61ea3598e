/*
 * Turns the parser's events into a SafetensorsHeader without building a tree. The length of an
 * event's path decides its meaning: empty for the root, one key for a tensor entry, two for a
 * member of that entry, three for an element of its shape or offsets. Events must arrive in
 * document order, because members and elements are stored into the entry entered last.
 */
#include "ossavin/tts/shared/safetensors_header.h"

#include <variant>

#include "base/json/parse.h"
#include "ossavin/tts/shared/json_reading.h"

namespace ossavin {

namespace {

using base::json::CodingPath;
using base::json::Value;

// Thrown by the handler to stop reading once the members are over the limit.
struct EnoughMembers {};

class HeaderEvents : public base::json::EventHandler {
public:
    explicit HeaderEvents(std::size_t maximumMembers) : maximumMembers_(maximumMembers) {}

    void scalar(const CodingPath& path, Value& value) override { event(path, &value, false, false); }
    void enter(const CodingPath& path, Value::Kind kind) override {
        event(path, nullptr, kind == Value::Kind::object, kind == Value::Kind::array);
    }
    void leave(const CodingPath&, Value::Kind) override {}

    SafetensorsHeader header;

private:
    void event(const CodingPath& path, Value* value, bool isObject, bool isArray) {
        if (path.empty()) {
            header.isObject = isObject;
            return;
        }
        if (!header.isObject) return;
        if (path.size() == 1) {
            // Counted before anything is stored, duplicates included: with a maximum of 2, the
            // third member makes the count 3 and throws.
            if (++header.members > maximumMembers_) throw EnoughMembers{};
            const auto& name = std::get<std::string>(path[0]);
            // A repeated name starts again from a blank entry, so nothing of the earlier one
            // remains. Map nodes do not move, so the pointer outlasts later insertions.
            current_ = name == "__metadata__"
                           ? nullptr
                           : &header.entries.insert_or_assign(name, SafetensorsHeaderEntry{}).first->second;
            if (current_) current_->isObject = isObject;
            return;
        }
        if (!current_ || !current_->isObject) return;
        if (path.size() == 2) {
            if (isKeyAt(path, 1, "dtype"))
                current_->dtype = value && value->isString() ? std::optional(value->asString()) : std::nullopt;
            else if (isKeyAt(path, 1, "shape"))
                current_->shape = isArray ? std::optional(std::vector<Value>{}) : std::nullopt;
            else if (isKeyAt(path, 1, "data_offsets"))
                current_->offsets = isArray ? std::optional(std::vector<Value>{}) : std::nullopt;
            return;
        }
        if (path.size() == 3) {
            // Elements of other members get none_, which stays empty, so the test below drops
            // them.
            auto& list = isKeyAt(path, 1, "shape")          ? current_->shape
                         : isKeyAt(path, 1, "data_offsets") ? current_->offsets
                                                            : none_;
            // At size 16 one more is let in; at 17 nothing is.
            if (list && list->size() <= SafetensorsHeader::kMaximumKeptElements)
                list->push_back(value ? std::move(*value) : Value());
        }
    }

    std::size_t maximumMembers_;
    SafetensorsHeaderEntry* current_ = nullptr;
    std::optional<std::vector<Value>> none_;
};

}  // namespace

SafetensorsHeader readSafetensorsHeader(std::string_view json, std::size_t maximumMembers) {
    HeaderEvents events(maximumMembers);
    try {
        base::json::parseEvents(json, events);
    } catch (const EnoughMembers&) {}
    return std::move(events.header);
}

}  // namespace ossavin
