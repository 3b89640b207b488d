// SPDX-License-Identifier: Apache-2.0

// Attribute records as the server might hand them back: any bytes must be
// refused or read into attributes that write back to a record reading the
// same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "store/attributecodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  const std::optional<integrity::EntryAttributes> read = integrity::decodeAttributes(record);
  if (!read) return 0;
  const std::optional<integrity::EntryAttributes> again =
      integrity::decodeAttributes(integrity::encodeAttributes(*read));
  if (!again || !(*again == *read)) {
    std::fprintf(stderr, "a record read back differs from the one written\n");
    std::abort();
  }
  return 0;
}
