#pragma once
// A 16 x 16 matrix of 32-bit values transposed in AVX-512 registers, shared
// by the layouts that turn rows into columns (product panels, transposes).

#include <immintrin.h>

namespace mlrt {

// r[i] holds row i on entry and column i on return.
__attribute__((target("avx512f"))) inline void transpose16x16Epi32(__m512i (&r)[16]) {
    // The masked forms, whose other lanes are zero, not undefined.
    __m512i t[16], u[16];
    // Pairs of rows interleaved, then pairs of pairs: u[4g + c] holds, in its
    // 128-bit lane l, column 4l + c of rows 4g to 4g + 3.
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_maskz_unpacklo_epi32(0xffff, r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_maskz_unpackhi_epi32(0xffff, r[2 * i], r[2 * i + 1]);
    }
    for (int g = 0; g < 4; ++g) {
        u[4 * g] = _mm512_maskz_unpacklo_epi64(0xff, t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm512_maskz_unpackhi_epi64(0xff, t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm512_maskz_unpacklo_epi64(0xff, t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm512_maskz_unpackhi_epi64(0xff, t[4 * g + 1], t[4 * g + 3]);
    }
    // The 128-bit lanes of the four row groups brought together per column.
    for (int c = 0; c < 4; ++c) {
        const __m512i low01 = _mm512_maskz_shuffle_i32x4(0xffff, u[c], u[4 + c], 0x44);
        const __m512i high01 = _mm512_maskz_shuffle_i32x4(0xffff, u[c], u[4 + c], 0xEE);
        const __m512i low23 = _mm512_maskz_shuffle_i32x4(0xffff, u[8 + c], u[12 + c], 0x44);
        const __m512i high23 = _mm512_maskz_shuffle_i32x4(0xffff, u[8 + c], u[12 + c], 0xEE);
        r[c] = _mm512_maskz_shuffle_i32x4(0xffff, low01, low23, 0x88);
        r[4 + c] = _mm512_maskz_shuffle_i32x4(0xffff, low01, low23, 0xDD);
        r[8 + c] = _mm512_maskz_shuffle_i32x4(0xffff, high01, high23, 0x88);
        r[12 + c] = _mm512_maskz_shuffle_i32x4(0xffff, high01, high23, 0xDD);
    }
}

}  // namespace mlrt
