#pragma once
// Loops built for AVX-512, AVX2 and the baseline instruction set, one of them
// chosen for the CPU on the first call.
//
// The choice is made in ordinary code after the program has started, not by
// an ifunc resolver (what target_clones generates): the dynamic loader runs
// resolvers while it relocates, before a sanitizer's runtime is set up, and
// an instrumented resolver crashes there (every ThreadSanitizer binary that
// linked the runtime died before main).

namespace mlrt::cpu {

enum class Level { baseline, avx2, avx512 };

// The widest of the levels this CPU runs; computed once.
inline Level level() noexcept {
    static const Level found = __builtin_cpu_supports("avx512f") ? Level::avx512
                               : __builtin_cpu_supports("avx2")  ? Level::avx2
                                                                 : Level::baseline;
    return found;
}

}  // namespace mlrt::cpu

// Defines `ret name params noexcept` from an always-inline `name##Body` with
// the same parameters: the body is compiled once per level and the function
// calls the build for this CPU. `args` lists the parameter names.
#define MLRT_CPU_DISPATCH(ret, name, params, args)                                                      \
    namespace {                                                                                         \
    __attribute__((target("avx512f"))) ret name##Avx512 params noexcept { return name##Body args; }     \
    __attribute__((target("avx2"))) ret name##Avx2 params noexcept { return name##Body args; }          \
    ret name##Baseline params noexcept { return name##Body args; }                                      \
    }                                                                                                   \
    ret name params noexcept {                                                                          \
        using Build = ret(*) params noexcept;                                                           \
        static const Build build = ::mlrt::cpu::level() == ::mlrt::cpu::Level::avx512 ? name##Avx512    \
                                   : ::mlrt::cpu::level() == ::mlrt::cpu::Level::avx2 ? name##Avx2      \
                                                                                      : name##Baseline; \
        return build args;                                                                              \
    }

// The attribute for a body: inlined into each build so each is vectorised
// for its own instruction set.
#define MLRT_CPU_BODY [[gnu::always_inline]] static inline
