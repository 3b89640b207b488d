// SPDX-License-Identifier: Apache-2.0

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ctl/baseline.hpp"
#include "ctl/changes.hpp"
#include "ctl/ctl.hpp"
#include "ctl/json.hpp"
#include "ctl/text.hpp"
#include "ctl/verdict.hpp"
#include "scan/digest.hpp"
#include "store/attributecodec.hpp"
#include "temp_dir.hpp"

namespace integrity {
namespace {

using Paths = std::vector<std::string>;

// Checks how two scans of one tree are compared into a Verdict, and how that verdict is turned
// into an exit status, text, JSON and NDJSON. The older side comes first and the newer second, as
// digest pairs or as tree entries with encoded attributes. compareTrees works on paths relative to
// the root and puts the root back on what it reports, after applying the policy's masks and
// excludes. Small builders such as fileAttributes, entry, oneChange and withRule make inputs that
// differ in a few known ways, so an expected list can be exact. markPackaged runs last, on a
// verdict that is already filled in, and reads a dpkg database written to a temporary directory.
TEST(CompareDigests, ChangedMissingAndNewInByteOrder) {
  Verdict verdict;
  // Both lists are out of order on purpose, since the result must be sorted whatever order the
  // input came in. The bytes \xff and \xfe catch a comparison by signed char, which would put them
  // before "goes" and "arrives" instead of after.
  compareDigests({{"z", "1"}, {"same", "s"}, {"changes", "old"}, {"goes", "g"}, {"\xff", "x"}},
                 {{"same", "s"}, {"arrives", "a"}, {"changes", "new"}, {"\xfe", "y"}, {"z", "2"}},
                 &verdict);
  EXPECT_EQ(verdict.changed, (Paths{"changes", "z"}));
  EXPECT_EQ(verdict.missing, (Paths{"goes", "\xff"}));
  EXPECT_EQ(verdict.added, (Paths{"arrives", "\xfe"}));
  // Status 1 stands for differences, 0 for none, and 2 for a verdict with unreadable entries, even
  // when it also has differences.
  EXPECT_EQ(verdictStatus(verdict), 1);
}

// With duplicates on one side, the first pair in the list wins and the later ones are ignored.
// Here the older "a" counts as "1" and equals the newer one; had the last pair won, "2" against
// "1" would have been a change.
TEST(CompareDigests, APathHeldTwiceKeepsTheDigestReturnedFirst) {
  Verdict verdict;
  compareDigests({{"a", "1"}, {"a", "2"}}, {{"a", "1"}}, &verdict);
  EXPECT_TRUE(verdict.changed.empty() && verdict.missing.empty() && verdict.added.empty());
  EXPECT_EQ(verdictStatus(verdict), 0);

  // The same rule on the newer side: "2" comes first, so "a" goes from "1" to "2", although a
  // matching "1" follows it. The verdict can be used again because the first comparison left its
  // lists empty.
  compareDigests({{"a", "1"}}, {{"a", "2"}, {"a", "1"}}, &verdict);
  EXPECT_EQ(verdict.changed, Paths{"a"});
}

TEST(CompareDigests, EmptyReports) {
  Verdict verdict;
  compareDigests({}, {}, &verdict);
  EXPECT_EQ(verdictStatus(verdict), 0);
  compareDigests({}, {{"a", "1"}}, &verdict);
  EXPECT_EQ(verdict.added, Paths{"a"});
  EXPECT_TRUE(verdict.missing.empty());
}

// Paths are compared below each report's root, whatever way the root was
// written, and shown under the group's root; what could not be read, and
// what lies below it, is neither changed nor missing.
TEST(CompareTrees, BelowTheRootWithUnreadableEntriesSetApart) {
  // "dz" is here because its name starts with "d" without lying below it. When "d" is unreadable,
  // "d/x" and "d/y" have to be left out while "dz" is still compared, so the match must stop at a
  // slash and not at a plain string prefix.
  const FileDigests older = digestsBelow({{"/srv/a", "1"},
                                          {"/srv/d/x", "2"},
                                          {"/srv/d/y", "3"},
                                          {"/srv/dz", "4"},
                                          {"/srv/f", "5"},
                                          {"/srv/g", "6"}},
                                         "/srv");
  // A root written with an ending slash gives paths with a double slash. Both spellings must come
  // down to the same relative path, or "a" would show up as missing on one side and new on the
  // other.
  const FileDigests newer = digestsBelow(
      {{"/srv//a", "1"}, {"/srv//dz", "changed"}, {"/srv//g", "changed"}, {"/srv//new", "7"}},
      "/srv/");
  Verdict verdict;
  // "f" is in the older list and not in the newer one, but it is listed as unreadable, so it must
  // not count as missing. The entries are passed with "f" before "d" to show that the verdict
  // sorts them.
  compareTrees(older, newer, {{"f", "open: permission denied"}, {"d", "list: permission denied"}},
               "/srv", &verdict);
  EXPECT_EQ(verdict.changed, (Paths{"/srv/dz", "/srv/g"}));
  // changedTo runs parallel to changed: the element at an index is the newer digest of the path at
  // that index.
  EXPECT_EQ(verdict.changedTo, (Paths{"changed", "changed"}));
  EXPECT_EQ(verdict.missing, Paths{});
  EXPECT_EQ(verdict.added, Paths{"/srv/new"});
  EXPECT_EQ(verdict.unreadable, (std::vector<Unreadable>{{"/srv/d", "list: permission denied"},
                                                         {"/srv/f", "open: permission denied"}}));
  // Two paths changed and one is new, which alone would give 1, but unreadable entries take
  // precedence and make it 2.
  EXPECT_EQ(verdictStatus(verdict), 2);

  Verdict whole;
  // For the root "/" the relative path is "etc/passwd", and joining it again must give one slash,
  // not two.
  compareTrees(digestsBelow({{"//etc/passwd", "1"}}, "/"), digestsBelow({}, "/"), {}, "/", &whole);
  EXPECT_EQ(whole.missing, Paths{"/etc/passwd"});
  EXPECT_EQ(verdictStatus(whole), 1);
}

// --- Verdicts of reports that recorded attributes ---

EntryAttributes fileAttributes() {
  // The common starting point of the attribute tests. The owner is left at its default, which the
  // tests below expect to print as 0:0, and hasSha256 stays unset, so content is compared by MD5
  // unless a test sets it.
  EntryAttributes a;
  a.type = EntryType::kFile;
  a.mode = 0755;
  a.size = 10;
  a.mtimeSec = 1577836800;  // 2020-01-01T00:00:00Z
  a.ctimeSec = 1577836800;
  a.inode = 12;
  a.nlink = 1;
  return a;
}

// Builds an entry that carries attributes. Entries written by hand with an empty third field stand
// for a report that recorded none, which switches the comparison to content only. Directories,
// links and devices are given an empty MD5.
TreeEntry entry(std::string path, std::string md5, const EntryAttributes& a) {
  return {std::move(path), std::move(md5), encodeAttributes(a)};
}

// As long as a real MD5 in hex, and made of hex digits, so these can stand in for digests in the
// dpkg file further down as well.
const std::string kMd5a(32, 'a');
const std::string kMd5b(32, 'b');

// The verdict of one path, /srv/f, whose attributes went from a to b.
Verdict oneChange(const EntryAttributes& a, const EntryAttributes& b, const Policy& policy = {},
                  const std::string& md5a = kMd5a, const std::string& md5b = kMd5a) {
  Verdict verdict;
  // Both MD5 arguments default to the same value, so unless a test passes its own, a difference
  // can come only from the attributes. The path is given relative to the root and comes back as
  // /srv/f.
  compareTrees({entry("f", md5a, a)}, {entry("f", md5b, b)}, {}, "/srv", policy, &verdict);
  return verdict;
}

// Each attribute that changes alone: the changed line of the text verdict
// and the change in JSON.
TEST(AttributeVerdict, EachAttributeChangeWithItsTextAndJson) {
  const EntryAttributes base = fileAttributes();
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(EntryAttributes*);
    const char* text;  // the fields after "changed\t/srv/f"
    const char* json;
  };
  // Some cases show more than their label says. The mtime moves by 86401 seconds, one day and one
  // second. The ctime of -1 second plus 999999999 nanoseconds is one nanosecond before 1970, as
  // nanoseconds count forward even from a negative second. The type case also alters mode and
  // target, yet only the type is reported, because nothing else is compared between two types.
  const Case cases[] = {
      {"mode", [](EntryAttributes* a) { a->mode = 04755; }, "mode 0755 -> 4755",
       R"({"attribute":"mode","from":"0755","to":"4755"})"},
      {"owner", [](EntryAttributes* a) { a->uid = a->gid = 1234; }, "owner 0:0 -> 1234:1234",
       R"({"attribute":"owner","from":"0:0","to":"1234:1234"})"},
      {"size", [](EntryAttributes* a) { a->size = 12; }, "size 10 -> 12",
       R"({"attribute":"size","from":"10","to":"12"})"},
      {"mtime", [](EntryAttributes* a) { a->mtimeSec += 86400 + 1, a->mtimeNsec = 5; },
       "mtime 2020-01-01T00:00:00.000000000Z -> 2020-01-02T00:00:01.000000005Z",
       R"({"attribute":"mtime","from":"2020-01-01T00:00:00.000000000Z","to":"2020-01-02T00:00:01.000000005Z"})"},
      {"ctime", [](EntryAttributes* a) { a->ctimeSec = -1, a->ctimeNsec = 999999999; },
       "ctime 2020-01-01T00:00:00.000000000Z -> 1969-12-31T23:59:59.999999999Z",
       R"({"attribute":"ctime","from":"2020-01-01T00:00:00.000000000Z","to":"1969-12-31T23:59:59.999999999Z"})"},
      {"inode", [](EntryAttributes* a) { a->inode = 13; }, "inode 12 -> 13",
       R"({"attribute":"inode","from":"12","to":"13"})"},
      {"links", [](EntryAttributes* a) { a->nlink = 2; }, "links 1 -> 2",
       R"({"attribute":"links","from":"1","to":"2"})"},
      {"flags", [](EntryAttributes* a) { a->flags = kFlagImmutable | kFlagAppendOnly; },
       "flags - -> ia", R"({"attribute":"flags","from":"-","to":"ia"})"},
      {"type",
       [](EntryAttributes* a) { a->type = EntryType::kSymlink, a->target = "/x", a->mode = 0777; },
       "type file -> symlink", R"({"attribute":"type","from":"file","to":"symlink"})"},
      {"capability",
       [](EntryAttributes* a) {
         // The length is passed because the value contains NUL bytes; built from the literal
         // alone, the string would end after its first byte.
         a->xattrs = {{"security.capability", std::string("\x01\x00\x00\x02\x00\x20", 6)}};
       },
       "xattr security.capability absent -> 0x010000020020",
       R"({"attribute":"xattr","name":"security.capability","from":"absent","to":"0x010000020020"})"},
      {"acl",
       [](EntryAttributes* a) {
         // Again an explicit length, to keep the three NUL bytes at the end.
         a->xattrs = {{"system.posix_acl_access", std::string("\x02\x00\x00\x00", 4)}};
       },
       "acl system.posix_acl_access absent -> 0x02000000",
       R"({"attribute":"acl","name":"system.posix_acl_access","from":"absent","to":"0x02000000"})"},
      {"content by MD5 when a side has no SHA-256",
       [](EntryAttributes* a) { a->hasSha256 = true; },  // and the MD5 below differs
       "content md5 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa -> bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
       R"({"attribute":"content","name":"md5","from":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","to":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryAttributes changed = base;
    c.change(&changed);
    // Only the content case gets a different MD5. Its SHA-256 is present on the changed side
    // alone, so it cannot be compared and the MD5 has to decide.
    const bool content = std::string(c.what).starts_with("content");
    Verdict verdict = oneChange(base, changed, {}, kMd5a, content ? kMd5b : kMd5a);
    verdict.older = Report{std::string(12, '\x01'), "n", "h", "/srv", "d1"};
    verdict.newer = Report{std::string(12, '\x02'), "n", "h", "/srv", "d2"};
    ASSERT_EQ(verdict.changed, Paths{"/srv/f"});
    const std::string text = verdictText(verdict);
    // The first line of the text is skipped, as it is not what this test is about; everything
    // after it must match exactly, so an extra line or field would fail.
    EXPECT_EQ(text.substr(text.find('\n') + 1), std::string("changed\t/srv/f\t") + c.text + "\n");
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(verdictJson(verdict));
    EXPECT_EQ(document["changed"], nlohmann::ordered_json({"/srv/f"}));
    // The expected change is wrapped in its path and parsed, so whitespace does not matter.
    // ordered_json keeps the keys in the order they were written, so the order of the fields is
    // compared too.
    EXPECT_EQ(document["details"],
              nlohmann::ordered_json::parse(std::string(R"([{"path":"/srv/f","changes":[)") +
                                            c.json + "]}]"));
    const std::string ndjson = verdictNdjson(verdict);
    EXPECT_NE(ndjson.find(std::string(R"("changes":[)") + c.json + "]"), std::string::npos)
        << ndjson;
  }
}

TEST(AttributeVerdict, SeveralChangesOneFieldEachBeforeThePackage) {
  EntryAttributes a = fileAttributes();
  // The label has 26 characters and one ending NUL, hence 27. A single NUL at the end is dropped
  // for display, so the value prints as text and not as hex.
  a.xattrs = {{"security.selinux", std::string("system_u:object_r:bin_t:s0\0", 27)}};
  EntryAttributes b = a;
  b.mode = 04755;
  b.uid = b.gid = 1234;
  // This replaces the whole list, so security.selinux disappears as security.ima appears. The two
  // come out sorted by name, not in the order of removal and addition.
  b.xattrs = {{"security.ima", "\x03\x02"}};
  Verdict verdict = oneChange(a, b);
  verdict.older = Report{std::string(12, '\x01'), "n", "h", "/srv", "d1"};
  verdict.packaged = {{"/srv/f", "foo 1.0"}};  // as markPackaged would not set it here
  const std::string text = verdictText(verdict);
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "changed\t/srv/f\tmode 0755 -> 4755\towner 0:0 -> 1234:1234"
            "\txattr security.ima absent -> 0x0302"
            "\txattr security.selinux system_u:object_r:bin_t:s0 -> absent\tpackage foo 1.0\n");
}

// Values are made unambiguous in two steps. The Change itself holds hex when the raw value has a
// control character or could be taken for the word "absent" or for hex. changeText then quotes
// whatever still contains spaces or tabs, since tabs separate the fields of a line.
TEST(AttributeVerdict, NamesAndValuesThatCouldForgeFieldsAreQuoted) {
  EntryAttributes a = fileAttributes();
  a.type = EntryType::kSymlink;
  a.mode = 0777;
  a.target = "/etc/passwd";
  EntryAttributes b = a;
  b.target = "/etc/shadow\tmode 0 -> 1";
  a.xattrs = {{"security.label", "a b"}, {"security.x", "absent"}, {"security.y", "0x12"}};
  b.xattrs = {{"security.label", "c\nd"}, {"security.x", "here"}, {"security.y", "0x13"}};
  const Verdict verdict = oneChange(a, b, {}, "", "");
  // The value "absent" becomes 0x616273656e74, so it cannot be read as an attribute that is not
  // there. The value "0x12" becomes 0x30783132, the hex of its four characters, so it cannot be
  // read as the single byte 0x12. The space in "a b" is harmless here and stays as it is.
  EXPECT_EQ(verdict.changes.at("/srv/f"),
            (std::vector<Change>{{"target", "", "/etc/passwd", "/etc/shadow\tmode 0 -> 1"},
                                 {"xattr", "security.label", "a b", "0x630a64"},
                                 {"xattr", "security.x", "0x616273656e74", "here"},
                                 {"xattr", "security.y", "0x30783132", "0x30783133"}}));
  // The tab becomes \t and each space \x20, so the faked "mode 0 -> 1" stays inside one quoted
  // value and cannot pass for a field of its own.
  EXPECT_EQ(changeText(verdict.changes.at("/srv/f")[0]),
            "target /etc/passwd -> $'/etc/shadow\\tmode\\x200\\x20->\\x201'");
  EXPECT_EQ(changeText(verdict.changes.at("/srv/f")[1]),
            "xattr security.label $'a\\x20b' -> 0x630a64");
}

TEST(AttributeVerdict, DevicesAndAValueThatDiffersOnlyInItsEndingNul) {
  EntryAttributes a = fileAttributes();
  a.type = EntryType::kBlockDevice;
  a.deviceMajor = 8;
  a.deviceMinor = 1;
  a.size = 0;
  a.xattrs = {{"security.selinux", "label"}};
  EntryAttributes b = a;
  b.deviceMinor = 2;
  // Dropping the ending NUL here would print the same label on both sides of the arrow. When the
  // two values differ only in that byte, both are given in hex so that the difference shows.
  b.xattrs = {{"security.selinux", std::string("label\0", 6)}};
  const Verdict verdict = oneChange(a, b, {}, "", "");
  EXPECT_EQ(verdict.changes.at("/srv/f"),
            (std::vector<Change>{{"device", "", "8:1", "8:2"},
                                 {"xattr", "security.selinux", "0x6c6162656c", "0x6c6162656c00"}}));
}

std::string md5Of(const std::string& bytes) {
  unsigned char md[16];
  EVP_Digest(bytes.data(), bytes.size(), md, nullptr, EVP_md5(), nullptr);
  return hexDigest(md);
}

// Returns raw bytes, not hex, because that is the form in which EntryAttributes holds a SHA-256.
std::array<unsigned char, 32> sha256Of(const std::string& bytes) {
  std::array<unsigned char, 32> md{};
  EVP_Digest(bytes.data(), bytes.size(), md.data(), nullptr, EVP_sha256(), nullptr);
  return md;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so "d131" gives the bytes 0xd1 and 0x31, and an odd last digit is
  // ignored. Testing i + 1 against the size, rather than i against the size minus one, keeps the
  // unsigned arithmetic from wrapping on empty input.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Two different 128-byte inputs with the same MD5 (Wang and Yu, 2005): the
// MD5 says nothing changed, the SHA-256 of both records says it did, and the
// MD5 that stayed marks nothing as packaged.
TEST(AttributeVerdict, AnMd5CollisionIsAChangeBySha256) {
  const std::string one = fromHex(
      "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e48883"
      "2571415a085125e8f7cdc99fd91dbdf280373c5bd8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd"
      "02396306d248cda0e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
  const std::string two = fromHex(
      "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e48883"
      "25f1415a085125e8f7cdc99fd91dbd7280373c5bd8823e3156348f5bae6dacd436c919c6dd53e23487da03fd"
      "02396306d248cda0e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");
  // These checks guard the test data itself. With one mistyped digit the MD5s would no longer be
  // equal, and the comparison below would not be about a collision.
  ASSERT_EQ(one.size(), 128U);
  ASSERT_NE(one, two);
  ASSERT_EQ(md5Of(one), "79054025255fb1a26e4bc422aef54eb4");
  ASSERT_EQ(md5Of(two), md5Of(one));

  EntryAttributes a = fileAttributes();
  a.size = 128;
  a.hasSha256 = true;
  a.sha256 = sha256Of(one);
  EntryAttributes b = a;
  b.sha256 = sha256Of(two);
  const std::string md5 = md5Of(one);
  // Both sides get the same MD5, so the SHA-256 values are the only difference left to find.
  Verdict verdict = oneChange(a, b, {}, md5, md5);
  ASSERT_EQ(verdict.changed, Paths{"/srv/f"});
  EXPECT_EQ(
      verdict.changes.at("/srv/f"),
      (std::vector<Change>{{"content", "sha256",
                            "8d12236e5c4ed9f4e790db4d868fd5c399df267e18ff65c1107c328228cffc98",
                            "b9fef2a8fc93b05e7701e97196fda6c4fbeea25ff8e64fdfee7015eca8fa617d"}}));
  EXPECT_EQ(verdict.changedTo, Paths{""});  // that MD5 vouches for nothing

  // Only one side with a SHA-256: the MD5 decides, and it cannot tell.
  b.hasSha256 = false;
  EXPECT_TRUE(oneChange(a, b, {}, md5, md5).changed.empty());
  // Without attributes at all, as korvane scan stores: the MD5 alone.
  Verdict contentOnly;
  compareTrees({{"f", md5, ""}}, {{"f", md5, ""}}, {}, "/srv", Policy{}, &contentOnly);
  EXPECT_TRUE(contentOnly.changed.empty());
}

// Against a report without attributes, only files and their MD5 count, and
// the lines are what they always were; with attributes on both sides, every
// entry takes part.
TEST(AttributeVerdict, ContentOnlyWhenEitherReportHasNoAttributes) {
  EntryAttributes dir = fileAttributes();
  dir.type = EntryType::kDirectory;
  EntryAttributes file = fileAttributes();
  EntryAttributes moved = file;
  moved.mode = 0600;
  // The empty path is the root itself. "d/f" differs from the older reports in its MD5 and also in
  // its mode, so it shows whether the mode was looked at.
  const TreeEntries withAttributes = {entry("", "", dir), entry("d", "", dir),
                                      entry("d/f", kMd5b, moved), entry("link", "", dir)};
  const TreeEntries without = {{"d/f", kMd5a, ""}, {"gone", kMd5a, ""}};

  Verdict verdict;
  // The older side has no attributes, so the new mode 0600 of "d/f" goes unreported and only its
  // MD5 counts. The root, "d" and "link" exist only on the newer side but have no MD5, so they are
  // not listed as new.
  compareTrees(without, withAttributes, {}, "/srv", Policy{}, &verdict);
  EXPECT_EQ(verdict.changed, Paths{"/srv/d/f"});
  EXPECT_EQ(verdict.changedTo, Paths{kMd5b});
  EXPECT_EQ(verdict.missing, Paths{"/srv/gone"});
  EXPECT_EQ(verdict.added, Paths{});  // directories and the like are not new
  EXPECT_TRUE(verdict.changes.empty() && verdict.notable.empty());
  verdict.older = Report{std::string(12, '\x01'), "n", "h", "/srv", "d1"};
  const std::string text = verdictText(verdict);
  EXPECT_EQ(text.substr(text.find('\n') + 1), "changed\t/srv/d/f\nmissing\t/srv/gone\n");
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(verdictJson(verdict));
  // Both keys stay in the JSON as empty arrays, so a reader need not test whether they are there.
  EXPECT_EQ(document["details"], nlohmann::ordered_json::array());
  EXPECT_EQ(document["notable"], nlohmann::ordered_json::array());

  Verdict both;
  const TreeEntries older = {entry("", "", dir), entry("d", "", dir), entry("d/f", kMd5a, file)};
  // The same newer tree, now against a side with attributes: the mode change appears beside the
  // content, and "link" counts as new. Its mark says directory because marks go by the recorded
  // type, not by the name.
  compareTrees(older, withAttributes, {}, "/srv", Policy{}, &both);
  EXPECT_EQ(both.changed, Paths{"/srv/d/f"});
  EXPECT_EQ(both.changes.at("/srv/d/f"),
            (std::vector<Change>{{"mode", "", "0755", "0600"}, {"content", "md5", kMd5a, kMd5b}}));
  EXPECT_EQ(both.added, Paths{"/srv/link"});
  EXPECT_EQ(both.notable.at("/srv/link"), std::vector<std::string>{"directory"});

  // The root itself is shown as the root, and compared like any entry.
  EntryAttributes open = dir;
  open.mode = 0777;
  Verdict root;
  // With the root "/" the empty relative path must come out as "/", neither empty nor doubled.
  compareTrees(older, {entry("", "", open), entry("d", "", dir), entry("d/f", kMd5a, file)}, {},
               "/", Policy{}, &root);
  EXPECT_EQ(root.changed, Paths{"/"});
  EXPECT_EQ(root.changes.at("/"), (std::vector<Change>{{"mode", "", "0755", "0777"}}));
}

TEST(AttributeVerdict, NotableMarksOfNewEntries) {
  // Each call starts from a fresh regular file with mode 0755, which has no marks, so a mark in
  // the result comes from what the lambda set or from the path.
  const auto marks = [](void (*set)(EntryAttributes*), const char* path = "/srv/n") {
    EntryAttributes a = fileAttributes();
    set(&a);
    return notableMarks(a, path);
  };
  using Marks = std::vector<std::string>;
  EXPECT_EQ(marks([](EntryAttributes*) {}), Marks{});
  // 06755 is 04000 for setuid plus 02000 for setgid on top of 0755; the marks come in that order.
  EXPECT_EQ(marks([](EntryAttributes* a) { a->mode = 06755; }), (Marks{"setuid", "setgid"}));
  EXPECT_EQ(marks([](EntryAttributes* a) { a->mode = 0666; }), Marks{"world-writable"});
  EXPECT_EQ(marks([](EntryAttributes* a) {
              a->xattrs = {{"security.capability", "\x01"}};
            }),
            Marks{"capabilities"});
  EXPECT_EQ(marks([](EntryAttributes* a) { a->type = EntryType::kDirectory, a->mode = 02777; }),
            (Marks{"directory", "world-writable"}));  // setgid on a directory is no mark
  EXPECT_EQ(marks([](EntryAttributes* a) { a->type = EntryType::kDirectory, a->mode = 01777; }),
            Marks{"directory"});  // a sticky directory, as /tmp
  // The permission bits of a symlink are normally 0777 and do not control access, so they must not
  // count as world-writable.
  EXPECT_EQ(marks([](EntryAttributes* a) { a->type = EntryType::kSymlink, a->mode = 0777; }),
            Marks{"symlink"});
  EXPECT_EQ(marks([](EntryAttributes* a) { a->type = EntryType::kCharDevice; }, "/dev/null"),
            Marks{"char-device"});
  EXPECT_EQ(marks([](EntryAttributes* a) { a->type = EntryType::kBlockDevice; }, "/tmp/sda"),
            (Marks{"block-device", "device-outside-dev"}));
  // "/devices/x" begins with the letters "/dev" but is not below that directory, so the check has
  // to include the slash.
  EXPECT_EQ(marks([](EntryAttributes* a) { a->type = EntryType::kCharDevice; }, "/devices/x"),
            (Marks{"char-device", "device-outside-dev"}));

  EntryAttributes suid = fileAttributes();
  suid.mode = 04755;
  EntryAttributes plain = fileAttributes();
  Verdict verdict;
  // The older side holds only the root, but with attributes. Without any, the comparison would
  // fall back to content only and new entries would get no marks.
  compareTrees({entry("", "", plain)},
               {entry("", "", plain), entry("a", kMd5a, plain), entry("s", kMd5a, suid)}, {},
               "/srv", Policy{}, &verdict);
  EXPECT_EQ(verdict.added, (Paths{"/srv/a", "/srv/s"}));
  verdict.older = Report{std::string(12, '\x01'), "n", "h", "/srv", "d1"};
  const std::string text = verdictText(verdict);
  // A new entry without marks gets no extra field, and in the JSON below it is left out of
  // "notable" altogether.
  EXPECT_EQ(text.substr(text.find('\n') + 1), "new\t/srv/a\nnew\t/srv/s\tsetuid\n");
  EXPECT_EQ(nlohmann::ordered_json::parse(verdictJson(verdict))["notable"],
            nlohmann::ordered_json::parse(R"([{"path":"/srv/s","marks":["setuid"]}])"));
  EXPECT_NE(verdictNdjson(verdict).find(R"("path":"/srv/s",)"), std::string::npos);
  EXPECT_NE(verdictNdjson(verdict).find(R"("notable":["setuid"])"), std::string::npos);
}

Policy withRule(std::vector<std::string> paths, std::vector<std::string> ignore) {
  Policy policy;
  SelectRule rule;
  rule.paths = std::move(paths);
  // EXPECT is used and not ASSERT, because a fatal assertion needs a function that returns void. A
  // name that addIgnore turns down fails the test and is printed with the failure.
  for (const std::string& name : ignore) EXPECT_TRUE(addIgnore(name, &rule)) << name;
  std::string error;
  EXPECT_TRUE(policy.addRule(rule, &error)) << error;
  return policy;
}

TEST(AttributeVerdict, MasksLeaveOutWhatTheyIgnore) {
  EntryAttributes a = fileAttributes();
  // The two sides differ in mode and mtime, so the number of changes left tells which masks
  // applied: one when only the mtime is masked, none when both are, and two when the rule is for
  // another path.
  EntryAttributes b = a;
  b.mode = 0644;
  b.mtimeSec += 1;
  const Policy mtime = withRule({"/srv/*"}, {"mtime", "ctime"});
  EXPECT_EQ(oneChange(a, b, mtime).changes.at("/srv/f"),
            (std::vector<Change>{{"mode", "", "0755", "0644"}}));
  const Policy both = withRule({"/srv/f"}, {"mtime", "mode"});
  EXPECT_TRUE(oneChange(a, b, both).changed.empty());
  const Policy elsewhere = withRule({"/other/**"}, {"mtime", "mode"});
  EXPECT_EQ(oneChange(a, b, elsewhere).changes.at("/srv/f").size(), 2U);

  // Content masked: the MD5 that differs is no change either.
  const Policy content = withRule({"/srv/f"}, {"content"});
  EXPECT_TRUE(oneChange(a, a, content, kMd5a, kMd5b).changed.empty());
  Verdict contentOnly;
  compareTrees({{"f", kMd5a, ""}}, {{"f", kMd5b, ""}}, {}, "/srv", content, &contentOnly);
  EXPECT_TRUE(contentOnly.changed.empty());

  // A type masked: nothing else is compared between two types.
  EntryAttributes link = a;
  link.type = EntryType::kSymlink;
  EXPECT_TRUE(oneChange(a, link, withRule({"/srv/f"}, {"type"})).changed.empty());

  // The last matching rule counts alone.
  Policy layered = withRule({"/srv/**"}, {"mode", "mtime"});
  // This rule ignores nothing. As it is added last and matches /srv/f, it replaces the mask of the
  // wider rule instead of adding to it, so both changes are back.
  SelectRule strict;
  strict.paths = {"/srv/f"};
  std::string error;
  ASSERT_TRUE(layered.addRule(strict, &error));
  EXPECT_EQ(oneChange(a, b, layered).changes.at("/srv/f").size(), 2U);
}

TEST(AttributeVerdict, AGrowingFileIsNoChangeWhileItOnlyGrows) {
  // The mask forgives a change of size, times and content together, on the condition that the size
  // went up. Here it goes from 10 to 20 with later times, so nothing is left to report.
  const Policy growing = withRule({"/srv/*"}, {"growing"});
  EntryAttributes a = fileAttributes();
  a.hasSha256 = true;
  EntryAttributes grown = a;
  grown.size = 20;
  grown.mtimeSec += 60;
  grown.ctimeSec += 60;
  grown.sha256[0] = 1;
  EXPECT_TRUE(oneChange(a, grown, growing, kMd5a, kMd5b).changed.empty());
  // Without the mask, all of it counts.
  EXPECT_EQ(oneChange(a, grown, {}, kMd5a, kMd5b).changes.at("/srv/f").size(), 4U);

  // Shrunk (rotated in place), or the same size rewritten: a change.
  EntryAttributes shrunk = grown;
  shrunk.size = 5;
  // The size went from 10 to 5, so the mask gives no cover and all four changes return. The MD5s
  // are equal here; the content change comes from the SHA-256.
  EXPECT_EQ(oneChange(a, shrunk, growing).changes.at("/srv/f").size(), 4U);
  EntryAttributes rewritten = a;
  rewritten.sha256[0] = 1;
  EXPECT_EQ(
      oneChange(a, rewritten, growing).changes.at("/srv/f"),
      (std::vector<Change>{{"content", "sha256",
                            "0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000"}}));
  // Grown, but its mtime went back: the mtime counts. Its mode always does.
  EntryAttributes backdated = grown;
  backdated.mtimeSec = a.mtimeSec - 1;
  backdated.mode = 0777;
  // Size, ctime and content are still forgiven, as the file did grow. The mtime is one second
  // earlier than before, which appending does not cause, so it is reported next to the mode.
  EXPECT_EQ(oneChange(a, backdated, growing).changes.at("/srv/f"),
            (std::vector<Change>{{"mode", "", "0755", "0777"},
                                 {"mtime", "", "2020-01-01T00:00:00.000000000Z",
                                  "2019-12-31T23:59:59.000000000Z"}}));
}

TEST(AttributeVerdict, NewAndMissingMasksAndExcludesOnBothSides) {
  const EntryAttributes a = fileAttributes();
  // Every difference here is an entry present on one side only, since all entries share the same
  // attributes. "proc" itself is absent from the newer side, so the exclude has to cover the
  // directory as well as what lies below it.
  const TreeEntries older = {entry("log", "", a), entry("log/syslog.1", kMd5a, a),
                             entry("proc", "", a), entry("proc/1", kMd5a, a), entry("x", kMd5a, a)};
  const TreeEntries newer = {entry("log", "", a), entry("log/syslog.2.gz", kMd5a, a),
                             entry("new", kMd5a, a), entry("proc/2", kMd5a, a),
                             entry("x", kMd5a, a)};
  const std::vector<Unreadable> unreadable = {{"proc/3", "open: permission denied"}};

  Verdict plain;
  compareTrees(older, newer, unreadable, "/", Policy{}, &plain);
  EXPECT_EQ(plain.missing, (Paths{"/log/syslog.1", "/proc", "/proc/1"}));
  EXPECT_EQ(plain.added, (Paths{"/log/syslog.2.gz", "/new", "/proc/2"}));
  EXPECT_EQ(verdictStatus(plain), 2);

  Policy policy = withRule({"/log/*"}, {"new", "missing"});
  std::string error;
  ASSERT_TRUE(policy.addExclude("/proc", &error));
  Verdict masked;
  // The rule drops both rotated logs and the exclude drops everything at or below /proc on both
  // sides, which leaves /new. The unreadable entry goes with it, so the status is 1 and not 2.
  compareTrees(older, newer, unreadable, "/", policy, &masked);
  EXPECT_EQ(masked.missing, Paths{});
  EXPECT_EQ(masked.added, Paths{"/new"});
  EXPECT_TRUE(masked.unreadable.empty());  // excluded, so not looked at
  EXPECT_EQ(verdictStatus(masked), 1);

  // Only new entries allowed: a rotated file that went is still missing.
  Verdict onlyNew;
  // No exclude this time, so the entries of /proc return. The mask works in one direction:
  // syslog.2.gz may appear, but syslog.1 may not vanish.
  compareTrees(older, newer, {}, "/", withRule({"/log/*"}, {"new"}), &onlyNew);
  EXPECT_EQ(onlyNew.missing, (Paths{"/log/syslog.1", "/proc", "/proc/1"}));
  EXPECT_EQ(onlyNew.added, (Paths{"/new", "/proc/2"}));

  // Excludes apply to content-only verdicts too.
  Verdict contentOnly;
  compareTrees(FileDigests{{"proc/1", kMd5a}, {"x", kMd5a}}, FileDigests{{"x", kMd5b}}, {}, "/",
               &contentOnly);
  EXPECT_EQ(contentOnly.missing, Paths{"/proc/1"});
  Verdict excluded;
  // treeEntriesOf turns plain digests into entries, which gives access to the overload that takes
  // a policy. The exclude is written as the absolute "/proc" and still matches the relative
  // "proc/1".
  compareTrees(treeEntriesOf({{"proc/1", kMd5a}, {"x", kMd5a}}), treeEntriesOf({{"x", kMd5b}}), {},
               "/", policy, &excluded);
  EXPECT_EQ(excluded.missing, Paths{});
  EXPECT_EQ(excluded.changed, Paths{"/x"});
}

TEST(AttributeVerdict, UnreadableEntriesHideWhatLiesBelowThem) {
  const EntryAttributes a = fileAttributes();
  EntryAttributes b = a;
  b.mode = 0700;
  Verdict verdict;
  // Three differences are hidden at once: the new mode of "d", the new mode of "d/f", and the
  // missing "d/g". Since "d" could not be listed, the absence of something below it proves
  // nothing.
  compareTrees({entry("d", "", a), entry("d/f", kMd5a, a), entry("d/g", kMd5a, a)},
               {entry("d", "", b), entry("d/f", kMd5a, b)}, {{"d", "list: permission denied"}},
               "/srv", Policy{}, &verdict);
  EXPECT_EQ(verdict.changed, Paths{});
  EXPECT_EQ(verdict.missing, Paths{});
  EXPECT_EQ(verdict.unreadable, (std::vector<Unreadable>{{"/srv/d", "list: permission denied"}}));
}

// The packaged mark: the new MD5 is dpkg's, and nothing but what an upgrade
// changes (content, size, times, inode) changed.
TEST(AttributeVerdict, PackagedOnlyWhenAnUpgradeExplainsEveryChange) {
  EXPECT_TRUE(packageExplains({{"content", "md5", "a", "b"},
                               {"size", "", "1", "2"},
                               {"mtime", "", "x", "y"},
                               {"ctime", "", "x", "y"},
                               {"inode", "", "1", "2"}}));
  // One change outside the list is enough to refuse, even beside a content change that an upgrade
  // would explain.
  EXPECT_FALSE(packageExplains({{"content", "md5", "a", "b"}, {"mode", "", "0755", "4755"}}));
  EXPECT_FALSE(packageExplains({{"xattr", "security.capability", "absent", "0x01"}}));

  testing::ScopedTempDir dir;
  // A minimal dpkg database: the status file supplies the name and version that make up "foo 1.0",
  // and the md5sums file lists paths without their leading slash. Pointing dpkgDir at it keeps the
  // result independent of the packages on the machine that runs the test.
  dir.write("dpkg/status",
            "Package: foo\nStatus: install ok installed\nArchitecture: amd64\n"
            "Version: 1.0\n\n");
  dir.write("dpkg/info/foo.md5sums",
            kMd5b + "  srv/lib.so\n" + kMd5b + "  srv/suid\n" + kMd5b + "  srv/same\n");
  CtlOptions options;
  options.dpkgDir = dir / "dpkg";
  EntryAttributes a = fileAttributes();
  a.hasSha256 = true;
  EntryAttributes upgraded = a;
  upgraded.size = 20;
  upgraded.inode = 99;
  upgraded.mtimeSec += 10;
  upgraded.sha256[0] = 1;
  EntryAttributes suid = upgraded;
  suid.mode = 04755;
  EntryAttributes collided = a;
  collided.sha256[0] = 2;
  Verdict verdict;
  verdict.newer.Path = "/srv";
  compareTrees({entry("lib.so", kMd5a, a), entry("same", kMd5b, a), entry("suid", kMd5a, a)},
               {entry("lib.so", kMd5b, upgraded), entry("same", kMd5b, collided),
                entry("suid", kMd5b, suid)},
               {}, "/srv", Policy{}, &verdict);
  ASSERT_EQ(verdict.changed, (Paths{"/srv/lib.so", "/srv/same", "/srv/suid"}));
  markPackaged(options, &verdict);
  // All three files now have the MD5 that dpkg lists. "lib.so" changed only in content, size,
  // mtime and inode, so it is marked. "suid" also gained the setuid bit, which an upgrade does not
  // explain here. "same" kept its MD5 while its SHA-256 changed, so its changedTo is empty and
  // matches no package.
  EXPECT_EQ(verdict.packaged, (std::map<std::string, std::string>{{"/srv/lib.so", "foo 1.0"}}));
}

}  // namespace
}  // namespace integrity
