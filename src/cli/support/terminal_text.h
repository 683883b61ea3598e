#pragma once
// Text on its way to a terminal. Transcripts, service messages and names
// read from files are outside bytes: an escape sequence among them would
// move the cursor, recolour or retitle the terminal, or hide what was
// printed before. Control characters are dropped on the way out, line feeds
// and tabs kept; ill-formed UTF-8 becomes U+FFFD.

#include <streambuf>
#include <string>
#include <string_view>

namespace vantoril::cli {

// Whether the scalar is dropped: the C0 controls other than line feed and
// tab, DEL and the C1 controls (U+0080 to U+009F).
bool isDroppedOnTerminal(char32_t scalar) noexcept;

// The text without the dropped controls, ill-formed bytes as U+FFFD.
std::string terminalText(std::string_view text);

// A stream buffer that writes through to another one with terminalText
// applied. It keeps no buffer of its own: every write goes on at once, except
// the start of a UTF-8 sequence that a later write completes. close() writes
// such a remainder (as U+FFFD) and flushes.
class TerminalTextBuffer : public std::streambuf {
public:
    explicit TerminalTextBuffer(std::streambuf* target) : target_(target) {}
    ~TerminalTextBuffer() override { close(); }
    TerminalTextBuffer(const TerminalTextBuffer&) = delete;
    TerminalTextBuffer& operator=(const TerminalTextBuffer&) = delete;

    void close();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    std::streambuf* target_;
    // The bytes of an incomplete UTF-8 sequence at the end of the last write.
    std::string pending_;
};

}  // namespace vantoril::cli
