// SPDX-License-Identifier: Apache-2.0

#include "ctl/packages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "scan/digest.hpp"
#include "temp_dir.hpp"

namespace integrity {
namespace {

using testing::CapturedFd;
using testing::ScopedTempDir;

// Digests are compared as text, 32 hexadecimal digits for MD5. Each record in the tests below
// repeats one digit, so a mismatch shows at once which record was taken.
const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kC(32, 'c');
const std::string kD(32, 'd');
const std::string kE(32, 'e');
const std::string kF(32, 'f');
const std::string k1(32, '1');
const std::string k3(32, '3');
const std::string k9(32, '9');

// A dpkg admin directory as /var/lib/dpkg lays it out.
void writeAdminDir(const ScopedTempDir& dir) {
  // The last word of Status decides: fooconf is on hold but installed and counts, while oldpkg has
  // only its config files left and does not. Of the Conffiles lines, the obsolete one and the one
  // with newconffile in place of a digest give no record; the remove-on-upgrade one does.
  dir.write("dpkg/status", R"(Package: coreutils
Essential: yes
Status: install ok installed
Architecture: amd64
Version: 9.1-1
Description: GNU core utilities
 This package contains the basic file utilities.
 .

Package: libfoo1
Status: install ok installed
Architecture: amd64
Multi-Arch: same
Version: 2.0-3

Package: fooconf
Status: hold ok installed
Architecture: all
Version: 1.5
Conffiles:
 /etc/foo.conf 11111111111111111111111111111111
 /etc/foo old.conf eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee obsolete
 /etc/foo-new.conf newconffile
 /etc/foo-going.conf 33333333333333333333333333333333 remove-on-upgrade
Description: configuration

Package: oldpkg
Status: deinstall ok config-files
Architecture: amd64
Version: 0.9
Conffiles:
 /etc/old.conf ffffffffffffffffffffffffffffffff

Package: diverter
Status: install ok installed
Architecture: all
Version: 1.0
)");
  // Paths in md5sums files have no leading slash. usr/binary/x is there to show that the /bin
  // alias ends at a whole path component: /binary/x must not be found through it.
  dir.write("dpkg/info/coreutils.md5sums", R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  bin/ls
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb  usr/bin/sort
cccccccccccccccccccccccccccccccc  bin/tool
dddddddddddddddddddddddddddddddd  usr/share/common/file
eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee  usr/bin/local-div
ffffffffffffffffffffffffffffffff  usr/binary/x
)");
  // Upper-case hexadecimal digits are read as their lower-case equal.
  dir.write("dpkg/info/libfoo1:amd64.md5sums",
            R"(BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB  usr/lib/x86_64-linux-gnu/libfoo.so.1
aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  usr/share/common/file
)");
  // Left behind by a package that was removed: none of it counts.
  dir.write("dpkg/info/oldpkg.md5sums", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  usr/bin/old\n");
  dir.write("dpkg/info/diverter.md5sums", "99999999999999999999999999999999  usr/bin/tool\n");
  // Each diversion takes three lines: the path, the name it is moved to, and the package that
  // diverts it. A colon stands for a local diversion, which belongs to no package, so coreutils'
  // local-div moves and nothing is recorded at the old path.
  dir.write("dpkg/diversions", R"(/usr/bin/tool
/usr/bin/tool.real
diverter
/usr/bin/local-div
/usr/bin/local-div.orig
:
)");
}

TEST(FindPackagedFiles, ReadsInstalledPackagesThroughAliasesAndDiversions) {
  ScopedTempDir dir;
  writeAdminDir(dir);
  struct Case {
    std::string path;
    std::vector<PackagedFile> records;
  };
  const PackagedFile coreutilsLs{"coreutils", "9.1-1", kA};
  const PackagedFile libfoo{"libfoo1:amd64", "2.0-3", kB};
  // An empty list means that the path must be absent from the result. For /bin/tool.real, the
  // record bin/tool is the same file as /usr/bin/tool, which is diverted to /usr/bin/tool.real,
  // and the alias leads there again, so aliases have to work both for records and for the paths
  // asked for.
  const std::vector<Case> cases = {
      // Recorded through the /bin alias, asked for by either name.
      {"/usr/bin/ls", {coreutilsLs}},
      {"/bin/ls", {coreutilsLs}},
      {"/bin/sort", {{"coreutils", "9.1-1", kB}}},
      {"/usr/lib/x86_64-linux-gnu/libfoo.so.1", {libfoo}},
      {"/lib/x86_64-linux-gnu/libfoo.so.1", {libfoo}},
      {"/binary/x", {}},
      // Two packages record one file: both, by package name.
      {"/usr/share/common/file", {{"coreutils", "9.1-1", kD}, {"libfoo1:amd64", "2.0-3", kA}}},
      {"/etc/foo.conf", {{"fooconf", "1.5", k1}}},
      {"/etc/foo-going.conf", {{"fooconf", "1.5", k3}}},
      {"/etc/foo old.conf", {}},
      {"/etc/foo-new.conf", {}},
      {"/etc/old.conf", {}},
      {"/usr/bin/old", {}},
      // coreutils' tool is diverted, the diverter's own stays in place.
      {"/usr/bin/tool", {{"diverter", "1.0", k9}}},
      {"/usr/bin/tool.real", {{"coreutils", "9.1-1", kC}}},
      {"/bin/tool.real", {{"coreutils", "9.1-1", kC}}},
      {"/usr/bin/local-div", {}},
      {"/usr/bin/local-div.orig", {{"coreutils", "9.1-1", kE}}},
      {"/usr/bin/unknown", {}},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  CapturedFd err(2);
  // One call looks up the whole list, and the result is keyed by each path as it was asked for, so
  // /bin/ls and /usr/bin/ls have entries of their own.
  const PackagedFiles packaged = findPackagedFiles(paths, dir / "dpkg");
  EXPECT_TRUE(err.logMessages().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = packaged.find(c.path);
    if (c.records.empty()) {
      EXPECT_EQ(found, packaged.end());
    } else {
      // Fatal, because the next line dereferences found.
      ASSERT_NE(found, packaged.end());
      EXPECT_EQ(found->second, c.records);
    }
  }
}

TEST(FindPackagedFiles, BadFilesAreLoggedOnceEachAndTheirOtherLinesUsed) {
  ScopedTempDir dir;
  dir.write("dpkg/status",
            "Package: a\nStatus: install ok installed\nVersion: 1\nnot a field\nnor this\n\n"
            "Package: b\nStatus: install ok installed\nVersion: 2\n\n"
            "Package: c\nStatus: install ok installed\nVersion: 3\n");
  dir.write("dpkg/info/a.md5sums", "garbage\n" + kA + " usr/bin/one-space\n" + kA +
                                       "  usr/bin/a\n" + "zz" + kA.substr(2) + "  usr/bin/z\n");
  // A directory in place of a file: it opens, and every read fails.
  std::filesystem::create_directories(dir / "dpkg/info/b.md5sums");
  dir.write("dpkg/info/c.md5sums", kC + "  usr/bin/c");  // no final newline
  // The third line of the group is missing. The broken group is reported as one malformed line, at
  // the line where it starts.
  dir.write("dpkg/diversions", "/usr/bin/x\n/usr/bin/x.real\n");
  const std::vector<std::string> paths = {"/usr/bin/a", "/usr/bin/z", "/usr/bin/c"};
  CapturedFd err(2);
  const PackagedFiles packaged = findPackagedFiles(paths, dir / "dpkg");
  const std::vector<std::string> expected = {
      "read " + dir / "dpkg/diversions" + ": 1 malformed line left out, the first at line 1",
      "read " + dir / "dpkg/status" + ": 2 malformed lines left out, the first at line 4",
      "read " + dir / "dpkg/info/a.md5sums" + ": 3 malformed lines left out, the first at line 1",
      "read " + dir / "dpkg/info/b.md5sums" + ": is a directory; its records after line 0 left out",
  };
  // Comparing the whole list also fixes the order of the messages and shows that nothing was
  // logged for c.
  EXPECT_EQ(err.logMessages(), expected);
  const PackagedFiles want = {{"/usr/bin/a", {{"a", "1", kA}}}, {"/usr/bin/c", {{"c", "3", kC}}}};
  EXPECT_EQ(packaged, want);
}

TEST(FindPackagedFiles, AMissingDatabaseIsSaidOnceAndGivesNothing) {
  ScopedTempDir dir;
  const std::vector<std::string> paths = {"/usr/bin/ls", "/etc/passwd"};
  CapturedFd err(2);
  // Two paths are asked for, yet the missing directory gives a single message.
  EXPECT_TRUE(findPackagedFiles(paths, dir / "none").empty());
  const std::vector<std::string> expected = {"open dpkg database " + dir / "none" +
                                             ": no such file or directory; no package data"};
  EXPECT_EQ(err.logMessages(), expected);
}

TEST(FindPackagedFiles, AnAdminDirectoryWithoutStatusHasNoInstalledPackages) {
  ScopedTempDir dir;
  writeAdminDir(dir);
  // The md5sums files stay, but without status nothing says which packages are installed, so their
  // records do not count.
  std::filesystem::remove(dir / "dpkg/status");
  const std::vector<std::string> paths = {"/usr/bin/ls"};
  CapturedFd err(2);
  EXPECT_TRUE(findPackagedFiles(paths, dir / "dpkg").empty());
  const std::vector<std::string> expected = {"open " + dir / "dpkg/status" +
                                             ": no such file or directory; its records left out"};
  EXPECT_EQ(err.logMessages(), expected);
}

TEST(MatchingPackage, NamesTheFirstRecordWithTheNewDigest) {
  const PackagedFiles packaged = {
      {"/usr/share/common/file", {{"coreutils", "9.1-1", kD}, {"libfoo1:amd64", "2.0-3", kA}}}};
  struct Case {
    std::string path;
    std::string digest;
    std::optional<std::string> package;
  };
  const std::vector<Case> cases = {
      {"/usr/share/common/file", kD, "coreutils 9.1-1"},
      {"/usr/share/common/file", kA, "libfoo1:amd64 2.0-3"},
      {"/usr/share/common/file", kB, std::nullopt},
      {"/usr/bin/other", kA, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.digest);
    // The digest chooses among the records of a path, so the same file can name either package. A
    // known path with another digest and an unknown path both give nullopt.
    EXPECT_EQ(matchingPackage(packaged, c.path, c.digest), c.package);
  }
}

// The first line a shell command prints.
std::string firstLineOf(const std::string& command) {
  // pclose as the deleter closes the pipe and waits for the shell on each way out; unique_ptr does
  // not call it when popen returned null.
  const std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::array<char, 512> line{};
  // A command that could not be started and one that printed nothing both give an empty string,
  // which the caller has to check. A line of more than 511 characters is cut there.
  if (!pipe || std::fgets(line.data(), line.size(), pipe.get()) == nullptr) return "";
  std::string text = line.data();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(FindPackagedFiles, ThisMachinesDpkgRecordsItsOwnFiles) {
  struct stat info {};
  if (::stat("/var/lib/dpkg/status", &info) != 0) GTEST_SKIP() << "not a Debian system";
  // dpkg records its program as usr/bin/dpkg, coreutils records ls as bin/ls
  // (which `dpkg -S /usr/bin/ls` does not find on a merged /usr).
  const std::vector<std::pair<std::string, std::string>> files = {{"/usr/bin/dpkg", "dpkg"},
                                                                  {"/usr/bin/ls", "coreutils"}};
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.first);
  const PackagedFiles packaged = findPackagedFiles(paths);
  for (const auto& [path, package] : files) {
    SCOPED_TRACE(path);
    // The single quotes keep the shell from expanding ${...}, which is meant for dpkg-query. The
    // format yields the package, a space and the version, the form that matchingPackage returns.
    const std::string installed =
        firstLineOf("dpkg-query -W -f='${binary:Package} ${Version}' " + package);
    ASSERT_FALSE(installed.empty());
    // Digests the file as it is on disk, so this holds only while the file is the one its package
    // installed. A nullopt does not equal any string, so a missing record fails here too.
    EXPECT_EQ(matchingPackage(packaged, path, sumFile(path)), installed);
  }
}

}  // namespace
}  // namespace integrity
