/*
 * Turns text into token ids with a unigram model read from protocol-buffer bytes. The constructor
 * runs parse over the model, then derives the tables that encoding reads: piece text to id, byte
 * value to id, the longest piece and the score of an unknown scalar. encode prepares the text and
 * hands it to viterbiDecode, which searches for the best-scoring split and asks
 * appendByteFallbackIds about scalars no piece covers. Ids are positions in the parsed vector, so
 * dropping or reordering pieces in parse would change what encode returns.
 */
#include "ossavin/tts/pocket/sentence_piece_tokenizer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "base/concurrency/cancellation.h"
#include "base/text/utf8.h"

namespace ossavin {

namespace SentencePieceProto {

namespace {

// limitExceeded leaves the switch for the final return, so every path returns a value. A new kind
// added without a case here would be labelled limitExceeded too.
const char* parseErrorLabel(ParseError::Kind kind) {
    switch (kind) {
        case ParseError::Kind::invalidData: return "invalidData";
        case ParseError::Kind::unexpectedEnd: return "unexpectedEnd";
        case ParseError::Kind::invalidUtf8: return "invalidUtf8";
        case ParseError::Kind::limitExceeded: break;
    }
    return "limitExceeded";
}

const char* parseErrorText(ParseError::Kind kind) {
    switch (kind) {
        case ParseError::Kind::invalidData: return "The tokenizer model holds data of an unknown kind";
        case ParseError::Kind::unexpectedEnd: return "The tokenizer model ends inside a field";
        case ParseError::Kind::invalidUtf8: return "The tokenizer model holds a piece that is not UTF-8 text";
        case ParseError::Kind::limitExceeded: break;
    }
    return "The tokenizer model holds more pieces, or longer ones, than a tokenizer may have";
}

// A bounded cursor over one message of the wire format.
struct WireReader {
    std::span<const std::uint8_t> bytes;
    // Both positions are absolute indexes into bytes, so a nested message is read in place by
    // narrowing offset and end. offset stays at or below end, which the subtraction in take relies
    // on.
    std::size_t offset;
    std::size_t end;

    bool atEnd() const noexcept { return offset >= end; }

    // Seven bits per byte, lowest group first, with the high bit marking that more follow: AC 02
    // gives 0x2C + (2 << 7) = 300.
    std::uint64_t readVarint() {
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            if (offset >= end) throw ParseError(ParseError::Kind::unexpectedEnd);
            const std::uint8_t byte = bytes[offset++];
            // Nine bytes fill bits 0 to 62, so the tenth has room for bit 63 alone and may not
            // announce another byte.
            if (i == 9) {
                if (byte & 0x80) throw ParseError(ParseError::Kind::invalidData);
                return value | (std::uint64_t(byte & 1) << 63);
            }
            value |= std::uint64_t(byte & 0x7f) << (7 * i);
            if (!(byte & 0x80)) return value;
        }
        return value;
    }

    // Moves past n bytes, which must lie before the end.
    std::size_t take(std::uint64_t n) {
        // Comparing with the remaining room, rather than adding n to offset, keeps a huge length
        // from wrapping around and passing the check.
        if (n > end - offset) throw ParseError(ParseError::Kind::unexpectedEnd);
        const std::size_t start = offset;
        offset += static_cast<std::size_t>(n);
        return start;
    }

