// SPDX-License-Identifier: Apache-2.0

// What changed of one entry between two reports that recorded attributes,
// and what is notable of a new one: the comparisons behind the verdict's
// changed and new lines, and the display forms of each attribute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/policy.hpp"
#include "ctl/verdict.hpp"
#include "scan/attributes.hpp"

namespace integrity {

// Four octal digits: "0755", "4755".
std::string modeText(std::uint32_t mode);

// UTC in ISO 8601 with nanoseconds: "2020-01-01T00:00:00.000000000Z".
std::string timeText(std::int64_t seconds, std::uint32_t nanoseconds);

// The letters of the chattr flags set, in the order i a d c; "-" for none.
std::string flagsText(std::uint32_t flags);

// An extended attribute's value as shown: the text of a printable UTF-8 value
// (an SELinux label, without the one NUL that ends it), else "0x" and its
// bytes in hexadecimal. A text that could be taken for another form ("absent",
// or one that starts with "0x") is shown in hexadecimal too.
std::string xattrValueText(std::string_view value);

// The changes between older and newer (the attributes of one path in two
// reports, with the MD5 texts of a regular file's content), in the order of
// Attribute, xattrs and ACLs by name; what rule masks is left out. When the
// type differs only the type is reported. Content counts by SHA-256 when
// both have one, else by MD5.
std::vector<Change> attributeChanges(const EntryAttributes& older, std::string_view olderMd5,
                                     const EntryAttributes& newer, std::string_view newerMd5,
                                     const SelectRule* rule);

// The marks of a new entry shown at shownPath: its type when it is not a
// regular file; "setuid" (the bit on anything but a symlink); "setgid" (on
// anything but a directory or symlink: a setgid directory only passes its
// group on); "capabilities" (a security.capability xattr); "world-writable"
// (o+w on anything but a symlink or a directory with the sticky bit, such as
// /tmp); "device-outside-dev" (a block or character device not at or below
// /dev).
std::vector<std::string> notableMarks(const EntryAttributes& entry, std::string_view shownPath);

// Whether a package upgrade explains every change: only content, size,
// mtime, ctime and inode changed (dpkg writes a new file and renames it over
// the old one).
bool packageExplains(const std::vector<Change>& changes);

}  // namespace integrity
