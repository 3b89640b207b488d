// SPDX-License-Identifier: Apache-2.0

// What the package manager installed: the MD5 that dpkg records for a file of
// an installed package, read from dpkg's database (the admin directory,
// /var/lib/dpkg), so that korvanectl can tell a change an upgrade made from
// any other.
//
// Where the records come from: info/KEY.md5sums of each installed package
// ("MD5  path", path relative to /), and the Conffiles of its stanza in
// status. A package counts when its Status ends in "installed" (or in
// "triggers-pending" or "triggers-awaited", whose files are all in place);
// KEY is NAME, or NAME:ARCH for a Multi-Arch: same package, as dpkg names the
// file. Obsolete conffiles (no longer shipped) and conffiles whose digest is
// no MD5 ("newconffile") do not count.
//
// Paths: /bin, /sbin, /lib, /lib32, /lib64, /libo32 and /libx32 are taken as
// the aliases of the same directories under /usr (Debian 12 merges /usr), in
// both directions: a file recorded as "bin/ls" answers for /usr/bin/ls and
// for /bin/ls alike. The aliases apply to the diversions too.
//
// Diversions (the diversions file): a file that a package other than the
// diverting one records at a diverted path is installed at the diverted-to
// path, so its record answers for the diverted-to path; the diverting
// package's own record answers for the original path. A local diversion
// (":") diverts every package's file.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace integrity {

// One installed package's record of one file.
struct PackagedFile {
  std::string package;  // NAME, or NAME:ARCH for Multi-Arch: same (dpkg-query's ${binary:Package})
  std::string version;
  std::string digest;  // 32 lowercase hexadecimal digits

  bool operator==(const PackagedFile&) const = default;
};

// Requested path -> the records that answer for it, ordered by package, then
// version, then digest, without duplicates. A path no installed package
// records is absent.
using PackagedFiles = std::map<std::string, std::vector<PackagedFile>>;

// The records of the absolute paths in paths, read from the dpkg database in
// adminDir. Reads the md5sums files one line at a time and keeps only what
// answers for paths, so memory grows with paths and the number of installed
// packages, not with the files they hold. Never fails outward: a missing
// adminDir logs one line and gives nothing; a file that cannot be read logs
// one line and the rest is used; a file with malformed lines logs one line
// and its other lines are used. These lines are notes (logLine): the run does
// not fail for them, and a file they leave out only marks fewer changes as
// packaged.
PackagedFiles findPackagedFiles(std::span<const std::string> paths,
                                const std::string& adminDir = "/var/lib/dpkg");

// "NAME VERSION" of the first record of path in packaged whose digest is
// digest, or nothing when none is.
std::optional<std::string> matchingPackage(const PackagedFiles& packaged, const std::string& path,
                                           std::string_view digest);

}  // namespace integrity
