// SPDX-License-Identifier: Apache-2.0

// One SHA-256 block of one stream through the SHA extensions, for what the
// lanes hash one stream at a time: a block that straddles two feeds and the
// final padding. This file is compiled with -msha -msse4.1: only
// sha256BlockShaNi may be called from outside, and only after the processor
// was checked.
#include <immintrin.h>

#include "scan/sha256lanes.hpp"

namespace integrity {

void sha256BlockShaNi(std::uint32_t* words, const unsigned char* block) {
  // The message words are big-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions keep the variables as ABEF and CDGH.
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
  const __m128i abefStart = abef;
  const __m128i cdghStart = cdgh;
  // m[i % 4] holds the message words of rounds 4i..4i+3; those of later
  // rounds are scheduled into the slot of words no longer needed.
  __m128i m[4];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; ++i) {
    if (i < 4) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)),
                              byteSwap);
    }
    __m128i x = _mm_add_epi32(
        m[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * i)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, x);
    if (i >= 3 && i <= 14) {
      const __m128i shifted = _mm_alignr_epi8(m[i % 4], m[(i + 3) % 4], 4);
      m[(i + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(i + 1) % 4], shifted), m[i % 4]);
    }
    x = _mm_shuffle_epi32(x, 0x0e);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, x);
    if (i >= 1 && i <= 12) m[(i + 3) % 4] = _mm_sha256msg1_epu32(m[(i + 3) % 4], m[i % 4]);
  }
  abef = _mm_add_epi32(abef, abefStart);
  cdgh = _mm_add_epi32(cdgh, cdghStart);
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace integrity
