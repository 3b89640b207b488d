// SPDX-License-Identifier: Apache-2.0

// integrity.conf: eight settings read from the working directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace integrity {

// Where the reports live. Built once before any command runs.
struct DBConnect {
  std::string databaseHost = "localhost";
  std::string database = "integrity";
  std::string reportCollection = "report";
  std::string fileHashCollection = "fileHash";
};

struct Settings {
  std::string reportName;
  std::string host;
  std::string path;
  std::int64_t paraCount = 0;
  std::string paraCountText;  // paraCount as written, for messages about it
  DBConnect db;
};

// The value of the first `key="value"` in text (value up to the last quote of
// its line), or nothing when the key is not set.
std::optional<std::string> findSetting(std::string_view text, std::string_view key);

// Whether value is a decimal whole number: optional sign, one or more digits,
// nothing else.
bool isCount(std::string_view value);

// A signed 64-bit decimal of isCount's form. Other forms give 0; numbers out
// of range give the nearest end of the range.
std::int64_t parseCount(std::string_view value);

// The settings found in text. Returns the first of the four required keys
// that is missing in `missing` (empty when all are there).
Settings parseSettings(std::string_view text, std::string* missing);

// A `key="value"` that sits in a comment: after a "#" on its line. The
// reader takes it all the same, as it takes any text of the file.
struct CommentedSetting {
  std::size_t line = 0;  // counted from 1
  std::string key;
  bool counts = false;  // it is the first of its key in the file, the one in effect
};

// Every commented setting of text, by line, and on one line in the order of
// the members of Settings.
std::vector<CommentedSetting> findCommentedSettings(std::string_view text);

// The bytes of ./integrity.conf; ends the run through the fatal log when the
// file cannot be read.
std::string readConfigText();

// Reads ./integrity.conf; ends the run through the fatal log when the file
// cannot be read or a required setting is missing.
Settings readConfig();

}  // namespace integrity
