// SPDX-License-Identifier: Apache-2.0

// Sixteen SHA-256 streams side by side in AVX-512 registers, one per 32-bit
// lane. This file is compiled with -mavx512f -mavx512bw -mavx512vl: only
// sha256BlocksAvx512 may be called from outside, and only after the processor
// was checked.
// GCC 12's AVX-512 intrinsics set off -Wmaybe-uninitialized in every caller
// (see md5lanes_avx512.cpp); the values are never read.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <utility>

#include "scan/sha256lanes.hpp"
#include "scan/transpose_avx512.hpp"

namespace integrity {
namespace {

constexpr std::size_t kLanes = 16;

// Truth tables for _mm512_ternarylogic_epi32(x, y, z, table): bit (x<<2 | y<<1 | z)
// of the table is the function's value for those input bits.
constexpr int kXor3 = 0x96;      // x ^ y ^ z
constexpr int kChoice = 0xca;    // x ? y : z
constexpr int kMajority = 0xe8;  // at least two of x, y, z

// Named constants for the immediates: unoptimised builds take them only from
// constant expressions the front end has folded.
template <int Table>
inline __attribute__((always_inline)) __m512i logic(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, Table);
}

template <int Shift>
inline __attribute__((always_inline)) __m512i rotateRight(__m512i x) {
  return _mm512_ror_epi32(x, Shift);
}

template <int Shift>
inline __attribute__((always_inline)) __m512i shiftRight(__m512i x) {
  return _mm512_srli_epi32(x, Shift);
}

inline __attribute__((always_inline)) __m512i add3(__m512i x, __m512i y, __m512i z) {
  return _mm512_add_epi32(x, _mm512_add_epi32(y, z));
}

// The message word of round Round (16 and later), written over the word of
// round Round - 16, which no later round reads.
template <int Round>
inline __attribute__((always_inline)) void scheduleWord(__m512i* w) {
  const __m512i w15 = w[(Round - 15) & 15];
  const __m512i w2 = w[(Round - 2) & 15];
  const __m512i s0 = logic<kXor3>(rotateRight<7>(w15), rotateRight<18>(w15), shiftRight<3>(w15));
  const __m512i s1 = logic<kXor3>(rotateRight<17>(w2), rotateRight<19>(w2), shiftRight<10>(w2));
  w[Round & 15] = _mm512_add_epi32(add3(w[Round & 15], w[(Round - 7) & 15], s0), s1);
}

// s holds the working variables a..h; rather than moving them, round Round
// reads variable k from s[(k - Round) mod 8], and writes only the new e (over
// d) and the new a (over h).
template <int Round>
inline __attribute__((always_inline)) void round(__m512i* s, __m512i* w) {
  if constexpr (Round >= 16) scheduleWord<Round>(w);
  __m512i& a = s[(8 - Round % 8) % 8];
  const __m512i b = s[(9 - Round % 8) % 8];
  const __m512i c = s[(10 - Round % 8) % 8];
  __m512i& d = s[(11 - Round % 8) % 8];
  const __m512i e = s[(12 - Round % 8) % 8];
  const __m512i f = s[(13 - Round % 8) % 8];
  const __m512i g = s[(14 - Round % 8) % 8];
  __m512i& h = s[(15 - Round % 8) % 8];
  const __m512i constant = _mm512_set1_epi32(static_cast<int>(kSha256RoundConstants[Round]));
  const __m512i sum1 = logic<kXor3>(rotateRight<6>(e), rotateRight<11>(e), rotateRight<25>(e));
  const __m512i choice = logic<kChoice>(e, f, g);
  const __m512i t1 =
      _mm512_add_epi32(add3(h, constant, w[Round & 15]), _mm512_add_epi32(sum1, choice));
  const __m512i sum0 = logic<kXor3>(rotateRight<2>(a), rotateRight<13>(a), rotateRight<22>(a));
  const __m512i majority = logic<kMajority>(a, b, c);
  d = _mm512_add_epi32(d, t1);
  h = add3(t1, sum0, majority);
}

template <std::size_t... Round>
inline __attribute__((always_inline)) void allRounds(__m512i* s, __m512i* w,
                                                     std::index_sequence<Round...>) {
  (round<static_cast<int>(Round)>(s, w), ...);
}

}  // namespace

void sha256BlocksAvx512(std::uint32_t* state, const unsigned char* const* data,
                        std::size_t nblocks) {
  // Each 32-bit word of the message is big-endian.
  const __m512i byteSwap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  __m512i s[8];
  for (std::size_t i = 0; i < 8; ++i) s[i] = _mm512_loadu_si512(state + i * kLanes);
  for (std::size_t block = 0; block < nblocks; ++block) {
    const std::size_t offset = block * kSha256BlockSize;
    __m512i w[16];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      w[lane] = _mm512_loadu_si512(data[lane] + offset);
    }
    transposeAvx512(w);
    for (__m512i& word : w) word = _mm512_shuffle_epi8(word, byteSwap);
    __m512i start[8];
    for (std::size_t i = 0; i < 8; ++i) start[i] = s[i];
    allRounds(s, w, std::make_index_sequence<64>{});
    // After 64 rounds, a multiple of 8, every variable is back in its place.
    for (std::size_t i = 0; i < 8; ++i) s[i] = _mm512_add_epi32(s[i], start[i]);
  }
  for (std::size_t i = 0; i < 8; ++i) _mm512_storeu_si512(state + i * kLanes, s[i]);
}

}  // namespace integrity

#ifndef __clang__
#pragma GCC diagnostic pop
#endif
