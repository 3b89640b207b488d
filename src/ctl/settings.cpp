// SPDX-License-Identifier: Apache-2.0

#include "ctl/settings.hpp"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "console.hpp"
#include "ctl/text.hpp"
#include "unique_fd.hpp"

namespace integrity {
namespace {

// Turns the TOML text of korvanectl.conf into a CtlSettings, or into one error line that gives the
// place and the key. readCtlSettings reads the file and passes its text to parseCtlSettings, which
// walks the top-level tables. The select table goes through readSelect and readRule into the
// Policy, while the other tables are matched against kFields and stored by storeField. The helpers
// return false with *error set, and the first refusal ends the parse, so no partly filled settings
// reach the caller.
constexpr const char* kFile = "korvanectl.conf";

// One setting of the file, with the member it fills: exactly one of text,
// flag and count is set.
struct Field {
  std::string_view table;
  std::string_view key;
  std::string CtlSettings::*text = nullptr;
  bool CtlSettings::*flag = nullptr;
  std::int64_t CtlSettings::*count = nullptr;
};

// Both the check for known tables and the lookup of keys run on these rows, so a setting without a
// row is refused as unknown. The position of the member pointer selects the type: the third place
// is a string, the fourth a bool after one nullptr, the fifth an integer after two. storeField
// takes a row with neither text nor flag to be a count.
const Field kFields[] = {
    {"mail", "to", &CtlSettings::mailTo},
    {"mail", "every_run", nullptr, &CtlSettings::mailEveryRun},
    {"mail", "sendmail", &CtlSettings::sendmail},
    {"mail", "max_lines", nullptr, nullptr, &CtlSettings::mailMaxLines},
    {"metrics", "file", &CtlSettings::metricsFile},
    {"output", "ndjson", nullptr, &CtlSettings::ndjson},
};

const char* typeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "true or false";
    default:
      return "a date or time";
  }
}

// "FILE:LINE: " for what starts at `at`; "FILE: " when its line is unknown.
std::string placeOf(std::string_view file, const toml::source_region& at) {
  std::string out(file);
  if (at.begin.line > 0) out += ":" + std::to_string(at.begin.line);
  return out + ": ";
}

// What no type can say: why field's value in settings is refused, or "".
std::string refusedValue(const Field& field, const CtlSettings& settings) {
  // Comparing member pointers tells which setting was just stored. Only settings present in the
  // file come through here, so the defaults are not checked: leaving out metrics.file keeps it
  // empty and is accepted, while file = "" is refused.
  if (field.text == &CtlSettings::mailTo && !isMailAddress(settings.mailTo)) {
    return "not a mail address (empty, a leading \"-\", a space or a control byte)";
  }
  if (field.text == &CtlSettings::sendmail && !settings.sendmail.starts_with('/')) {
    return "must be an absolute path";
  }
  if (field.text == &CtlSettings::metricsFile && settings.metricsFile.empty()) {
    return "must not be empty";
  }
  if (field.count == &CtlSettings::mailMaxLines && settings.mailMaxLines < 0) {
    return "must be 0 or more";
  }
  return "";
}

// Stores value into field of settings; false with *error set when its type
// does not fit.
bool storeField(const Field& field, const toml::node& value, const std::string& place,
                CtlSettings* settings, std::string* error) {
  // Builds the message for a wrong type, such as "korvanectl.conf:3: mail.max_lines: expected an
  // integer, got a string", and returns false so that callers can return it directly.
  const auto refuse = [&](const char* wanted) {
    *error = place + std::string(field.table) + "." + std::string(field.key) + ": expected " +
             wanted + ", got " + typeName(value.type());
    return false;
  };
  if (field.text != nullptr) {
    const auto* text = value.as_string();
    if (text == nullptr) return refuse("a string");
    settings->*field.text = text->get();
  } else if (field.flag != nullptr) {
    const auto* flag = value.as_boolean();
    if (flag == nullptr) return refuse("true or false");
    settings->*field.flag = flag->get();
  } else {
    // as_integer does not convert, so 200.0 is a floating-point node and is refused even though
    // its value is whole.
    const auto* count = value.as_integer();
    if (count == nullptr) return refuse("an integer");
    settings->*field.count = count->get();
  }
  // The range check reads the value back from settings, so it has to follow the store. A refused
  // value therefore stays in *settings, and the caller must drop the whole object, as
  // parseCtlSettings does.
  const std::string refused = refusedValue(field, *settings);
  if (refused.empty()) return true;
  *error = place + std::string(field.table) + "." + std::string(field.key) + ": " + refused;
  return false;
}

