#!/usr/bin/env python3
"""Converts the CMU pronouncing dictionary as Festival ships it (festlex-cmu,
cmudict-0.4.out) into the LuxTTS lexicon: one "word<TAB>pronunciation" line
per word, American IPA with a stress mark before each stressed syllable,
UTF-8 with bare line feeds, compressed as a raw DEFLATE stream.

Usage: make-luxtts-lexicon.py <cmudict-0.4.out> <output .tsv.zz>
"""
import os
import re
import sys
import zlib

PHONES = {
    "aa": "ɑː", "ae": "æ", "ah": "ʌ", "ao": "ɔː", "aw": "aʊ", "ax": "ə", "axr": "ɚ", "ay": "aɪ",
    "eh": "ɛ", "er": "ɜː", "ey": "eɪ", "ih": "ɪ", "iy": "iː", "ow": "oʊ", "oy": "ɔɪ", "uh": "ʊ",
    "uw": "uː", "b": "b", "ch": "tʃ", "d": "d", "dh": "ð", "f": "f", "g": "ɡ", "hh": "h", "jh": "dʒ",
    "k": "k", "l": "l", "m": "m", "n": "n", "ng": "ŋ", "p": "p", "r": "ɹ", "s": "s", "sh": "ʃ",
    "t": "t", "th": "θ", "v": "v", "w": "w", "y": "j", "z": "z", "zh": "ʒ",
}
ENTRY = re.compile(r'^\("((?:[^"\\]|\\.)*)" \S+ \((.*)\)\)\s*$')
SYLLABLE = re.compile(r"\(\(([^()]*)\) (\d)\)")


def pronunciation(syllables):
    out = []
    for phones, stress in SYLLABLE.findall(syllables):
        mark = {"1": "ˈ", "2": "ˌ"}.get(stress, "")
        ipa = []
        for phone in phones.split():
            if phone not in PHONES:
                return None
            # An unstressed "er" is the r-coloured schwa.
            ipa.append("ɚ" if phone == "er" and stress == "0" else PHONES[phone])
        out.append(mark + "".join(ipa))
    return "".join(out) if out else None


def main():
    source, target = sys.argv[1], sys.argv[2]
    lexicon = {}
    with open(source, encoding="latin-1") as f:
        for line in f:
            match = ENTRY.match(line.rstrip("\n"))
            if not match:
                continue
            word = match.group(1)
            if word in lexicon or not re.fullmatch(r"[a-z][a-z'.-]*", word):
                continue
            pron = pronunciation(match.group(2))
            if pron:
                lexicon[word] = pron
    text = "".join(f"{word}\t{pron}\n" for word, pron in sorted(lexicon.items()))
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = compressor.compress(text.encode("utf-8")) + compressor.flush()
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target + ".tmp", "wb") as f:
        f.write(data)
    os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
