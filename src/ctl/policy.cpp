// SPDX-License-Identifier: Apache-2.0

#include "ctl/policy.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <utility>

namespace integrity {
namespace {

// Turns path globs into RE2 expressions and answers which paths are excluded and which rule
// governs a path. addExclude and addRule check each glob with globExpression, append it, and have
// compile rebuild one expression for the excludes and one set for the rules' paths. excluded and
// ruleFor then only read that compiled state, so they hold for the patterns added so far. The name
// table serves attributeName and addIgnore alike by position, so its order must stay that of the
// Attribute enumerators.
constexpr const char* kAttributeNames[kAttributeCount] = {
    "type",  "mode",   "owner",  "size",   "mtime", "ctime", "inode",
    "links", "target", "device", "xattrs", "acl",   "flags", "content",
};

// One character other than "/": a UTF-8 sequence, or any single byte of a
// name that is not UTF-8.
constexpr const char* kOneCharacter =
    R"((?:[^/\x80-\xff]|[\xc2-\xdf][\x80-\xbf]|[\xe0-\xef][\x80-\xbf]{2})"
    R"(|[\xf0-\xf4][\x80-\xbf]{3}|[\x80-\xff]))";

// A character that is not a byte of a longer UTF-8 sequence and not "/"...
// the multi-byte alternatives of kOneCharacter, for a negated class.
constexpr const char* kMultiByte =
    R"([\xc2-\xdf][\x80-\xbf]|[\xe0-\xef][\x80-\xbf]{2}|[\xf0-\xf4][\x80-\xbf]{3}|[\x80-\xff])";

std::string hexByte(unsigned char byte) {
  // An escape takes four characters and the terminating null, so it fits.
  char out[8];
  (void)std::snprintf(out, sizeof out, "\\x%02x", byte);
  return out;
}

// The literal byte c in an expression.
std::string literal(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Whatever is not listed here is written as a hex escape, so "." becomes \x2e and cannot act as
  // an operator. A UTF-8 character becomes one escape per byte, which suits the Latin-1 matching.
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
      (byte >= '0' && byte <= '9') || byte == '/' || byte == '_') {
    return std::string(1, c);
  }
  return hexByte(byte);
}

// The class that starts at glob[*i] (just after its "["), as an expression;
// *i ends after its "]". Nothing with *error set when it is malformed.
std::optional<std::string> classExpression(std::string_view glob, std::size_t* i,
                                           std::string* error) {
  std::size_t k = *i;
  bool negated = false;
  if (k < glob.size() && (glob[k] == '!' || glob[k] == '^')) {
    negated = true;
    ++k;
  }
  std::bitset<128> members;
  bool first = true;
  // The member at glob[k], escapes read; false at the end of the glob.
  const auto member = [&](std::size_t* at, unsigned char* out) {
    if (*at >= glob.size()) return false;
    if (glob[*at] == '\\') ++*at;
    if (*at >= glob.size()) return false;
    *out = static_cast<unsigned char>(glob[(*at)++]);
    return true;
  };
  for (;;) {
    if (k >= glob.size()) {
      *error = "a \"[\" without its \"]\"";
      return std::nullopt;
    }
    // A "]" in first place is a member, so "[]a]" holds "]" and "a". An escaped one never closes
    // the class, because the backslash is what is seen here.
    if (glob[k] == ']' && !first) break;
    first = false;
    unsigned char low = 0;
    if (!member(&k, &low)) {
      *error = "a \"[\" without its \"]\"";
      return std::nullopt;
    }
    unsigned char high = low;
    // A "-" just before the closing "]" is no range: "[a-]" holds "a" and "-".
    if (k + 1 < glob.size() && glob[k] == '-' && glob[k + 1] != ']') {
      ++k;
      if (!member(&k, &high)) {
        *error = "a \"[\" without its \"]\"";
        return std::nullopt;
      }
    }
    // Besides keeping to ASCII, this bounds the index into the 128-bit set below.
    if (low >= 0x80 || high >= 0x80) {
      *error = "a [...] class holds ASCII characters only";
      return std::nullopt;
    }
    if (high < low) {
      *error = std::string("a class's range ") + static_cast<char>(low) + "-" +
               static_cast<char>(high) + " runs backwards";
      return std::nullopt;
    }
    for (unsigned c = low; c <= high; ++c) members.set(c);
  }
  *i = k + 1;
  // A range can span the slash: "[.-0]" covers 0x2e to 0x30, and is left with "." and "0".
  members.reset('/');
  std::string set;
  for (unsigned c = 0; c < 128; ++c) {
    if (members.test(c)) set += hexByte(static_cast<unsigned char>(c));
  }
  // Returns before the check for an empty set, since "[!/]" is valid and means any character but
  // "/". High bytes are shut out of the negated class so that the other alternatives can take a
  // multi-byte character whole.
  if (negated) return "(?:[^" + set + "/\\x80-\\xff]|" + kMultiByte + ")";
  if (set.empty()) {
    *error = "a class that matches nothing but \"/\"";
    return std::nullopt;
  }
  return "[" + set + "]";
}

// Latin-1 makes each byte one character, and dot_nl lets "**" cross a newline in a file name. RE2
// logs nothing itself; callers read its errors. The memory budget is 64 MiB for each expression or
// set.
RE2::Options expressionOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return options;
}

}  // namespace

const char* attributeName(Attribute attribute) {
  return kAttributeNames[static_cast<std::size_t>(attribute)];
}

