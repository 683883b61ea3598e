#pragma once
// Licence notices shaped like the installed file (about 900 paragraphs and
// 400 KB of copyright headers and licence texts, as written from the Debian
// copyright files), with repeated, markup-like and non-ASCII paragraphs,
// indentation, runs of four line feeds and a paragraph of spaces alone.
#include <string>

namespace vantoril::testing {

inline std::string largeNoticesText() {
    std::string text;
    for (int i = 0; i < 900; ++i) {
        if (i > 0) text += i % 50 == 0 ? "\n\n\n\n" : "\n\n";
        switch (i % 4) {
            case 0:
                text += "Files: *\nCopyright: 2001-2024 Jos\xc3\xa9 M\xc3\xbcller <dev@example.org>\nLicense: MIT";
                break;
            case 1: text += "License: GPL-2+ <b>not markup</b>\n"; break;
            case 2: text += i == 2 ? std::string("    ") : " Indented licence line " + std::to_string(i); break;
            case 3: text += "Comment: repeated paragraph"; break;
        }
        if (i % 4 == 1) {
            for (int line = 0; line < 30; ++line) text += " This program is free software; you may redistribute it.\n";
            text += " .";
        }
    }
    return text;
}

}  // namespace vantoril::testing