    // Skips a field of the wire type; unknown types are invalid data.
    void skip(unsigned wireType) {
        switch (wireType) {
            case 0: readVarint(); return;
            case 1: take(8); return;
            case 2: take(readVarint()); return;
            case 5: take(4); return;
            default: throw ParseError(ParseError::Kind::invalidData);
        }
    }
};

// Reads one piece message between start and end. A field that occurs twice keeps its last value;
// an absent text stays empty and an absent score stays 0.
Piece parsePiece(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end, const Limits& limits) {
    WireReader reader{bytes, start, end};
    Piece piece;
    while (!reader.atEnd()) {
        const std::uint64_t tag = reader.readVarint();
        const unsigned wireType = tag & 7;
        const std::uint64_t field = tag >> 3;
        if (field == 1 && wireType == 2) {
            const std::uint64_t length = reader.readVarint();
            // Taken before the limit is checked, so a length that runs past the message reports
            // unexpectedEnd even when it is also too long. The text is copied after both checks.
            const std::size_t at = reader.take(length);
            if (length > limits.maxPieceBytes) throw ParseError(ParseError::Kind::limitExceeded);
            std::string text(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(length));
            if (!base::text::isValidUtf8(text)) throw ParseError(ParseError::Kind::invalidUtf8);
            piece.piece = std::move(text);
        } else if (field == 2 && wireType == 5) {
            const std::size_t at = reader.take(4);
            // Assembled low byte first, whatever the byte order of the host: 00 00 80 BF becomes
            // 0xBF800000, which is -1.0.
            std::uint32_t bits = std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
                                 std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
            piece.score = std::bit_cast<float>(bits);
        } else {
            reader.skip(wireType);
        }
    }
    return piece;
}

}  // namespace

ParseError::ParseError(Kind kind)
    : base::Error("Ossavin.SentencePieceProto.ParseError", parseErrorLabel(kind), static_cast<int>(kind),
                  parseErrorText(kind)),
      kind_(kind) {}

std::vector<Piece> parse(std::span<const std::uint8_t> data, const Limits& limits) {
    std::vector<Piece> pieces;
    WireReader reader{data, 0, data.size()};
    while (!reader.atEnd()) {
        const std::uint64_t tag = reader.readVarint();
        const unsigned wireType = tag & 7;
        if ((tag >> 3) == 1 && wireType == 2) {
            const std::uint64_t length = reader.readVarint();
            const std::size_t start = reader.take(length);
            // Checked before the piece is parsed and stored, so the vector cannot grow past
            // maxPieces; exactly maxPieces pieces are accepted.
            if (pieces.size() >= limits.maxPieces) throw ParseError(ParseError::Kind::limitExceeded);
            pieces.push_back(parsePiece(data, start, start + static_cast<std::size_t>(length), limits));
        } else {
            reader.skip(wireType);
        }
    }
    return pieces;
}

}  // namespace SentencePieceProto

namespace {

constexpr char32_t kMetaSymbol = U'\u2581';

// Must match the spelling in the model exactly, with two uppercase hex digits: 10 gives "<0x0A>",
// six characters and a terminator in the eight-byte buffer.
std::string bytePieceText(unsigned byte) {
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", byte);
    return text;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData,
                                               const SentencePieceProto::Limits& limits)
    : pieces_(SentencePieceProto::parse(modelData, limits)) {
    // Starting at 0 keeps positive scores from raising the result: scores of -3.5 and 2 give -3.5,
    // hence an unknown score of -13.5.
    float smallest = 0;
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const auto& piece = pieces_[id];
        // When two pieces share a text, the later id wins, while pieces_ keeps both so that ids
        // still equal positions.
        pieceToId_.insert_or_assign(piece.piece, static_cast<int>(id));
        // Counted in scalars, not bytes, because viterbiDecode uses it to bound a length in
        // scalars.
        maxPieceLength_ = std::max(maxPieceLength_, base::text::scalars(piece.piece).size());
        smallest = std::min(smallest, piece.score);
    }
    // Needs pieceToId_ complete. Bytes without a piece get no entry, which appendByteFallbackIds
    // takes as unspellable.
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto it = pieceToId_.find(bytePieceText(byte));
        if (it != pieceToId_.end()) byteToId_[static_cast<std::uint8_t>(byte)] = it->second;
    }
    unknownScore_ = smallest - 10;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    // The symbol in front lets the first word match the same pieces as a word after a space: "a b"
    // becomes "▁a▁b".
    std::u32string prepared(1, kMetaSymbol);
    for (char32_t scalar : base::text::scalars(text)) prepared.push_back(scalar == U' ' ? kMetaSymbol : scalar);
    return viterbiDecode(prepared);
}

