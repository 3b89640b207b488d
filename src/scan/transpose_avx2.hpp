// SPDX-License-Identifier: Apache-2.0

// The 8x8 transpose of 32-bit words that turns each lane's message block
// into one register per message word, shared by the AVX2 block functions of
// md5lanes and sha256lanes. Include it only from files built with -mavx2.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace integrity {

// rows[lane] holds eight message words of one lane; afterwards rows[word]
// holds that word of every lane.
inline __attribute__((always_inline)) void transposeAvx2(__m256i* rows) {
  __m256i pairs[8];
  for (int i = 0; i < 8; i += 2) {
    pairs[i] = _mm256_unpacklo_epi32(rows[i], rows[i + 1]);
    pairs[i + 1] = _mm256_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  // quads[4 * half + k]: word k (of each 128-bit half) of lanes 4*half..4*half+3.
  __m256i quads[8];
  for (std::size_t half = 0; half < 2; ++half) {
    const __m256i* p = pairs + 4 * half;
    quads[4 * half + 0] = _mm256_unpacklo_epi64(p[0], p[2]);
    quads[4 * half + 1] = _mm256_unpackhi_epi64(p[0], p[2]);
    quads[4 * half + 2] = _mm256_unpacklo_epi64(p[1], p[3]);
    quads[4 * half + 3] = _mm256_unpackhi_epi64(p[1], p[3]);
  }
  for (int k = 0; k < 4; ++k) {
    rows[k] = _mm256_permute2x128_si256(quads[k], quads[4 + k], 0x20);
    rows[k + 4] = _mm256_permute2x128_si256(quads[k], quads[4 + k], 0x31);
  }
}

}  // namespace integrity