// "FILE:LINE: " for item, or fallback when its line is unknown.
std::string placeOr(std::string_view file, const toml::node& item, const std::string& fallback) {
  return item.source().begin.line > 0 ? placeOf(file, item.source()) : fallback;
}

// The strings of value, an array of them, each with the place it is at;
// false with *error set when value is anything else.
bool readStrings(const toml::node& value, std::string_view file, const std::string& place,
                 const std::string& key, std::vector<std::pair<std::string, std::string>>* out,
                 std::string* error) {
  const toml::array* list = value.as_array();
  if (list == nullptr) {
    *error = place + key + ": expected an array of strings, got " + typeName(value.type());
    return false;
  }
  for (const toml::node& item : *list) {
    // Each element carries its own place, so in an array spread over several lines the error names
    // the line of the bad element and not that of the key.
    const std::string at = placeOr(file, item, place);
    const auto* text = item.as_string();
    if (text == nullptr) {
      *error = at + key + ": expected an array of strings, got " + typeName(item.type()) + " in it";
      return false;
    }
    out->emplace_back(text->get(), at);
  }
  return true;
}

// One [[select.rule]] table into policy.
bool readRule(const toml::node& node, std::string_view file, const std::string& place,
              Policy* policy, std::string* error) {
  const toml::table* table = node.as_table();
  const std::string at = placeOr(file, node, place);
  if (table == nullptr) {
    *error = at + "select.rule: expected a table ([[select.rule]]), got " + typeName(node.type());
    return false;
  }
  SelectRule rule;
  // The rule is gathered in a local first and reaches the policy only after the loop, so the order
  // of paths and ignore in the table does not matter.
  for (auto&& [key, value] : *table) {
    const std::string keyPlace = placeOf(file, key.source());
    std::vector<std::pair<std::string, std::string>> strings;
    if (key.str() == "paths") {
      if (!readStrings(value, file, keyPlace, "select.rule.paths", &strings, error)) return false;
      for (auto& [pattern, patternPlace] : strings) {
        std::string why;
        // Only success matters here: the expression is dropped and the pattern itself is kept.
        // Checking each pattern at this point lets the error name the line of that pattern.
        if (!globExpression(pattern, &why)) {
          *error =
              patternPlace + "select.rule.paths: " + quoteField(pattern) + " is not a pattern: ";
          *error += why;
          return false;
        }
        rule.paths.push_back(std::move(pattern));
      }
    } else if (key.str() == "ignore") {
      if (!readStrings(value, file, keyPlace, "select.rule.ignore", &strings, error)) return false;
      for (const auto& [name, namePlace] : strings) {
        if (!addIgnore(name, &rule)) {
          *error = namePlace + "select.rule.ignore: unknown attribute " + quoteField(name) +
                   " (one of type, mode, owner, size, mtime, ctime, inode, links, target, "
                   "device, xattrs, acl, flags, content, growing, new, missing)";
          return false;
        }
      }
    } else {
      *error = keyPlace + "unknown setting select.rule." + std::string(key.str());
      return false;
    }
  }
  // This catches both a rule with no paths key and one with paths = [], which passes readStrings
  // because an empty array has no wrong element.
  if (rule.paths.empty()) {
    *error = at + "select.rule: no paths (a rule needs paths = [\"/...\"])";
    return false;
  }
  std::string why;
  // The rule is moved away here, so the error below can use only why and the place of the table.
  if (!policy->addRule(std::move(rule), &why)) {
    *error = at + "select.rule: " + why;
    return false;
  }
  return true;
}

