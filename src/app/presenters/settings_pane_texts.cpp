/*
 * Turns preference values, app rules and version fields into the wording the settings panes show,
 * and splits a notices text into paragraphs. The functions share no state and can be called in any
 * order. Reading the notices file ends in the splitter, but only after the size and encoding
 * checks pass; a failed check gives the fallback paragraph instead.
 */
#include "app/presenters/settings_pane_texts.h"

#include <fstream>

#include "base/text/utf8.h"
#include "core/catalog/vantoril_models.h"
#include "core/models/speech_language.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

// The view points at a string literal, so callers may keep it. Any value other than toggle reads
// as hold.
std::string_view activationTitle(CaptureActivationBehavior behavior) {
    return behavior == CaptureActivationBehavior::toggle ? "Press to start or stop" : "Hold to record";
}

std::string_view activationCaption(CaptureActivationBehavior behavior) {
    return behavior == CaptureActivationBehavior::toggle
               ? "Press once to start, then press the same shortcut again to finish."
               : "Recording stops when the shortcut is released.";
}

std::string_view playbackTitle(PlaybackBehavior behavior) {
    switch (behavior) {
        case PlaybackBehavior::pause: return "Pause";
        case PlaybackBehavior::lowerVolume: return "Lower volume";
        case PlaybackBehavior::mute: return "Mute";
        case PlaybackBehavior::keepPlaying: return "Keep playing";
    }
    // Reached only by a value outside the enumerators, which then reads as pause. With no default
    // in the switch, a compiler can warn when a new enumerator is left out.
    return "Pause";
}

std::string_view playbackHelp(PlaybackBehavior behavior) {
    switch (behavior) {
        case PlaybackBehavior::pause:
            return "Pauses current music and video. If no media player reports what is playing, Vantoril mutes "
                   "output instead.";
        case PlaybackBehavior::lowerVolume: return "Keeps playback running quietly while the microphone records.";
        case PlaybackBehavior::mute: return "Keeps playback running silently while the microphone records.";
        case PlaybackBehavior::keepPlaying: return "Leaves computer playback unchanged.";
    }
    return "";
}

std::string playbackCaption(PlaybackBehavior behavior) {
    // The help is a view, so it is copied into a string before the sentence can be appended. The
    // sentence brings its own leading space.
    return std::string(playbackHelp(behavior)) + " Applies only to microphone-only recording.";
}

std::string_view appearanceTitle(AppearancePreference appearance) {
    switch (appearance) {
        case AppearancePreference::system: return "System";
        case AppearancePreference::light: return "Light";
        case AppearancePreference::dark: return "Dark";
    }
    return "System";
}

std::string accentCaption(bool usesSystemAccent, AccentTheme theme) {
    if (usesSystemAccent) return "Vantoril follows the accent colour of your desktop.";
    // Indexed by the enumerator's numeric value: the order here must match AccentTheme, and the
    // values must stay within 0 to 5. A new theme needs its title added at the same place.
    static constexpr std::string_view titles[] = {"Cobalt", "Evergreen", "Iris", "Verdigris", "Claret", "Graphite"};
    return std::string(titles[static_cast<int>(theme)]) + " \u00b7 used for selection, links, and status.";
}

std::string appRuleSummary(const AppRule& rule,
                           const std::function<std::optional<std::string>(const std::string&)>& modeName) {
    std::string mode;
    // An absent id, an empty modeName function, an unknown profile and an empty profile name all
    // leave mode empty, so the rule's own mode supplies the title below.
    if (rule.modeProfileID && modeName) mode = modeName(*rule.modeProfileID).value_or("");
    if (mode.empty()) mode = core::title(rule.mode);
    const std::string timing = rule.timing ? std::string(core::title(*rule.timing)) : "Global timing";
    std::string model = "Automatic model";
    if (rule.modelID) {
        // An id the catalog does not know keeps the automatic wording, so a rule naming such a
        // model still gets a full summary.
        if (auto descriptor = core::VantorilModels::descriptor(*rule.modelID)) model = descriptor->name;
    }
    return mode + " \u00b7 " + timing + " \u00b7 " + std::string(core::displayName(rule.language)) + " \u00b7 " + model;
}