// best[i] is the highest score found for the first i scalars, and back[i] the last step that led
// there. Steps only go forward, so best[i] is settled when the loop reaches i. With "▁" at -2, "a"
// at -3 and "▁a" at -4, the text "▁a" gets -4 from the whole piece, and the split's -5 does not
// replace it.
std::vector<int> SentencePieceTokenizer::viterbiDecode(std::u32string_view text) const {
    const std::size_t n = text.size();
    if (n == 0) return {};
    // The prepared text in UTF-8 with the byte offset of every scalar, so a
    // candidate piece is a view into it.
    std::string utf8;
    // One entry more than there are scalars: the last is the total size, so a piece ending at the
    // end of the text needs no special case. "▁a" gives 0, 3, 4.
    std::vector<std::size_t> offsets;
    offsets.reserve(n + 1);
    for (char32_t scalar : text) {
        offsets.push_back(utf8.size());
        base::text::appendScalar(utf8, scalar);
    }
    offsets.push_back(utf8.size());

    struct Back {
        // -1 marks a step over one scalar that has no piece.
        int piece = -1;
        std::size_t start = 0;
    };
    std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
    std::vector<Back> back(n + 1);
    best[0] = 0;
    const std::string_view all(utf8);
    for (std::size_t i = 0; i < n; ++i) {
        // A long text takes a while; its task may be stopped meanwhile.
        base::checkCancellationEvery(i);
        bool singleScalarPiece = false;
        const std::size_t longest = std::min(maxPieceLength_, n - i);
        for (std::size_t len = 1; len <= longest; ++len) {
            const auto it = pieceToId_.find(all.substr(offsets[i], offsets[i + len] - offsets[i]));
            if (it == pieceToId_.end()) continue;
            const int id = it->second;
            if (len == 1) singleScalarPiece = true;
            const float candidate = pieces_[static_cast<std::size_t>(id)].score + best[i];
            // Strict, so on a tie the earlier start stays, which means the longer last piece.
            if (best[i + len] < candidate) {
                best[i + len] = candidate;
                back[i + len] = {id, i};
            }
        }
        // Offers a step to i + 1 where no piece covers the single scalar, so the search can get
        // past it. Longer pieces that cover it still compete on score.
        if (!singleScalarPiece) {
            const float candidate = best[i] + unknownScore_;
            if (best[i + 1] < candidate) {
                best[i + 1] = candidate;
                back[i + 1] = {-1, i};
            }
        }
    }
    // Walk back from the end, collecting runs in reverse, then restore text order.
    std::vector<std::vector<int>> runs;
    // Ends because each step starts before the position it leads to.
    for (std::size_t pos = n; pos > 0;) {
        base::checkCancellationEvery(runs.size());
        const Back& step = back[pos];
        std::vector<int> run;
        if (step.piece < 0)
            appendByteFallbackIds(text[step.start], run);
        else
            run.push_back(step.piece);
        runs.push_back(std::move(run));
        pos = step.start;
    }
    std::vector<int> ids;
    // Reversing whole runs, not single ids, keeps the byte pieces of one scalar in byte order: "é"
    // stays <0xC3>, <0xA9>.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) ids.insert(ids.end(), it->begin(), it->end());
    return ids;
}

void SentencePieceTokenizer::appendByteFallbackIds(char32_t scalar, std::vector<int>& out) const {
    std::string bytes;
    base::text::appendScalar(bytes, scalar);
    // Gathered apart from out, so a scalar whose second byte lacks a piece leaves no half spelling
    // behind.
    std::vector<int> ids;
    for (unsigned char byte : bytes) {
        auto it = byteToId_.find(byte);
        if (it == byteToId_.end()) return;  // the scalar cannot be spelled: it is dropped
        ids.push_back(it->second);
    }
    out.insert(out.end(), ids.begin(), ids.end());
}

}  // namespace ossavin