// The [select] table into policy.
bool readSelect(const toml::table& table, std::string_view file, Policy* policy,
                std::string* error) {
  for (auto&& [key, value] : table) {
    const std::string place = placeOf(file, key.source());
    if (key.str() == "exclude") {
      std::vector<std::pair<std::string, std::string>> patterns;
      if (!readStrings(value, file, place, "select.exclude", &patterns, error)) return false;
      for (const auto& [pattern, at] : patterns) {
        std::string why;
        if (!policy->addExclude(pattern, &why)) {
          *error = at + "select.exclude: " + quoteField(pattern) + " ";
          *error += why;
          return false;
        }
      }
    } else if (key.str() == "rule") {
      // A table written with single brackets, [select.rule], parses as a table and not as an
      // array, so it is refused here with a hint at the double brackets.
      const toml::array* rules = value.as_array();
      if (rules == nullptr) {
        *error = place + "select.rule: expected an array of tables ([[select.rule]]), got " +
                 typeName(value.type());
        return false;
      }
      for (const toml::node& rule : *rules) {
        if (!readRule(rule, file, place, policy, error)) return false;
      }
    } else {
      *error = place + "unknown setting select." + std::string(key.str());
      return false;
    }
  }
  return true;
}

}  // namespace

bool isMailAddress(std::string_view address) {
  // With a leading "-", sendmail could take the address for an option instead of a recipient.
  if (address.empty() || address.front() == '-') return false;
  for (char c : address) {
    // Where char is signed, a byte such as 0xc3 would be -61 and pass for a control byte below
    // 0x20. The cast keeps it at 195, so non-ASCII addresses are accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::optional<CtlSettings> parseCtlSettings(std::string_view text, std::string_view file,
                                            std::string* error) {
  toml::table document;
  try {
    // The file name is only a label for the source positions here; the text has already been read.
    document = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    *error = placeOf(file, e.source()) + "malformed TOML: " + std::string(e.description());
    return std::nullopt;
  }
  CtlSettings settings;
  for (auto&& [tableKey, tableNode] : document) {
    // This is null when the entry is not a table. It is tested after the name, so a stray
    // top-level key such as colour = 1 is reported as unknown and not as having the wrong type.
    const toml::table* table = tableNode.as_table();
    const std::string_view tableName = tableKey.str();
    const bool known =
        tableName == "select" || std::any_of(std::begin(kFields), std::end(kFields),
                                             [&](const Field& f) { return f.table == tableName; });
    if (!known) {
      *error = placeOf(file, tableKey.source()) + "unknown setting " + std::string(tableKey.str());
      return std::nullopt;
    }
    if (table == nullptr) {
      *error = placeOf(file, tableKey.source()) + std::string(tableKey.str()) +
               ": expected a table, got " + typeName(tableNode.type());
      return std::nullopt;
    }
    // select holds arrays and nested tables, which no Field can describe, so it has its own reader
    // and skips the lookup below.
    if (tableName == "select") {
      if (!readSelect(*table, file, &settings.policy, error)) return std::nullopt;
      continue;
    }
    for (auto&& [key, value] : *table) {
      const std::string place = placeOf(file, key.source());
      const Field* field = nullptr;
      // The scan needs no early exit, because each pair of table and key occurs once in kFields.
      // Both must match, so a known key under the wrong table, such as mail.ndjson, is still
      // unknown.
      for (const Field& f : kFields) {
        if (f.table == tableKey.str() && f.key == key.str()) field = &f;
      }
      if (field == nullptr) {
        *error =
            place + "unknown setting " + std::string(tableKey.str()) + "." + std::string(key.str());
        return std::nullopt;
      }
      if (!storeField(*field, value, place, &settings, error)) return std::nullopt;
    }
  }
  return settings;
}

CtlSettings readCtlSettings() {
  UniqueFd fd(::open(kFile, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only a missing file means defaults. Any other failure, such as denied permission, ends the
    // run, so that configured settings are not silently ignored.
    if (errno == ENOENT) return CtlSettings{};
    logFatal(stepError("open", kFile, errno));
  }
  std::string text;
  char buf[16 * 1024];
  // Reads until read returns 0, since one call may give less than the buffer holds; a call
  // interrupted by a signal is repeated.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      logFatal(stepError("read", kFile, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::string error;
  std::optional<CtlSettings> settings = parseCtlSettings(text, kFile, &error);
  // The dereference below relies on logFatal not returning, as do the failed open and read above.
  if (!settings) logFatal(error);
  return *settings;
}

}  // namespace integrity
