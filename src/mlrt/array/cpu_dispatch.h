#pragma once
// Loops built for AVX-512, AVX2 and the baseline instruction set, one of them
// chosen for the CPU on the first call.
//
// The choice is made in ordinary code after the program has started, not by
// an ifunc resolver (what target_clones generates): the dynamic loader runs
// resolvers while it relocates, before a sanitizer's runtime is set up, and
// an instrumented resolver crashes there (every ThreadSanitizer binary that
// linked the runtime died before main).
//
// Every kernel asks level() or has() rather than the CPU itself, so the
// environment variable VANTORIL_MLRT_CPU_LEVEL ("baseline", "avx2" or
// "avx512"), read once, can hold a process below what its CPU runs: the
// tests then check the lower builds on a machine that would never pick
// them.

namespace mlrt::cpu {

enum class Level { baseline, avx2, avx512 };

// Instruction-set extensions the kernels use. Each belongs to a level: avx2,
// fma and f16c to avx2; avx512f, avx512bw and avx512vnni to avx512.
enum class Feature { avx2, fma, f16c, avx512f, avx512bw, avx512vnni };

inline constexpr const char* kLevelVariable = "VANTORIL_MLRT_CPU_LEVEL";

// The widest of the levels this CPU runs, lowered to the variable's level
// when it names one; computed once. A value that names no level is
// reported on standard error once and ignored.
Level level() noexcept;

// Whether the CPU has the extension and its level is within level().
bool has(Feature feature) noexcept;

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
