// SPDX-License-Identifier: Apache-2.0

// Eight SHA-256 streams side by side in AVX2 registers, one per 32-bit lane.
// This file is compiled with -mavx2: only sha256BlocksAvx2 may be called from
// outside, and only after the processor was checked.
#include <immintrin.h>

#include <utility>

#include "scan/sha256lanes.hpp"
#include "scan/transpose_avx2.hpp"

namespace integrity {
namespace {

constexpr std::size_t kLanes = 8;

template <int Shift>
inline __attribute__((always_inline)) __m256i rotateRight(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, Shift), _mm256_slli_epi32(x, 32 - Shift));
}

inline __attribute__((always_inline)) __m256i xor3(__m256i x, __m256i y, __m256i z) {
  return _mm256_xor_si256(x, _mm256_xor_si256(y, z));
}

inline __attribute__((always_inline)) __m256i add3(__m256i x, __m256i y, __m256i z) {
  return _mm256_add_epi32(x, _mm256_add_epi32(y, z));
}

// The message word of round Round (16 and later), written over the word of
// round Round - 16, which no later round reads.
template <int Round>
inline __attribute__((always_inline)) void scheduleWord(__m256i* w) {
  const __m256i w15 = w[(Round - 15) & 15];
  const __m256i w2 = w[(Round - 2) & 15];
  const __m256i s0 = xor3(rotateRight<7>(w15), rotateRight<18>(w15), _mm256_srli_epi32(w15, 3));
  const __m256i s1 = xor3(rotateRight<17>(w2), rotateRight<19>(w2), _mm256_srli_epi32(w2, 10));
  w[Round & 15] = _mm256_add_epi32(add3(w[Round & 15], w[(Round - 7) & 15], s0), s1);
}

// s holds the working variables a..h; rather than moving them, round Round
// reads variable k from s[(k - Round) mod 8], and writes only the new e (over
// d) and the new a (over h).
template <int Round>
inline __attribute__((always_inline)) void round(__m256i* s, __m256i* w) {
  if constexpr (Round >= 16) scheduleWord<Round>(w);
  __m256i& a = s[(8 - Round % 8) % 8];
  const __m256i b = s[(9 - Round % 8) % 8];
  const __m256i c = s[(10 - Round % 8) % 8];
  __m256i& d = s[(11 - Round % 8) % 8];
  const __m256i e = s[(12 - Round % 8) % 8];
  const __m256i f = s[(13 - Round % 8) % 8];
  const __m256i g = s[(14 - Round % 8) % 8];
  __m256i& h = s[(15 - Round % 8) % 8];
  const __m256i constant = _mm256_set1_epi32(static_cast<int>(kSha256RoundConstants[Round]));
  const __m256i sum1 = xor3(rotateRight<6>(e), rotateRight<11>(e), rotateRight<25>(e));
  const __m256i choice = _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
  const __m256i t1 =
      _mm256_add_epi32(add3(h, constant, w[Round & 15]), _mm256_add_epi32(sum1, choice));
  const __m256i sum0 = xor3(rotateRight<2>(a), rotateRight<13>(a), rotateRight<22>(a));
  const __m256i majority =
      _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  d = _mm256_add_epi32(d, t1);
  h = add3(t1, sum0, majority);
}

template <std::size_t... Round>
inline __attribute__((always_inline)) void allRounds(__m256i* s, __m256i* w,
                                                     std::index_sequence<Round...>) {
  (round<static_cast<int>(Round)>(s, w), ...);
}

}  // namespace

void sha256BlocksAvx2(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks) {
  // Each 32-bit word of the message is big-endian.
  const __m256i byteSwap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                            2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  auto* words = reinterpret_cast<__m256i*>(state);
  __m256i s[8];
  for (std::size_t i = 0; i < 8; ++i) s[i] = _mm256_loadu_si256(words + i);
  for (std::size_t block = 0; block < nblocks; ++block) {
    const std::size_t offset = block * kSha256BlockSize;
    __m256i w[16];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const auto* source = reinterpret_cast<const __m256i*>(data[lane] + offset);
      w[lane] = _mm256_loadu_si256(source);
      w[lane + 8] = _mm256_loadu_si256(source + 1);
    }
    transposeAvx2(w);
    transposeAvx2(w + 8);
    for (__m256i& word : w) word = _mm256_shuffle_epi8(word, byteSwap);
    __m256i start[8];
    for (std::size_t i = 0; i < 8; ++i) start[i] = s[i];
    allRounds(s, w, std::make_index_sequence<64>{});
    // After 64 rounds, a multiple of 8, every variable is back in its place.
    for (std::size_t i = 0; i < 8; ++i) s[i] = _mm256_add_epi32(s[i], start[i]);
  }
  for (std::size_t i = 0; i < 8; ++i) _mm256_storeu_si256(words + i, s[i]);
}

}  // namespace integrity