bool addIgnore(std::string_view name, SelectRule* rule) {
  if (name == "growing") {
    rule->growing = true;
  } else if (name == "new") {
    rule->ignoreNew = true;
  } else if (name == "missing") {
    rule->ignoreMissing = true;
  } else {
    // The position found is the bit number: "size" is at index 3, so it sets 1 << 3 = 8. Bits add
    // to those already set, and an unknown name leaves the rule as it was.
    const auto* found = std::find(std::begin(kAttributeNames), std::end(kAttributeNames), name);
    if (found == std::end(kAttributeNames)) return false;
    rule->ignore |= AttributeSet{1} << static_cast<unsigned>(found - std::begin(kAttributeNames));
  }
  return true;
}

std::optional<std::string> globExpression(std::string_view glob, std::string* error) {
  if (!glob.starts_with('/')) {
    *error = "does not start with \"/\"";
    return std::nullopt;
  }
  if (glob.size() > 1 && glob.ends_with('/')) {
    *error = "ends in \"/\" (a path as the verdict shows it never does)";
    return std::nullopt;
  }
  if (glob.find("//") != std::string_view::npos) {
    *error = "holds \"//\" (a path as the verdict shows it never does)";
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < glob.size();) {
    const char c = glob[i];
    if (c == '*') {
      std::size_t run = 0;
      while (i < glob.size() && glob[i] == '*') ++run, ++i;
      // Three or more stars mean the same as two.
      out += run >= 2 ? ".*" : "[^/]*";
    } else if (c == '?') {
      out += kOneCharacter;
      ++i;
    } else if (c == '[') {
      ++i;
      std::optional<std::string> set = classExpression(glob, &i, error);
      if (!set) return std::nullopt;
      out += *set;
    } else if (c == '\\') {
      if (i + 1 >= glob.size()) {
        *error = "ends in a lone \"\\\"";
        return std::nullopt;
      }
      out += literal(glob[i + 1]);
      i += 2;
    } else {
      out += literal(c);
      ++i;
    }
  }
  return out;
}

struct Policy::Compiled {
  std::unique_ptr<RE2> exclude;  // null without excludes
  std::unique_ptr<RE2::Set> rules;
  // Indexed by the number that Add gives an expression: two rules with two paths and one path give
  // {0, 0, 1}.
  std::vector<std::size_t> ruleOf;  // the rule of each expression of the set
};

bool Policy::addExclude(std::string_view pattern, std::string* error) {
  std::string why;
  if (!globExpression(pattern, &why)) {
    *error = "is not a pattern: " + why;
    return false;
  }
  excludes_.emplace_back(pattern);
  if (compile(error)) return true;
  excludes_.pop_back();
  // Rebuilds from the list without the refused pattern; why takes any message here, so *error
  // keeps the reason for the refusal.
  compile(&why);
  return false;
}

bool Policy::addRule(SelectRule rule, std::string* error) {
  // All paths are checked before the rule is stored, so a malformed one leaves the policy
  // untouched.
  for (const std::string& path : rule.paths) {
    std::string why;
    if (!globExpression(path, &why)) {
      *error = path + " is not a pattern: ";
      *error += why;
      return false;
    }
  }
  rules_.push_back(std::move(rule));
  if (compile(error)) return true;
  rules_.pop_back();
  std::string why;
  compile(&why);
  return false;
}

// Builds into a new object and installs it only at the end, so a failure leaves compiled_ as it
// was, and copies of the policy that share the old one are unaffected.
bool Policy::compile(std::string* error) {
  auto compiled = std::make_shared<Compiled>();
  const RE2::Options options = expressionOptions();
  std::string why;
  if (!excludes_.empty()) {
    std::string alternatives;
    for (const std::string& pattern : excludes_) {
      if (!alternatives.empty()) alternatives += "|";
      // "/" needs its own form: with the suffix added below, it would match "/" but not "/etc".
      // "/proc" becomes "(?:/proc)(?:/.*)?", which takes "/proc/1/status" but not "/process". The
      // dereference relies on addExclude having checked the pattern.
      alternatives += pattern == "/" ? std::string("/.*") : *globExpression(pattern, &why);
    }
    // The path itself, or anything below it.
    compiled->exclude = std::make_unique<RE2>("(?:" + alternatives + ")(?:/.*)?", options);
    if (!compiled->exclude->ok()) {
      *error = "the excludes are more than RE2 takes: " + compiled->exclude->error();
      return false;
    }
  }
  if (!rules_.empty()) {
    compiled->rules = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
    for (std::size_t r = 0; r < rules_.size(); ++r) {
      for (const std::string& path : rules_[r].paths) {
        if (compiled->rules->Add(*globExpression(path, &why), &why) < 0) {
          *error = path + " is not a pattern: ";
          *error += why;
          return false;
        }
        // Must follow each successful Add, so that positions here stay equal to the set's indices.
        compiled->ruleOf.push_back(r);
      }
    }
    if (!compiled->rules->Compile()) {
      *error = "the rules' paths are more than RE2 takes";
      return false;
    }
  }
  compiled_ = std::move(compiled);
  return true;
}

bool Policy::excluded(std::string_view shownPath) const {
  return compiled_ && compiled_->exclude && RE2::FullMatch(shownPath, *compiled_->exclude);
}

// The pointer leads into rules_, so a later addRule or the end of the policy can invalidate it.
const SelectRule* Policy::ruleFor(std::string_view shownPath) const {
  if (!compiled_ || !compiled_->rules) return nullptr;
  std::vector<int> matched;
  if (!compiled_->rules->Match(shownPath, &matched) || matched.empty()) return nullptr;
  // Takes the highest rule number, whatever order the matches come in: with ruleOf {0, 0, 1},
  // matches 0 and 2 give rule 1.
  std::size_t last = 0;
  for (int index : matched)
    last = std::max(last, compiled_->ruleOf[static_cast<std::size_t>(index)]);
  return &rules_[last];
}

bool isExcluded(const Policy& policy, std::string_view shownPath) {
  return policy.excluded(shownPath);
}

}  // namespace integrity
