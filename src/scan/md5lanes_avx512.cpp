// SPDX-License-Identifier: Apache-2.0

// Sixteen MD5 streams side by side in AVX-512 registers, one per 32-bit lane.
// This file is compiled with -mavx512f -mavx512bw -mavx512vl: only
// md5BlocksAvx512 may be called from outside, and only after the processor
// was checked.
// GCC 12's AVX-512 intrinsics start from _mm512_undefined_epi32(), which
// initialises a variable with itself and so sets off -Wmaybe-uninitialized in
// every caller; the values are never read.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <utility>

#include "scan/md5lanes.hpp"
#include "scan/transpose_avx512.hpp"

namespace integrity {
namespace {

constexpr std::size_t kLanes = 16;

// Truth tables for _mm512_ternarylogic_epi32(b, c, d, table): bit (b<<2 | c<<1 | d)
// of the table is the function's value for those input bits.
constexpr int kF = 0xca;  // b ? c : d
constexpr int kG = 0xe4;  // d ? b : c
constexpr int kH = 0x96;  // b ^ c ^ d
constexpr int kI = 0x39;  // c ^ (b | ~d)

constexpr int functionFor(int round) {
  return round < 16 ? kF : round < 32 ? kG : round < 48 ? kH : kI;
}

// b, computed one round earlier, is the only input on the critical path;
// a + message + constant is worked out beside it.
template <int Round>
inline __attribute__((always_inline)) void step(__m512i& a, __m512i b, __m512i c, __m512i d,
                                                const __m512i* m) {
  const __m512i constant = _mm512_set1_epi32(static_cast<int>(kMd5RoundConstants[Round]));
  __m512i sum = _mm512_add_epi32(a, _mm512_add_epi32(m[kMd5MessageIndex[Round]], constant));
  // Named constants: unoptimised builds take the intrinsics' immediates only
  // from constant expressions the front end has folded.
  constexpr int kFunction = functionFor(Round);
  constexpr int kShift = kMd5Shifts[Round];
  sum = _mm512_add_epi32(sum, _mm512_ternarylogic_epi32(b, c, d, kFunction));
  a = _mm512_add_epi32(b, _mm512_rol_epi32(sum, kShift));
}

template <int Round>
inline __attribute__((always_inline)) void fourSteps(__m512i& a, __m512i& b, __m512i& c, __m512i& d,
                                                     const __m512i* m) {
  step<Round>(a, b, c, d, m);
  step<Round + 1>(d, a, b, c, m);
  step<Round + 2>(c, d, a, b, m);
  step<Round + 3>(b, c, d, a, m);
}

template <std::size_t... Group>
inline __attribute__((always_inline)) void allSteps(__m512i& a, __m512i& b, __m512i& c, __m512i& d,
                                                    const __m512i* m,
                                                    std::index_sequence<Group...>) {
  (fourSteps<static_cast<int>(Group) * 4>(a, b, c, d, m), ...);
}

}  // namespace

void md5BlocksAvx512(std::uint32_t* state, const unsigned char* const* data, std::size_t nblocks) {
  __m512i a = _mm512_loadu_si512(state + 0 * kLanes);
  __m512i b = _mm512_loadu_si512(state + 1 * kLanes);
  __m512i c = _mm512_loadu_si512(state + 2 * kLanes);
  __m512i d = _mm512_loadu_si512(state + 3 * kLanes);
  for (std::size_t block = 0; block < nblocks; ++block) {
    const std::size_t offset = block * kMd5BlockSize;
    __m512i m[16];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      m[lane] = _mm512_loadu_si512(data[lane] + offset);
    }
    transposeAvx512(m);
    const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
    allSteps(a, b, c, d, m, std::make_index_sequence<16>{});
    a = _mm512_add_epi32(a, a0);
    b = _mm512_add_epi32(b, b0);
    c = _mm512_add_epi32(c, c0);
    d = _mm512_add_epi32(d, d0);
  }
  _mm512_storeu_si512(state + 0 * kLanes, a);
  _mm512_storeu_si512(state + 1 * kLanes, b);
  _mm512_storeu_si512(state + 2 * kLanes, c);
  _mm512_storeu_si512(state + 3 * kLanes, d);
}

}  // namespace integrity

#ifndef __clang__
#pragma GCC diagnostic pop
#endif
