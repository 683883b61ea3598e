#include "mandarin_fixture.h"

#include <bit>

namespace ossavin::testing {

namespace {

std::string readingList(const std::vector<std::string>& readings) {
    std::string out(1, static_cast<char>(readings.size()));
    for (const auto& reading : readings) out += static_cast<char>(reading.size()) + reading;
    return out;
}

}  // namespace

std::string littleEndian32(std::uint32_t value) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

std::string float32s(const std::vector<float>& values) {
    std::string out;
    for (const auto value : values) out += littleEndian32(std::bit_cast<std::uint32_t>(value));
    return out;
}

std::string singlesRecord(std::uint32_t scalar, const std::vector<std::string>& readings) {
    return littleEndian32(scalar) + readingList(readings);
}

std::string phrasesRecord(const std::string& key, const std::vector<std::string>& syllables) {
    std::string out;
    out += static_cast<char>(key.size() & 0xFF);
    out += static_cast<char>(key.size() >> 8);
    return out + key + readingList(syllables);
}

}  // namespace ossavin::testing