// Each part falls back separately: 2.1 and 40 give "Version 2.1 (40)", neither gives "Version
// Development (local)".
std::string versionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
    return "Version " + shortVersion.value_or("Development") + " (" + build.value_or("local") + ")";
}

std::vector<std::string> noticeParagraphs(std::string_view text) {
    auto isLineBreak = [](std::string_view piece, std::size_t at, std::size_t& length) {
        // LF, CR, VT, FF; NEL (C2 85); LINE and PARAGRAPH SEPARATOR (E2 80 A8/A9).
        const auto c = static_cast<unsigned char>(piece[at]);
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return (length = 1), true;
        // The bounds are tested before the following bytes are read, so a sequence cut off at the
        // end of the piece is not a break.
        if (c == 0xC2 && at + 1 < piece.size() && static_cast<unsigned char>(piece[at + 1]) == 0x85) {
            return (length = 2), true;
        }
        if (c == 0xE2 && at + 2 < piece.size() && static_cast<unsigned char>(piece[at + 1]) == 0x80 &&
            (static_cast<unsigned char>(piece[at + 2]) == 0xA8 || static_cast<unsigned char>(piece[at + 2]) == 0xA9)) {
            return (length = 3), true;
        }
        return false;
    };
    auto trimBreaks = [&](std::string_view piece) {
        std::size_t length = 0;
        while (!piece.empty() && isLineBreak(piece, 0, length)) piece.remove_prefix(length);
        // From the end: look back at most three bytes for a break that ends there.
        bool trimmed = true;
        while (!piece.empty() && trimmed) {
            trimmed = false;
            for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
                // The length must equal the distance looked back, or a break further in would take
                // text with it: for a line feed followed by x, back = 2 finds a break of length 1
                // and x stays.
                if (isLineBreak(piece, piece.size() - back, length) && length == back) {
                    piece.remove_suffix(back);
                    trimmed = true;
                    break;
                }
            }
        }
        return piece;
    };
    std::vector<std::string> paragraphs;
    std::size_t start = 0;
    // Equality is allowed because a text ending in two line feeds leaves start at its size; substr
    // then gives an empty piece, which is dropped, and the loop ends.
    while (start <= text.size()) {
        const std::size_t cut = text.find("\n\n", start);
        const std::string_view piece =
            trimBreaks(text.substr(start, cut == std::string_view::npos ? text.npos : cut - start));
        if (!piece.empty()) paragraphs.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        // Skips just the two line feeds found. With three in a row the next piece begins with the
        // third, which trimBreaks removes.
        start = cut + 2;
    }
    return paragraphs;
}

std::vector<std::string> noticeParagraphsFromFile(const std::filesystem::path& file, std::size_t maximumBytes) {
    const std::vector<std::string> fallback{std::string(kNoticesFallback)};
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return fallback;
    const auto size = std::filesystem::file_size(file, error);
    // The error is tested first because a failed file_size returns a huge value. A file of exactly
    // maximumBytes is accepted.
    if (error || size > maximumBytes) return fallback;
    std::ifstream in(file, std::ios::binary);
    if (!in) return fallback;
    // One byte more than allowed shows a file that grew meanwhile.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Asking for one byte too many normally ends at end of file, which sets the fail bit too, so
    // only bad() tells a real read error.
    if (in.bad()) return fallback;
    text.resize(static_cast<std::size_t>(in.gcount()));
    // For a size of 100 the buffer holds 101 bytes; reading all 101 means the file grew, and the
    // fallback is used rather than a cut-off text.
    if (text.size() > size || text.size() > maximumBytes) return fallback;
    // Decoding never fails on its own: invalid bytes would become
    // replacement characters, so validity is checked first.
    if (!base::text::isValidUtf8(text)) return fallback;
    return noticeParagraphs(text);
}

}  // namespace vantoril::app
