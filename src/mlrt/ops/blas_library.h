#pragma once
// The one way into OpenBLAS for the whole program: include this instead of
// <cblas.h>. OpenBLAS is one library per process with its own thread pool of
// every core; the runtime splits products over its own pool, so OpenBLAS must
// run single-threaded, and that has to hold before the first call anywhere,
// not from the runtime's first product on. Every file that calls OpenBLAS
// includes this header, so the setting is made while the program starts,
// before any of those files' code can run.

#include <cblas.h>

namespace mlrt::detail {

inline const bool kSingleThreadedBlas = [] {
    openblas_set_num_threads(1);
    return true;
}();

}  // namespace mlrt::detail
