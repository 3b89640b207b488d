// SPDX-License-Identifier: Apache-2.0

#include "ctl/confview.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "ctl/json.hpp"
#include "ctl/text.hpp"
#include "store/connstring.hpp"

namespace integrity {
namespace {

using GlobPtr = std::unique_ptr<glob_t, decltype(&globfree)>;

// Whether path names nothing: lstat finds no entry there.
bool isAbsent(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// Whether name is "." or ".." or ends in one: glob(3) with GLOB_PERIOD lists
// those, and a "*" of the verdict would match them, but no walk meets them.
bool endsInDots(std::string_view name) {
  const std::string_view last = name.substr(name.rfind('/') + 1);
  return last == "." || last == "..";
}

// The pattern as glob(3) takes it, each wildcard, class and "?" written "*"
// so that it finds at least what the pattern matches (classes and "?" differ
// in their details between the two); the literal path before the first
// wildcard, escapes read, in *prefix; *doubleStar when "**" occurs.
std::string looseGlob(std::string_view pattern, std::string* prefix, bool* doubleStar) {
  std::string loose;
  std::string literal;
  std::size_t lastSlash = 0;
  bool wild = false;
  *doubleStar = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      loose.append(pattern.substr(i, 2));
      if (!wild) literal.push_back(pattern[i + 1]);
      ++i;
    } else if (c == '*' || c == '?' || c == '[') {
      if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') *doubleStar = true;
      if (c == '[') {
        // The pattern is valid: its class ends at the first "]" that is not
        // its first member, escapes skipped.
        std::size_t k = i + 1;
        if (k < pattern.size() && (pattern[k] == '!' || pattern[k] == '^')) ++k;
        for (bool first = true; k < pattern.size() && (first || pattern[k] != ']'); ++k) {
          if (pattern[k] == '\\') ++k;
          first = false;
        }
        i = k;
      }
      if (loose.empty() || loose.back() != '*') loose.push_back('*');
      wild = true;
    } else {
      loose.push_back(c);
      if (!wild) {
        if (c == '/') lastSlash = literal.size();
        literal.push_back(c);
      }
    }
  }
  *prefix = wild ? literal.substr(0, std::max<std::size_t>(lastSlash, 1)) : literal;
  if (!wild) loose.clear();
  return loose;
}

std::string flag(bool on) { return on ? "true" : "false"; }

// The names of what rule ignores: attributes in their order, then the masks.
std::vector<std::string> ignoredNames(const SelectRule& rule) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kAttributeCount; ++i) {
    const auto attribute = static_cast<Attribute>(i);
    if ((rule.ignore & bitOf(attribute)) != 0) names.emplace_back(attributeName(attribute));
  }
  if (rule.growing) names.emplace_back("growing");
  if (rule.ignoreNew) names.emplace_back("new");
  if (rule.ignoreMissing) names.emplace_back("missing");
  return names;
}

// integrity.conf's settings in effect, as (key, text), the password masked.
std::vector<std::pair<const char*, std::string>> integritySettings(const Settings& settings) {
  return {
      {"reportName", settings.reportName},
      {"host", settings.host},
      {"path", settings.path},
      {"paraCount", std::to_string(settings.paraCount)},
      {"databaseHost", maskPasswords(settings.db.databaseHost).value_or("***")},
      {"database", settings.db.database},
      {"reportCollection", settings.db.reportCollection},
      {"fileHashCollection", settings.db.fileHashCollection},
  };
}

}  // namespace

std::optional<std::string> unmatchedExclude(std::string_view pattern) {
  std::string prefix;
  bool doubleStar = false;
  const std::string loose = looseGlob(pattern, &prefix, &doubleStar);
  if (loose.empty()) {
    if (isAbsent(prefix)) return "it does not exist";
    return std::nullopt;
  }
  if (doubleStar) {
    if (isAbsent(prefix)) return quoteWord(prefix) + ", before its first wildcard, does not exist";
    return std::nullopt;
  }
  glob_t found{};
  const int status = ::glob(loose.c_str(), GLOB_PERIOD | GLOB_NOSORT, nullptr, &found);
  const GlobPtr owner(&found, &globfree);
  if (status == GLOB_NOMATCH) return "no path matches it";
  if (status != 0) return std::nullopt;  // out of memory, or a directory that failed
  Policy one;
  std::string error;
  if (!one.addExclude(pattern, &error)) return std::nullopt;
  for (std::size_t i = 0; i < found.gl_pathc; ++i) {
    const std::string_view name = found.gl_pathv[i];
    if (!endsInDots(name) && isExcluded(one, name)) return std::nullopt;
  }
  return "no path matches it";
}

std::string configText(const Settings& settings, const CtlSettings& ctl) {
  std::string out;
  const auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("\t").append(quoteField(value)).append("\n");
  };
  for (const auto& [key, value] : integritySettings(settings)) line(key, value);
  line("mail.to", ctl.mailTo);
  line("mail.every_run", flag(ctl.mailEveryRun));
  line("mail.sendmail", ctl.sendmail);
  line("mail.max_lines", std::to_string(ctl.mailMaxLines));
  line("metrics.file", ctl.metricsFile);
  line("output.ndjson", flag(ctl.ndjson));
  for (const std::string& pattern : ctl.policy.excludes()) line("select.exclude", pattern);
  std::size_t number = 0;
  for (const SelectRule& rule : ctl.policy.rules()) {
    const std::string head = "select.rule\t" + std::to_string(++number);
    out.append(head).append("\tpaths");
    for (const std::string& pattern : rule.paths) out.append("\t").append(quoteField(pattern));
    out.append("\n").append(head).append("\tignore");
    for (const std::string& name : ignoredNames(rule)) out.append("\t").append(name);
    out.append("\n");
  }
  return out;
}

std::string configJson(const Settings& settings, const CtlSettings& ctl) {
  nlohmann::ordered_json integrity = nlohmann::ordered_json::object();
  for (const auto& [key, value] : integritySettings(settings)) integrity[key] = jsonText(value);
  integrity["paraCount"] = settings.paraCount;
  nlohmann::ordered_json excludes = nlohmann::ordered_json::array();
  for (const std::string& pattern : ctl.policy.excludes()) excludes.push_back(jsonText(pattern));
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  for (const SelectRule& rule : ctl.policy.rules()) {
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    for (const std::string& pattern : rule.paths) paths.push_back(jsonText(pattern));
    rules.push_back({{"paths", std::move(paths)}, {"ignore", ignoredNames(rule)}});
  }
  const nlohmann::ordered_json document = {
      {"integrity.conf", std::move(integrity)},
      {"korvanectl.conf",
       {{"mail",
         {{"to", jsonText(ctl.mailTo)},
          {"every_run", ctl.mailEveryRun},
          {"sendmail", jsonText(ctl.sendmail)},
          {"max_lines", ctl.mailMaxLines}}},
        {"metrics", {{"file", jsonText(ctl.metricsFile)}}},
        {"output", {{"ndjson", ctl.ndjson}}},
        {"select", {{"exclude", std::move(excludes)}, {"rule", std::move(rules)}}}}},
  };
  return document.dump() + "\n";
}

}  // namespace integrity
