// SPDX-License-Identifier: Apache-2.0

// integrity.conf text: parseSettings must take any bytes, and every value it
// finds must be the one a plain search for `key="..."` finds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace {

using integrity::Settings;

[[noreturn]] void fail(const char* what, std::string_view key, std::string_view got,
                       std::string_view want) {
  std::fprintf(stderr, "%s for %.*s: got \"%.*s\", want \"%.*s\"\n", what,
               static_cast<int>(key.size()), key.data(), static_cast<int>(got.size()), got.data(),
               static_cast<int>(want.size()), want.data());
  std::abort();
}

// The first `key="` whose line goes on to hold another double quote; the
// value runs to the last double quote of that line.
std::optional<std::string> plainSetting(std::string_view text, std::string_view key) {
  const std::string opening = std::string(key) + "=\"";
  for (std::size_t at = text.find(opening); at != std::string_view::npos;
       at = text.find(opening, at + 1)) {
    const std::size_t start = at + opening.size();
    const std::string_view line = text.substr(start, text.find('\n', start) - start);
    const std::size_t close = line.rfind('"');
    if (close != std::string_view::npos) return std::string(line.substr(0, close));
  }
  return std::nullopt;
}

// Thirty-eight digits fit in 128 bits, so short values need no care about
// overflow while they are read.
std::optional<std::int64_t> plainCount(std::string_view value) {
  const bool negative = value.starts_with('-');
  if (negative || value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
  }
  if (value.size() > 38) return std::nullopt;  // too long to check this way
  __int128 n = 0;
  for (char c : value) n = n * 10 + (c - '0');
  if (negative) n = -n;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  return n > kMax ? kMax : n < kMin ? kMin : static_cast<std::int64_t>(n);
}

void expectSetting(std::string_view text, std::string_view key, const std::string& got,
                   std::string_view fallback) {
  const std::optional<std::string> want = plainSetting(text, key);
  const std::optional<std::string> found = integrity::findSetting(text, key);
  if (found != want) fail("findSetting", key, found.value_or("<none>"), want.value_or("<none>"));
  if (found && found->find('\n') != std::string::npos) fail("line feed in value", key, *found, "");
  if (got != want.value_or(std::string(fallback))) {
    fail("parseSettings", key, got, want.value_or(std::string(fallback)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string missing = "stale";
  const Settings s = integrity::parseSettings(text, &missing);

  const Settings defaults;
  expectSetting(text, "reportName", s.reportName, "");
  expectSetting(text, "host", s.host, "");
  expectSetting(text, "path", s.path, "");
  expectSetting(text, "databaseHost", s.db.databaseHost, defaults.db.databaseHost);
  expectSetting(text, "database", s.db.database, defaults.db.database);
  expectSetting(text, "reportCollection", s.db.reportCollection, defaults.db.reportCollection);
  expectSetting(text, "fileHashCollection", s.db.fileHashCollection,
                defaults.db.fileHashCollection);

  std::string wantMissing;
  for (std::string_view key : {"reportName", "host", "path", "paraCount"}) {
    if (!plainSetting(text, key)) {
      wantMissing = key;
      break;
    }
  }
  if (missing != wantMissing) fail("missing", "parseSettings", missing, wantMissing);

  const std::string count = plainSetting(text, "paraCount").value_or("");
  if (const std::optional<std::int64_t> want = plainCount(count); want && s.paraCount != *want) {
    fail("paraCount", count, std::to_string(s.paraCount), std::to_string(*want));
  }
  // Also the bare input as a count: most inputs are no valid count at all.
  if (const std::optional<std::int64_t> want = plainCount(text);
      want && integrity::parseCount(text) != *want) {
    fail("parseCount", text, std::to_string(integrity::parseCount(text)), std::to_string(*want));
  }
  return 0;
}
