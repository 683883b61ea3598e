#pragma once
// Settings of the token-and-duration (TDT) greedy decoder and the mapping of
// a duration class to a number of encoder frames.

#include <vector>

namespace ossavin {

struct TdtConfig {
    bool includeTokenDuration;      // carried along; the decoder does not read it
    int maxSymbolsPerStep;          // tokens per encoder frame; also the flush length
    std::vector<int> durationBins;  // duration class -> frames to advance
    int blankId;                    // blank token, also fed to the prediction network first
    int boundarySearchFrames;       // start positions tried by the seam substring search
    int maxTokensPerChunk;          // non-blank labels the main loop processes per window
    int consecutiveBlankLimit;      // blanks in a row that end the last-window flush

    // (true, 10, [0, 1, 2, 3, 4], 8192, 20, 150, 5).
    static const TdtConfig& defaultConfig();

    bool operator==(const TdtConfig&) const = default;
};

struct TdtDurationMapping {
    // The bin at `durationClass`. Throws ASRError::processingFailed
    // ("Duration bin index out of range: <class>") outside the bins.
    static int mapDurationBin(int durationClass, const std::vector<int>& durationBins);
};

}  // namespace ossavin
