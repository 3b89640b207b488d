// SPDX-License-Identifier: Apache-2.0

// The 16x16 transpose of 32-bit words that turns each lane's message block
// into one register per message word, shared by the AVX-512 block functions of
// md5lanes and sha256lanes. Include it only from files built with -mavx512f.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace integrity {

// rows[lane] holds the sixteen message words of one lane; afterwards
// rows[word] holds that word of every lane.
inline __attribute__((always_inline)) void transposeAvx512(__m512i* rows) {
  __m512i pairs[16];
  for (int i = 0; i < 16; i += 2) {
    pairs[i] = _mm512_unpacklo_epi32(rows[i], rows[i + 1]);
    pairs[i + 1] = _mm512_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  // quads[4 * group + k]: word 4*j + k of lanes 4*group..4*group+3, in the
  // 128-bit part j.
  __m512i quads[16];
  for (std::size_t group = 0; group < 4; ++group) {
    const __m512i* p = pairs + 4 * group;
    quads[4 * group + 0] = _mm512_unpacklo_epi64(p[0], p[2]);
    quads[4 * group + 1] = _mm512_unpackhi_epi64(p[0], p[2]);
    quads[4 * group + 2] = _mm512_unpacklo_epi64(p[1], p[3]);
    quads[4 * group + 3] = _mm512_unpackhi_epi64(p[1], p[3]);
  }
  // What is left is a 4x4 transpose of 128-bit parts across quads k, 4+k,
  // 8+k and 12+k.
  for (int k = 0; k < 4; ++k) {
    const __m512i even01 = _mm512_shuffle_i32x4(quads[k], quads[4 + k], 0x88);
    const __m512i odd01 = _mm512_shuffle_i32x4(quads[k], quads[4 + k], 0xdd);
    const __m512i even23 = _mm512_shuffle_i32x4(quads[8 + k], quads[12 + k], 0x88);
    const __m512i odd23 = _mm512_shuffle_i32x4(quads[8 + k], quads[12 + k], 0xdd);
    rows[k] = _mm512_shuffle_i32x4(even01, even23, 0x88);
    rows[4 + k] = _mm512_shuffle_i32x4(odd01, odd23, 0x88);
    rows[8 + k] = _mm512_shuffle_i32x4(even01, even23, 0xdd);
    rows[12 + k] = _mm512_shuffle_i32x4(odd01, odd23, 0xdd);
  }
}

}  // namespace integrity
