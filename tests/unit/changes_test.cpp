// SPDX-License-Identifier: Apache-2.0

#include "ctl/changes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace integrity {
namespace {

using namespace std::string_literals;

// Pins down the texts in which attribute changes are shown, and the rule by which a change counts
// as explained by a package upgrade. The texts must be unambiguous, so an xattr value that could
// be mistaken for something else is written in hex. packageExplains works on a list of such
// changes.
TEST(ChangeText, ModesTimesAndFlags) {
  EXPECT_EQ(modeText(0755), "0755");
  EXPECT_EQ(modeText(04755), "4755");
  EXPECT_EQ(modeText(0100644), "0644");  // only the permission bits
  EXPECT_EQ(timeText(0, 0), "1970-01-01T00:00:00.000000000Z");
  EXPECT_EQ(timeText(1577836800, 123456789), "2020-01-01T00:00:00.123456789Z");
  // Nanoseconds count forward from the second even before 1970: -1 s plus 999999999 ns is one
  // nanosecond before the epoch.
  EXPECT_EQ(timeText(-1, 999999999), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(flagsText(0), "-");
  EXPECT_EQ(flagsText(kFlagImmutable), "i");
  // The letters come in a fixed order, whatever the order in which the flags are named.
  EXPECT_EQ(flagsText(kFlagCompressed | kFlagNoDump | kFlagAppendOnly | kFlagImmutable), "iadc");
}

TEST(ChangeText, XattrValuesAsTextOnlyWhenThatCannotMislead) {
  // One trailing NUL is dropped from readable text. A value that is nothing but a NUL is shown as
  // 0x00 below, so it differs from the empty value, 0x.
  EXPECT_EQ(xattrValueText("system_u:object_r:bin_t:s0\0"s), "system_u:object_r:bin_t:s0");
  EXPECT_EQ(xattrValueText("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(xattrValueText("\x01\x00\x00\x02"s), "0x01000002");
  EXPECT_EQ(xattrValueText(""), "0x");
  EXPECT_EQ(xattrValueText("\0"s), "0x00");
  // "absent" is also the word for a missing attribute, and a value starting with 0x would look
  // like hex, so both are spelled out in bytes.
  EXPECT_EQ(xattrValueText("absent"), "0x616273656e74");
  EXPECT_EQ(xattrValueText("0x41"), "0x30783431");
  EXPECT_EQ(xattrValueText("line\nbreak"), "0x6c696e650a627265616b");
  EXPECT_EQ(xattrValueText("bad\xff"), "0x626164ff");
}

TEST(PackageExplains, OnlyWhatAnUpgradeChanges) {
  EXPECT_TRUE(packageExplains({}));
  // An upgrade writes a new file, so a new inode and new content are expected. Owner, link count
  // and ACL are not, and each of them alone is enough for false.
  EXPECT_TRUE(packageExplains({{"inode", "", "1", "2"}, {"content", "md5", "a", "b"}}));
  EXPECT_FALSE(packageExplains({{"owner", "", "0:0", "1:1"}}));
  EXPECT_FALSE(packageExplains({{"links", "", "1", "2"}}));
  EXPECT_FALSE(packageExplains({{"acl", "system.posix_acl_access", "absent", "0x02"}}));
}

}  // namespace
}  // namespace integrity
