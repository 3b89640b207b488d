// SPDX-License-Identifier: Apache-2.0

#include "config/config.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>

#include "console.hpp"
#include "unique_fd.hpp"

namespace integrity {
namespace {

// Reads integrity.conf whole into memory and picks settings out of it with one compiled pattern
// per key, with no line-by-line parser. readConfig passes the bytes from readConfigText to
// parseSettings, which looks up each key through findSetting and fills Settings.
// findCommentedSettings searches the same text with the same patterns, so its verdicts agree with
// what the lookup takes. The order of these keys matters: an index here also selects the compiled
// pattern and the seen flag, and sets the order of findings on one line.
constexpr std::array<std::string_view, 8> kKeys = {"reportName",
                                                   "host",
                                                   "path",
                                                   "paraCount",
                                                   "databaseHost",
                                                   "database",
                                                   "reportCollection",
                                                   "fileHashCollection"};

// The file is bytes, not UTF-8: in Latin-1 mode "." matches any byte but a
// line feed, so values that are not valid UTF-8 still match.
const RE2& settingPattern(std::string_view key) {
  // Compiled once, on the first call; later calls share the patterns, and the returned reference
  // stays valid.
  static const auto patterns = [] {
    std::array<std::unique_ptr<RE2>, kKeys.size()> compiled;
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      std::string pattern = "(";
      // Group 1 is the key, captured for its position; group 2 is the value. The greedy match
      // makes host="a" "b" yield a" "b.
      pattern.append(kKeys[i]).append(")=\"(.*)\"");
      compiled[i] = std::make_unique<RE2>(pattern, options);
    }
    return compiled;
  }();
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return *patterns[i];
  }
  std::abort();  // only the eight keys above are ever asked for
}

}  // namespace

std::optional<std::string> findSetting(std::string_view text, std::string_view key) {
  std::string value;
  // The null argument skips the key group. A setting written as host="" gives an empty string, not
  // nullopt, so it counts as present.
  if (!RE2::PartialMatch(text, settingPattern(key), nullptr, &value)) return std::nullopt;
  return value;
}

bool isCount(std::string_view value) {
  // Drops one sign at most, so "-" alone and "+-5" both fail the digit test.
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) value.remove_prefix(1);
  return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
}

std::int64_t parseCount(std::string_view value) {
  if (!isCount(value)) return 0;
  const bool negative = value[0] == '-';
  if (value[0] == '+' || value[0] == '-') value.remove_prefix(1);
  // Accumulate towards the sign so that the smallest value fits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t n = 0;
  for (char c : value) {
    int digit = c - '0';
    if (negative) {
      // Tests before multiplying, so n never overflows. With n at -922337203685477580, digit 8
      // still fits and gives the minimum exactly, while digit 9 raises the bound to
      // -922337203685477579 and returns kMin.
      if (n < (kMin + digit) / 10) return kMin;
      n = n * 10 - digit;
    } else {
      if (n > (kMax - digit) / 10) return kMax;
      n = n * 10 + digit;
    }
  }
  return n;
}

Settings parseSettings(std::string_view text, std::string* missing) {
  Settings s;
  missing->clear();
  auto required = [&](std::string_view key, std::string& out) {
    auto value = findSetting(text, key);
    if (value) {
      out = std::move(*value);
    } else if (missing->empty()) {
      *missing = key;
    }
  };
  required("reportName", s.reportName);
  required("host", s.host);
  required("path", s.path);
  required("paraCount", s.paraCountText);
  s.paraCount = parseCount(s.paraCountText);
  auto optional = [&](std::string_view key, std::string& out) {
    // An absent key leaves the default from DBConnect in place.
    if (auto value = findSetting(text, key)) out = std::move(*value);
  };
  optional("databaseHost", s.db.databaseHost);
  optional("database", s.db.database);
  optional("reportCollection", s.db.reportCollection);
  optional("fileHashCollection", s.db.fileHashCollection);
  return s;
}

std::vector<CommentedSetting> findCommentedSettings(std::string_view text) {
  std::vector<CommentedSetting> found;
  std::array<bool, kKeys.size()> seen{};
  std::size_t number = 0;
  // A value never spans lines, so the first line that holds a key's match
  // holds the match the reader takes.
  for (std::size_t start = 0; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t hash = line.find('#');
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      re2::StringPiece key;
      if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), settingPattern(kKeys[i]),
                             &key)) {
        continue;
      }
      // Uncommented matches mark the key as seen too, so a commented one further down gets counts
      // = false.
      const bool first = !seen[i];
      seen[i] = true;
      // key points into line, so the subtraction gives its column. In host="a#b" the key is at 0
      // and the "#" at 7, so it is not reported.
      if (hash != std::string_view::npos &&
          static_cast<std::size_t>(key.data() - line.data()) > hash) {
        found.push_back({number + 1, std::string(kKeys[i]), first});
      }
    }
    // After the last line this passes text.size() and ends the loop.
    start = end + 1;
  }
  return found;
}

std::string readConfigText() {
  constexpr const char* kFile = "integrity.conf";
  UniqueFd fd(::open(kFile, O_RDONLY | O_CLOEXEC));
  if (!fd) logFatal(stepError("open", kFile, errno));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried; other errors end the run.
      if (errno == EINTR) continue;
      logFatal(stepError("read", kFile, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

Settings readConfig() {
  const std::string text = readConfigText();
  std::string missing;
  Settings s = parseSettings(text, &missing);
  if (!missing.empty()) {
    std::string message = "integrity.conf: missing setting \"";
    message.append(missing).push_back('"');
    logFatal(message);
  }
  return s;
}

}  // namespace integrity
