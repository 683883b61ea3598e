/*
 * Settles once per process how wide an instruction set the kernels may use, from CPU probes and an
 * environment variable. level() caches that choice, and has() combines it with a probe for one
 * extension. Both compare Level values, so the enumerators must stay ordered from narrowest to
 * widest.
 */
#include "mlrt/array/cpu_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace mlrt::cpu {

namespace {

Level cpuLevel() noexcept {
    // Only avx512f is probed for the top level, so kernels using avx512bw or avx512vnni must also
    // ask has().
    return __builtin_cpu_supports("avx512f") ? Level::avx512
           : __builtin_cpu_supports("avx2")  ? Level::avx2
                                             : Level::baseline;
}

std::optional<Level> levelNamed(std::string_view name) noexcept {
    if (name == "baseline") return Level::baseline;
    if (name == "avx2") return Level::avx2;
    if (name == "avx512") return Level::avx512;
    return std::nullopt;
}

Level cappedLevel() noexcept {
    const Level found = cpuLevel();
    const char* value = std::getenv(kLevelVariable);
    if (!value) return found;
    const std::optional<Level> cap = levelNamed(value);
    if (!cap) {
        // Only the variable's name is printed: its value is anyone's text.
        std::fprintf(stderr, "mlrt: %s names no level (baseline, avx2 or avx512); ignored\n", kLevelVariable);
        return found;
    }
    // The variable can only lower the level: "avx512" on an AVX2 machine still gives avx2.
    return *cap < found ? *cap : found;
}

bool cpuHas(Feature feature) noexcept {
    switch (feature) {
        case Feature::avx2: return __builtin_cpu_supports("avx2");
        case Feature::fma: return __builtin_cpu_supports("fma");
        case Feature::f16c: return __builtin_cpu_supports("f16c");
        case Feature::avx512f: return __builtin_cpu_supports("avx512f");
        case Feature::avx512bw: return __builtin_cpu_supports("avx512bw");
        case Feature::avx512vnni: return __builtin_cpu_supports("avx512vnni");
    }
    return false;
}

Level levelOf(Feature feature) noexcept {
    switch (feature) {
        case Feature::avx2:
        case Feature::fma:
        case Feature::f16c: return Level::avx2;
        case Feature::avx512f:
        case Feature::avx512bw:
        case Feature::avx512vnni: return Level::avx512;
    }
    return Level::avx512;
}

}  // namespace

Level level() noexcept {
    // A local static is initialised once even when threads race here; later changes to the
    // variable have no effect.
    static const Level chosen = cappedLevel();
    return chosen;
}

bool has(Feature feature) noexcept { return levelOf(feature) <= level() && cpuHas(feature); }

}  // namespace mlrt::cpu
