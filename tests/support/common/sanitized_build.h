#pragma once
// Whether this build is instrumented by AddressSanitizer or ThreadSanitizer
// (both compilers say so through these macros). Instrumented code runs
// several times slower, so waits on the machine stretch alike; the CTest
// limits of such a build stretch by the same factor (VantorilTargets.cmake).

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

inline constexpr int kSanitizedSlowdown = kSanitizedBuild ? 5 : 1;

}  // namespace test_support
