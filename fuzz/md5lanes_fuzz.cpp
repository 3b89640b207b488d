// SPDX-License-Identifier: Apache-2.0

// Every MD5 engine against OpenSSL, driven as lanefuzz.hpp describes.
#include <cstddef>
#include <cstdint>

#include "lanefuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return integrity::testing::fuzzLanes<integrity::testing::Md5LaneHash>(data, size);
}
