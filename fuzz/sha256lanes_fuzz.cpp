// SPDX-License-Identifier: Apache-2.0

// Every SHA-256 engine against OpenSSL, driven as lanefuzz.hpp describes.
#include <cstddef>
#include <cstdint>

#include "lanefuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return integrity::testing::fuzzLanes<integrity::testing::Sha256LaneHash>(data, size);
}
