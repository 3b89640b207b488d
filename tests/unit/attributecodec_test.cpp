// SPDX-License-Identifier: Apache-2.0

#include "store/attributecodec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace integrity {
namespace {

// Round-trips EntryAttributes through encodeAttributes and decodeAttributes, then hands the
// decoder damaged records that it has to refuse. regularFile builds the densely filled sample the
// tests start from. The round trip uses it whole, the size test strips its xattrs and hash, and
// the refusal test encodes it once and breaks that record in several ways.
EntryAttributes regularFile() {
  EntryAttributes a;
  a.type = EntryType::kFile;
  a.mode = 04755;
  a.uid = 0;
  a.gid = 0;
  a.size = 123456;
  a.mtimeSec = 1700000000;
  a.mtimeNsec = 123456789;
  a.ctimeSec = 1700000100;
  a.ctimeNsec = 999999999;
  a.inode = 4242;
  a.nlink = 1;
  a.flags = kFlagImmutable;
  // The explicit length keeps all 6 bytes. Built from the bare literal, the string would end at
  // the first NUL, after one byte.
  a.xattrs = {{"security.capability", std::string("\x01\x00\x00\x02\x00\x20", 6)},
              {"security.selinux", "system_u:object_r:bin_t:s0"}};
  a.hasSha256 = true;
  for (std::size_t i = 0; i < a.sha256.size(); ++i) a.sha256[i] = static_cast<unsigned char>(i);
  return a;
}

TEST(AttributeCodec, EveryKindOfEntryReadsBackAsWritten) {
  std::vector<EntryAttributes> cases;
  cases.push_back(regularFile());
  EntryAttributes link;
  link.type = EntryType::kSymlink;
  link.mode = 0777;
  // A NUL and a newline inside the target show that it is stored by length: 7 + 1 + 4 + 1 = 13
  // bytes.
  link.target = std::string("/etc/sh\0adow\n", 13);
  cases.push_back(link);
  EntryAttributes device;
  device.type = EntryType::kBlockDevice;
  device.deviceMajor = 259;
  device.deviceMinor = 1048575;
  cases.push_back(device);
  EntryAttributes extremes;
  extremes.type = EntryType::kSocket;
  extremes.uid = std::numeric_limits<std::uint32_t>::max();
  extremes.size = std::numeric_limits<std::uint64_t>::max();
  extremes.mtimeSec = std::numeric_limits<std::int64_t>::min();
  extremes.ctimeSec = std::numeric_limits<std::int64_t>::max();
  extremes.inode = std::numeric_limits<std::uint64_t>::max();
  cases.push_back(extremes);
  EntryAttributes before1970;
  before1970.type = EntryType::kDirectory;
  // One day before the epoch, so a negative time must come back negative.
  before1970.mtimeSec = -86400;
  before1970.ctimeSec = 5;
  cases.push_back(before1970);
  for (const EntryAttributes& a : cases) {
    SCOPED_TRACE(entryTypeName(a.type));
    const std::string record = encodeAttributes(a);
    std::optional<EntryAttributes> back = decodeAttributes(record);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
  }
}

TEST(AttributeCodec, ATypicalFileCostsAFewDozenBytes) {
  // The stored size of a report hangs on this record: numbers as varints,
  // the ctime beside the mtime.
  EntryAttributes a = regularFile();
  a.xattrs.clear();
  a.hasSha256 = false;
  // A raw SHA-256 alone takes 32 bytes, so the limit holds only with the hash and xattrs cleared
  // above.
  EXPECT_LE(encodeAttributes(a).size(), 32U);
}

TEST(AttributeCodec, RefusesWhatItDidNotWrite) {
  const std::string good = encodeAttributes(regularFile());
  // Byte 0 is the version, byte 1 the type and byte 2 the presence bits, so each splice changes
  // one of them and keeps the rest valid.
  std::vector<std::string> bad = {
      "",
      std::string(1, '\x01'),
      "\x02" + good.substr(1),                      // another version
      good.substr(0, 1) + "\x09" + good.substr(2),  // an unknown type
      good.substr(0, 2) + "\x40" + good.substr(3),  // an unknown presence bit
      good.substr(0, 1) + "\x01" + good.substr(2),  // a SHA-256 on a directory
      good + "x",                                   // trailing bytes
      std::string("\x01\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",
                  14),  // varint too long
  };
  // Adds each proper prefix, from 0 bytes to one short of the whole. The whole record stays out
  // because it does decode.
  for (std::size_t cut = 0; cut < good.size(); ++cut) bad.push_back(good.substr(0, cut));
  for (const std::string& record : bad) {
    SCOPED_TRACE(record.size());
    EXPECT_FALSE(decodeAttributes(record).has_value());
  }
}

}  // namespace
}  // namespace integrity
