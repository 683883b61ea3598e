/*
 * Maps a transcription mode to its symbol name, viewing string literals, so the result stays valid
 * for the whole run.
 */
#include "app/presenters/mode_symbols.h"

namespace vantoril::app {

std::string_view modeSymbol(core::TranscriptionMode mode) {
    switch (mode) {
        case core::TranscriptionMode::dictation: return "text.cursor";
        case core::TranscriptionMode::meeting: return "person.2.wave.2";
        case core::TranscriptionMode::notes: return "note.text";
        case core::TranscriptionMode::code: return "chevron.left.forwardslash.chevron.right";
        case core::TranscriptionMode::verbatim: return "quote.bubble";
    }
    // Reached only by a value outside the listed modes, which gets the dictation symbol.
    return "text.cursor";
}

}  // namespace vantoril::app
