#pragma once
// What the Mandarin front end's asset readers share besides the generic
// reading helpers (tts/shared/asset_reading): their one error type and
// their limits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "ossavin/tts/shared/asset_reading.h"

namespace ossavin {

// The error of one Mandarin asset reader. Its domain names the reader
// ("Ossavin.MandarinPinyinDict"), its case label the case ("truncated"),
// and its text is the reader's own ("Mandarin G2P dict singles is
// truncated").
class MandarinAssetError : public base::Error {
public:
    MandarinAssetError(const std::string& type, const std::string& caseLabel, const std::string& message);
};

// Size and count limits of the downloaded Mandarin tables; a file or table
// over a limit is refused with a clear error instead of being read.
struct MandarinAssetLimits {
    std::uintmax_t maximumFileBytes = std::uintmax_t{64} << 20;
    std::size_t maximumRecords = 2'000'000;
    std::size_t maximumLines = 2'000'000;
};

}  // namespace ossavin
