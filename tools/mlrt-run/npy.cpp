/*
 * Reads a .npy file into a MultiArray and writes a MultiArray back out as one. The reader holds
 * the whole file in memory and cuts it into a fixed preamble, a text header and the raw element
 * bytes. It finds the header entries it needs by text search, with no full parser for the
 * dictionary, and checks each length against the bytes present before using it. The writer builds
 * the header text, pads it and writes the elements behind it from a dense copy. Both report
 * failure by throwing std::runtime_error with the path in front.
 */
#include "npy.h"

#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <vector>

namespace mlrt::tool {

namespace {

// Being noreturn lets readNpy end a branch with fail and leave headerLen, start or type unset
// there.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& message) {
    throw std::runtime_error(path.string() + ": " + message);
}

// Returns the value as raw text, so a string keeps its quotes and callers compare with "'<f4'". A
// missing key gives an empty string, which readNpy then rejects.
std::string field(const std::string& header, const std::string& key) {
    // 'key': value  (value up to the next top-level comma or closing brace)
    auto at = header.find("'" + key + "'");
    if (at == std::string::npos) return {};
    auto colon = header.find(':', at);
    if (colon == std::string::npos) return {};
    std::size_t i = colon + 1;
    while (i < header.size() && header[i] == ' ') ++i;
    // A tuple runs to its closing parenthesis, since its own commas would otherwise end the value:
    // "(2, 3)" comes back whole, not as "(2".
    if (i < header.size() && header[i] == '(') {
        auto close = header.find(')', i);
        return close == std::string::npos ? std::string() : header.substr(i, close - i + 1);
    }
    auto end = header.find_first_of(",}", i);
    return header.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

}  // namespace

MultiArray readNpy(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot open");
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Ten bytes cover the magic, the two version bytes and the short length field, so bytes 6 to 9
    // can be read below.
    if (bytes.size() < 10 || std::memcmp(bytes.data(), "\x93NUMPY", 6) != 0) fail(path, "not a .npy file");
    int major = static_cast<unsigned char>(bytes[6]);
    std::size_t headerLen, start;
    if (major == 1) {
        // The length is stored low byte first. The casts to unsigned char stop a byte of 0x80 or
        // more from being sign-extended into a huge length.
        headerLen = static_cast<unsigned char>(bytes[8]) |
                    (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
        start = 10;
    } else if (major == 2 || major == 3) {
        // These versions have a four-byte length, so the preamble is 12 bytes long instead of 10.
        if (bytes.size() < 12) fail(path, "truncated header");
        std::uint32_t len;
        std::memcpy(&len, bytes.data() + 8, 4);
        headerLen = len;
        start = 12;
    } else {
        fail(path, "unsupported .npy version " + std::to_string(major));
    }
    // start is never more than the file size here, so the subtraction cannot wrap. Passing this
    // test gives the same guarantee for dataStart below.
    if (headerLen > bytes.size() - start) fail(path, "truncated header");
    std::string header(bytes.data() + start, headerLen);
    std::string descr = field(header, "descr");
    std::string fortran = field(header, "fortran_order");
    std::string shapeText = field(header, "shape");
    MultiArrayDataType type;
    if (descr == "'<f4'")
        type = MultiArrayDataType::Float32;
    else if (descr == "'<f2'")
        type = MultiArrayDataType::Float16;
    else if (descr == "'<f8'")
        type = MultiArrayDataType::Float64;
    else if (descr == "'<i4'")
        type = MultiArrayDataType::Int32;
    else
        fail(path, "unsupported dtype " + (descr.empty() ? std::string("(none)") : descr) +
                       " (use little-endian float32, float16, float64 or int32)");
    // Matches at the start only, so blanks after the word do no harm. A missing entry is empty and
    // fails too.
    if (fortran.rfind("False", 0) != 0) fail(path, "only C-order arrays are supported");
    if (shapeText.size() < 2 || shapeText.front() != '(') fail(path, "missing shape");
    Shape shape;
    std::string inner = shapeText.substr(1, shapeText.size() - 2);
    // Each match is one dimension, ended by a comma or the end of the text: "2, 3" gives [2, 3],
    // "3," gives [3], and an empty tuple gives no dimensions.
    std::regex number("\\s*(\\d+)\\s*(,|$)");
    for (auto it = std::sregex_iterator(inner.begin(), inner.end(), number); it != std::sregex_iterator(); ++it) {
        // Twelve digits fit in a long long, so stoll below cannot go out of range.
        if ((*it)[1].length() > 12) fail(path, "dimension too large");
        shape.push_back(std::stoll((*it)[1].str()));
    }
    std::int64_t count = elementCount(shape);
    std::size_t need = static_cast<std::size_t>(count) * elementSize(type);
    std::size_t dataStart = start + headerLen;
    // Only a shortage is an error; bytes after the last element are ignored. A (2, 3) float32
    // array needs 6 * 4 = 24 bytes.
    if (bytes.size() - dataStart < need) fail(path, "holds fewer values than its shape needs");
    if (shape.empty()) shape = {1};  // a 0-d array is given to models as [1]
    MultiArray a(shape, type);
    if (need) std::memcpy(a.data(), bytes.data() + dataStart, need);
    return a;
}

void writeNpy(const std::filesystem::path& path, const MultiArray& array) {
    const char* descr = "<f4";
    switch (array.dataType()) {
        case MultiArrayDataType::Float16: descr = "<f2"; break;
        case MultiArrayDataType::Float32: descr = "<f4"; break;
        case MultiArrayDataType::Float64: descr = "<f8"; break;
        case MultiArrayDataType::Int32: descr = "<i4"; break;
    }
    std::string shape = "(";
    // A single dimension needs the trailing comma to be a Python tuple: [3] becomes "(3,)", while
    // [2, 3] becomes "(2, 3)".
    for (std::size_t i = 0; i < array.shape().size(); ++i)
        shape += std::to_string(array.shape()[i]) + (array.shape().size() == 1      ? ","
                                                     : i + 1 < array.shape().size() ? ", "
                                                                                    : "");
    shape += ")";
    std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // Pads with spaces so that the data starts at a multiple of 64. For a float32 array of shape
    // [3] the text is 57 characters, so total is 10 + 57 + 1 = 68, 60 spaces are added and the
    // data starts at 128. The outer remainder gives no padding when total is already a multiple.
    std::size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    // The fresh array lets the elements go out in one write, whatever layout the source has. It is
    // filled before the file is opened, so a failure here leaves an existing file untouched.
    MultiArray dense(array.shape(), array.dataType());
    dense.copyFrom(array);
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error(path.string() + ": cannot create");
    // The length is given because the last version byte is zero and would end a C string early.
    out.write("\x93NUMPY\x01\x00", 8);
    // Low byte first, as the reader expects: 118 is written as 0x76 0x00.
    char len[2] = {static_cast<char>(header.size() & 0xff), static_cast<char>(header.size() >> 8)};
    out.write(len, 2);
    out << header;
    out.write(static_cast<const char*>(dense.data()),
              static_cast<std::streamsize>(static_cast<std::size_t>(dense.count()) * elementSize(dense.dataType())));
    if (!out) throw std::runtime_error(path.string() + ": write failed");
}

}  // namespace mlrt::tool
