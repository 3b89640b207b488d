// SPDX-License-Identifier: Apache-2.0

// What korvanectl's verdict looks at: the selection of korvanectl.conf's
// [select] table. Paths that are excluded are neither scanned nor compared
// (on either side: an excluded path of the baseline is not missing), and
// rules set which attributes of the paths they match do not count.
//
// Patterns are globs anchored on the absolute path as the verdict shows it
// (the group's root, "/" and the path below it):
//   *      any run of characters other than "/"
//   **     any run of characters, "/" included
//   ?      one character other than "/" (a UTF-8 character, or one byte)
//   [...]  one character of a class: "a-z" ranges, "!" or "^" first negates,
//          "]" first is a member; never "/"; ASCII members only
//   \c     the character c itself
// A pattern starts with "/", and does not end in "/" (but for "/" itself)
// nor hold "//". Each pattern is translated to an RE2 expression (Latin-1,
// so a path's bytes are matched as they are, whether UTF-8 or not).
//
// An exclude matches the path itself and everything below it: "/proc"
// excludes /proc and /proc/1/status. A rule's pattern matches the path
// itself only: "/var/log/**" masks what lies below /var/log, not /var/log.
// Of the rules that match a path, the last one in the file counts, alone:
// rules do not add up, so write the general one first and the exceptions
// after it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace integrity {

// The attributes a verdict compares, each a name of a rule's ignore list.
enum class Attribute : std::uint8_t {
  kType,
  kMode,
  kOwner,
  kSize,
  kMtime,
  kCtime,
  kInode,
  kLinks,
  kTarget,
  kDevice,
  kXattrs,
  kAcl,
  kFlags,
  kContent,
};
inline constexpr std::size_t kAttributeCount = 14;

// "type", "mode", "owner", "size", "mtime", "ctime", "inode", "links",
// "target", "device", "xattrs", "acl", "flags", "content".
const char* attributeName(Attribute attribute);

// A set of attributes, one bit (1 << attribute) each.
using AttributeSet = std::uint32_t;
constexpr AttributeSet bitOf(Attribute attribute) {
  return AttributeSet{1} << static_cast<unsigned>(attribute);
}

// One [[select.rule]]: the paths it matches and what does not count there.
struct SelectRule {
  std::vector<std::string> paths;  // patterns, as written
  AttributeSet ignore = 0;         // attributes whose changes are not changes
  bool growing = false;        // a file whose size grew: size, content, and mtime and ctime that
                               // did not go back, are not changes (AIDE's growing)
  bool ignoreNew = false;      // new entries are not reported (AIDE's ANF)
  bool ignoreMissing = false;  // missing entries are not reported (AIDE's ARF)

  bool operator==(const SelectRule&) const = default;
};

// The whole selection, compiled. Copies share the compiled expressions.
class Policy {
 public:
  // Adds an exclude pattern; false with *error set ("... is not a pattern:
  // why") when it is malformed.
  bool addExclude(std::string_view pattern, std::string* error);

  // Adds rule, after the others; false with *error set when one of its
  // paths is malformed.
  bool addRule(SelectRule rule, std::string* error);

  const std::vector<std::string>& excludes() const { return excludes_; }
  const std::vector<SelectRule>& rules() const { return rules_; }

  // Whether shownPath is excluded: a pattern matches it or a directory
  // above it.
  bool excluded(std::string_view shownPath) const;

  // The last rule that matches shownPath, or null.
  const SelectRule* ruleFor(std::string_view shownPath) const;

 private:
  struct Compiled;
  // Compiles every pattern anew; false with *error set when RE2 refuses.
  bool compile(std::string* error);

  std::vector<std::string> excludes_;
  std::vector<SelectRule> rules_;
  std::shared_ptr<const Compiled> compiled_;
};

// Whether the policy excludes shownPath (the path as the verdict shows it:
// the group's root, "/" and the path below it); what the scan asks of each
// entry before it reads it.
bool isExcluded(const Policy& policy, std::string_view shownPath);

// The RE2 expression of glob, matched whole against a path; nothing with
// *error set to why when glob is malformed.
std::optional<std::string> globExpression(std::string_view glob, std::string* error);

// Sets the bit of the attribute or special mask named name into *rule
// ("growing", "new", "missing" or an attributeName); false for an unknown
// name.
bool addIgnore(std::string_view name, SelectRule* rule);

}  // namespace integrity
