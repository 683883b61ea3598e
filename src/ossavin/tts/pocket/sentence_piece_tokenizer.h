#pragma once
// SentencePiece unigram tokenizer with byte fallback, built from a
// SentencePiece model file (protocol-buffer wire format). Only encoding:
// text to token ids.
//
// The reader takes the pieces of the model (top-level field 1: text in
// field 1, score in field 2) and skips everything else, piece types
// included, so control, unknown and byte pieces are ordinary pieces. The
// id of a piece is its position in the file.
//
// A tokenizer is immutable after construction; encode may run on any
// thread at once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"

namespace ossavin {

namespace SentencePieceProto {

struct Piece {
    std::string piece;
    float score = 0;
    bool operator==(const Piece&) const = default;
};

// Bounds on what a model file can make us hold.
struct Limits {
    std::size_t maxPieces = std::size_t{1} << 20;
    std::size_t maxPieceBytes = 256;  // a longer piece text could never be matched cheaply
};

class ParseError : public base::Error {
public:
    enum class Kind {
        invalidData,    // an unknown wire type, or a varint longer than ten bytes
        unexpectedEnd,  // the data ends inside a varint or a field
        invalidUtf8,    // a piece text that is not UTF-8
        limitExceeded,  // more pieces, or a longer piece text, than the limits allow
    };
    explicit ParseError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The pieces of a model file in file order; empty data gives none.
std::vector<Piece> parse(std::span<const std::uint8_t> data, const Limits& limits = {});

}  // namespace SentencePieceProto

class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData,
                                    const SentencePieceProto::Limits& limits = {});

    // Spaces (U+0020 only) become "▁", one "▁" goes in front, and the best
    // segmentation by piece scores is returned; scalars without a piece of
    // their own fall back to their byte pieces ("<0xNN>"), or are dropped
    // when one of those is missing. The empty text gives no ids.
    std::vector<int> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const noexcept { return pieces_; }
    // The largest number of Unicode scalars in a piece text.
    std::size_t maxPieceLength() const noexcept { return maxPieceLength_; }
    // The smallest of 0 and every score, minus 10.
    float unknownScore() const noexcept { return unknownScore_; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    std::vector<int> viterbiDecode(std::u32string_view text) const;
    void appendByteFallbackIds(char32_t scalar, std::vector<int>& out) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int, TextHash, std::equal_to<>> pieceToId_;
    std::size_t maxPieceLength_ = 0;
    std::map<std::uint8_t, int> byteToId_;
    float unknownScore_ = -10;
};

}  // namespace ossavin
