// SPDX-License-Identifier: Apache-2.0

// Eight MD5 streams side by side in AVX2 registers, one per 32-bit lane.
// This file is compiled with -mavx2: only md5BlocksAvx2 may be called from
// outside, and only after the processor was checked.
#include <immintrin.h>

#include <utility>

#include "scan/md5lanes.hpp"
#include "scan/transpose_avx2.hpp"

namespace integrity {
namespace {

constexpr std::size_t kLanes = 8;

template <int Shift>
inline __attribute__((always_inline)) __m256i rotateLeft(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, Shift), _mm256_srli_epi32(x, 32 - Shift));
}

// In round Round, b is the value computed one round earlier and the only input
// on the critical path; everything that depends on a, c, d, the message and the
// constant alone is worked out beside it.
template <int Round>
inline __attribute__((always_inline)) void step(__m256i& a, __m256i b, __m256i c, __m256i d,
                                                const __m256i* m) {
  const __m256i constant = _mm256_set1_epi32(static_cast<int>(kMd5RoundConstants[Round]));
  __m256i sum = _mm256_add_epi32(a, _mm256_add_epi32(m[kMd5MessageIndex[Round]], constant));
  if constexpr (Round < 16) {
    sum = _mm256_add_epi32(sum, _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))));
  } else if constexpr (Round < 32) {
    // (b & d) and (c & ~d) share no bits, so adding them one by one is the or.
    sum = _mm256_add_epi32(sum, _mm256_andnot_si256(d, c));
    sum = _mm256_add_epi32(sum, _mm256_and_si256(b, d));
  } else if constexpr (Round < 48) {
    sum = _mm256_add_epi32(sum, _mm256_xor_si256(b, _mm256_xor_si256(c, d)));
  } else {
    const __m256i notD = _mm256_xor_si256(d, _mm256_set1_epi32(-1));
    sum = _mm256_add_epi32(sum, _mm256_xor_si256(c, _mm256_or_si256(b, notD)));
  }
  a = _mm256_add_epi32(b, rotateLeft<kMd5Shifts[Round]>(sum));
}

template <int Round>
inline __attribute__((always_inline)) void fourSteps(__m256i& a, __m256i& b, __m256i& c, __m256i& d,
                                                     const __m256i* m) {
  step<Round>(a, b, c, d, m);
  step<Round + 1>(d, a, b, c, m);
  step<Round + 2>(c, d, a, b, m);
  step<Round + 3>(b, c, d, a, m);
}

template <std::size_t... Group>
inline __attribute__((always_inline)) void allSteps(__m256i& a, __m256i& b, __m256i& c, __m256i& d,
                                                    const __m256i* m,
                                                    std::index_sequence<Group...>) {
  (fourSteps<static_cast<int>(Group) * 4>(a, b, c, d, m), ...);
}

}  // namespace

void md5BlocksAvx2(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks) {
  auto* words = reinterpret_cast<__m256i*>(state);
  __m256i a = _mm256_loadu_si256(words + 0);
  __m256i b = _mm256_loadu_si256(words + 1);
  __m256i c = _mm256_loadu_si256(words + 2);
  __m256i d = _mm256_loadu_si256(words + 3);
  for (std::size_t block = 0; block < nblocks; ++block) {
    const std::size_t offset = block * kMd5BlockSize;
    __m256i m[16];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const auto* source = reinterpret_cast<const __m256i*>(data[lane] + offset);
      m[lane] = _mm256_loadu_si256(source);
      m[lane + 8] = _mm256_loadu_si256(source + 1);
    }
    transposeAvx2(m);
    transposeAvx2(m + 8);
    const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
    allSteps(a, b, c, d, m, std::make_index_sequence<16>{});
    a = _mm256_add_epi32(a, a0);
    b = _mm256_add_epi32(b, b0);
    c = _mm256_add_epi32(c, c0);
    d = _mm256_add_epi32(d, d0);
  }
  _mm256_storeu_si256(words + 0, a);
  _mm256_storeu_si256(words + 1, b);
  _mm256_storeu_si256(words + 2, c);
  _mm256_storeu_si256(words + 3, d);
}

}  // namespace integrity
