// SPDX-License-Identifier: Apache-2.0

#include "ctl/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace integrity {
namespace {

Policy excluding(std::initializer_list<const char*> patterns) {
  Policy policy;
  for (const char* pattern : patterns) {
    std::string error;
    EXPECT_TRUE(policy.addExclude(pattern, &error)) << pattern << ": " << error;
  }
  return policy;
}

// Each pattern of the table as an exclude: anchored at both ends, * within a
// name, ** across names, ? one character, classes, and the subtree of what
// matches.
TEST(Glob, MatchesTheWholePathAndWhatLiesBelowIt) {
  const struct {
    const char* pattern;
    const char* path;
    bool excluded;
  } cases[] = {
      {"/proc", "/proc", true},
      {"/proc", "/proc/1/status", true},  // an excluded directory excludes its subtree
      {"/proc", "/procfs", false},        // anchored: a name, not a prefix
      {"/proc", "/x/proc", false},
      {"/var/tmp", "/var", false},
      {"/tmp/*", "/tmp/a", true},
      {"/tmp/*", "/tmp/a/b", true},  // below what matches
      {"/tmp/*", "/tmp", false},
      {"/home/*/.cache", "/home/ann/.cache", true},
      {"/home/*/.cache", "/home/ann/.cache/x", true},
      {"/home/*/.cache", "/home/ann/b/.cache", false},  // * stops at "/"
      {"/home/**/.cache", "/home/ann/b/.cache", true},  // ** does not
      {"/home/**/.cache", "/home/.cache", false},       // ** is a run between two "/"
      {"/var/log/*.log", "/var/log/syslog.log", true},
      {"/var/log/*.log", "/var/log/syslog.log.1", false},
      {"/var/log/*.log", "/var/log/sub/a.log", false},
      {"/var/log/**.gz", "/var/log/a/b.gz", true},
      {"/a?c", "/abc", true},
      {"/a?c", "/ac", false},
      {"/a?c", "/a/c", false},  // ? is not "/"
      {"/a?c",
       "/a\xc3\xa9"
       "c",
       true},  // one UTF-8 character
      {"/a?c",
       "/a\xff"
       "c",
       true},  // one byte of a name that is not UTF-8
      {"/dev/tty[0-9]", "/dev/tty5", true},
      {"/dev/tty[0-9]", "/dev/ttyS", false},
      {"/dev/tty[!0-9]", "/dev/ttyS", true},
      {"/dev/tty[^0-9]", "/dev/tty5", false},
      {"/dev/tty[!0-9]", "/dev/tty\xc3\xa9", true},
      {"/a[]]b", "/a]b", true},
      {"/a[!]]b", "/a]b", false},
      {"/a[-x]", "/a-", true},
      {"/a[.-0]", "/a/", false},  // a class never matches "/"
      {"/a\\*b", "/a*b", true},
      {"/a\\*b", "/axb", false},
      {"/a.b", "/axb", false},  // "." is itself, not RE2's any character
      {"/a(b|c)", "/a(b|c)", true},
      {"/a+", "/aa", false},
      {"/line\nbreak", "/line\nbreak/x", true},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", true},
      {"/", "/etc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.path);
    EXPECT_EQ(isExcluded(excluding({c.pattern}), c.path), c.excluded);
  }
  EXPECT_FALSE(isExcluded(Policy{}, "/proc"));
  const Policy several = excluding({"/proc", "/sys", "/run/**"});
  EXPECT_TRUE(isExcluded(several, "/sys/kernel"));
  EXPECT_TRUE(isExcluded(several, "/run/x"));
  EXPECT_FALSE(isExcluded(several, "/run"));
  EXPECT_FALSE(isExcluded(several, "/etc"));
}

TEST(Glob, MalformedPatternsSayWhy) {
  const struct {
    const char* pattern;
    const char* why;
  } cases[] = {
      {"", "does not start with \"/\""},
      {"proc", "does not start with \"/\""},
      {"*/x", "does not start with \"/\""},
      {"/proc/", "ends in \"/\" (a path as the verdict shows it never does)"},
      {"/a//b", "holds \"//\" (a path as the verdict shows it never does)"},
      {"/a[bc", "a \"[\" without its \"]\""},
      {"/a[", "a \"[\" without its \"]\""},
      {"/a[]", "a \"[\" without its \"]\""},
      {"/a[z-a]", "a class's range z-a runs backwards"},
      {"/a[\xc3\xa9]", "a [...] class holds ASCII characters only"},
      {"/a[/]", "a class that matches nothing but \"/\""},
      {"/a\\", "ends in a lone \"\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string why;
    EXPECT_FALSE(globExpression(c.pattern, &why));
    EXPECT_EQ(why, c.why);
    Policy policy;
    std::string error;
    EXPECT_FALSE(policy.addExclude(c.pattern, &error));
    EXPECT_EQ(error, std::string("is not a pattern: ") + c.why);
    EXPECT_TRUE(policy.excludes().empty());
  }
}

TEST(Rules, TheLastMatchingRuleCountsAlone) {
  Policy policy;
  std::string error;
  SelectRule logs;
  logs.paths = {"/var/log/**"};
  ASSERT_TRUE(addIgnore("growing", &logs));
  ASSERT_TRUE(addIgnore("new", &logs));
  SelectRule auth;
  auth.paths = {"/var/log/auth.log", "/var/log/auth.log.[0-9]"};
  ASSERT_TRUE(addIgnore("mode", &auth));
  SelectRule lib;
  lib.paths = {"/var/lib/*"};
  ASSERT_TRUE(addIgnore("missing", &lib));
  ASSERT_TRUE(policy.addRule(logs, &error)) << error;
  ASSERT_TRUE(policy.addRule(auth, &error)) << error;
  ASSERT_TRUE(policy.addRule(lib, &error)) << error;

  EXPECT_EQ(policy.ruleFor("/var/log/syslog"), &policy.rules()[0]);
  EXPECT_EQ(policy.ruleFor("/var/log/auth.log"), &policy.rules()[1]);  // the later one
  EXPECT_EQ(policy.ruleFor("/var/log/auth.log.1"), &policy.rules()[1]);
  EXPECT_EQ(policy.ruleFor("/var/log"), nullptr);  // a rule's pattern matches no subtree
  EXPECT_EQ(policy.ruleFor("/var/lib/dpkg"), &policy.rules()[2]);
  EXPECT_EQ(policy.ruleFor("/var/lib/dpkg/status"), nullptr);
  EXPECT_EQ(policy.ruleFor("/etc/passwd"), nullptr);
  EXPECT_EQ(Policy{}.ruleFor("/etc/passwd"), nullptr);

  const SelectRule& first = policy.rules()[0];
  EXPECT_TRUE(first.growing && first.ignoreNew && !first.ignoreMissing);
  EXPECT_EQ(first.ignore, 0U);
  EXPECT_EQ(policy.rules()[1].ignore, bitOf(Attribute::kMode));

  // Copies share what was compiled and match alike.
  const Policy copy = policy;
  EXPECT_EQ(copy.ruleFor("/var/log/auth.log"), &copy.rules()[1]);

  SelectRule bad;
  bad.paths = {"/ok", "relative"};
  EXPECT_FALSE(policy.addRule(bad, &error));
  EXPECT_EQ(error, "relative is not a pattern: does not start with \"/\"");
  EXPECT_EQ(policy.rules().size(), 3U);
}

TEST(Rules, EveryAttributeAndSpecialMaskHasItsName) {
  SelectRule rule;
  for (std::size_t a = 0; a < kAttributeCount; ++a) {
    EXPECT_TRUE(addIgnore(attributeName(static_cast<Attribute>(a)), &rule));
  }
  EXPECT_EQ(rule.ignore, (AttributeSet{1} << kAttributeCount) - 1);
  EXPECT_FALSE(rule.growing || rule.ignoreNew || rule.ignoreMissing);
  EXPECT_TRUE(addIgnore("growing", &rule) && addIgnore("new", &rule) &&
              addIgnore("missing", &rule));
  EXPECT_TRUE(rule.growing && rule.ignoreNew && rule.ignoreMissing);
  EXPECT_FALSE(addIgnore("atime", &rule));
  EXPECT_FALSE(addIgnore("Mode", &rule));
  EXPECT_FALSE(addIgnore("xattr", &rule));
  EXPECT_EQ(std::string(attributeName(Attribute::kXattrs)), "xattrs");
  EXPECT_EQ(std::string(attributeName(Attribute::kContent)), "content");
}

}  // namespace
}  // namespace integrity
