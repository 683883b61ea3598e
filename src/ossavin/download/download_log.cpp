/*
 * Cleans log text and passes it on to the package logger and an optional extra sink.
 * DownloadLogger::log() runs each message through escapeControlCharacters(), which walks the bytes
 * and relies on a strict UTF-8 check to decide what is copied and what is escaped. Both outputs
 * receive the same escaped line.
 */
#include "ossavin/download/download_log.h"

#include <chrono>
#include <cstdio>

namespace ossavin {

namespace {

// Length of the UTF-8 sequence that starts at text[i], or 0 when none does.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    // The cast matters because char may be signed, and bytes from 0x80 up would then compare as
    // negative numbers.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t lowest = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    // Keeps the payload bits of the lead byte: for length 2 the mask is 0x1F, so C2 9B gives 0x02,
    // then (0x02 << 6) | 0x1B = 0x9B.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values past the
    // end of Unicode.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

std::string hexEscape(const char* prefix, unsigned value) {
    char text[12];
    std::snprintf(text, sizeof text, "%s%02x", prefix, value);
    return text;
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += hexEscape("\\x", c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += hexEscape("\\x", c);
            // Only one byte is skipped, so a valid character right after a broken one is still
            // recognised.
            ++i;
            continue;
        }
        // U+0080 to U+009F: the C1 controls, CSI (U+009B) among them.
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += hexEscape("\\u00", static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

DownloadLogger::DownloadLogger(std::string category, std::shared_ptr<base::LogSink> extraSink)
    : logger_(std::move(category)), extraSink_(std::move(extraSink)) {}

void DownloadLogger::log(base::LogLevel level, std::string_view message) const {
    const std::string line = escapeControlCharacters(message);
    switch (level) {
        case base::LogLevel::debug: logger_.debug(line); break;
        case base::LogLevel::info: logger_.info(line); break;
        case base::LogLevel::notice: logger_.notice(line); break;
        case base::LogLevel::warning: logger_.warning(line); break;
        case base::LogLevel::error: logger_.error(line); break;
        case base::LogLevel::fault: logger_.fault(line); break;
    }
    // The extra sink applies its own level filter, independent of the package logger.
    if (extraSink_ && extraSink_->accepts(level))
        extraSink_->write(
            base::LogRecord{level, logger_.subsystem(), logger_.category(), line, std::chrono::system_clock::now()});
}

}  // namespace ossavin
