// SPDX-License-Identifier: Apache-2.0

#include "ctl/changes.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "ctl/baseline.hpp"
#include "ctl/text.hpp"

namespace integrity {
namespace {

// Compares two recorded states of one entry and turns each difference into display text.
// attributeChanges drives the comparison: it builds a mask of the attributes that count, compares
// field by field and appends to one list, so the order of its statements is the order of the
// output. Extended attributes and ACLs share one list in the entry and are told apart by name
// prefix, then compared by compareNamed. notableMarks looks at a single entry instead, and
// packageExplains reads a finished list of changes. Nothing is kept between calls.
constexpr std::string_view kAclPrefix = "system.posix_acl_";

bool isAcl(const Xattr& xattr) { return xattr.name.starts_with(kAclPrefix); }

std::string ownerText(const EntryAttributes& a) {
  return std::to_string(a.uid) + ":" + std::to_string(a.gid);
}

std::string deviceText(const EntryAttributes& a) {
  return std::to_string(a.deviceMajor) + ":" + std::to_string(a.deviceMinor);
}

// The xattrs (acl false) or ACLs (acl true) of a, by name.
std::vector<const Xattr*> namedValues(const EntryAttributes& a, bool acl) {
  // The pointers refer into a.xattrs, so a must outlive the result and its list must not change
  // meanwhile.
  std::vector<const Xattr*> out;
  for (const Xattr& xattr : a.xattrs) {
    if (isAcl(xattr) == acl) out.push_back(&xattr);
  }
  // compareNamed walks two such lists in step and relies on this order; without it, a name present
  // on both sides could show as gone and new.
  std::stable_sort(out.begin(), out.end(),
                   [](const Xattr* x, const Xattr* y) { return x->name < y->name; });
  return out;
}

// One change per name whose value differs, is gone or is new.
void compareNamed(const EntryAttributes& older, const EntryAttributes& newer, bool acl,
                  std::vector<Change>* out) {
  const char* attribute = acl ? "acl" : "xattr";
  const std::vector<const Xattr*> o = namedValues(older, acl);
  const std::vector<const Xattr*> n = namedValues(newer, acl);
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < o.size() || k < n.size()) {
    // Merge step: the smaller name exists on one side only. With older names a, b and newer b, c,
    // the first pass reports a as gone, the second compares b with b, and the third reports c as
    // new.
    if (k == n.size() || (i < o.size() && o[i]->name < n[k]->name)) {
      out->push_back({attribute, o[i]->name, xattrValueText(o[i]->value), "absent"});
      ++i;
    } else if (i == o.size() || n[k]->name < o[i]->name) {
      out->push_back({attribute, n[k]->name, "absent", xattrValueText(n[k]->value)});
      ++k;
    } else {
      // The raw bytes decide, not their texts, because xattrValueText drops one final NUL and can
      // show two different values alike.
      if (o[i]->value != n[k]->value) {
        std::string from = xattrValueText(o[i]->value);
        std::string to = xattrValueText(n[k]->value);
        if (from == to) {  // equal texts of values that differ (a NUL at the end)
          from = "0x" + idHex(o[i]->value);
          to = "0x" + idHex(n[k]->value);
        }
        out->push_back({attribute, o[i]->name, std::move(from), std::move(to)});
      }
      ++i;
      ++k;
    }
  }
}

// Seconds decide first and nanoseconds only break a tie; equal times count as not earlier. So 5 s
// 9 ns against 5 s 10 ns is false, while 6 s 0 ns against it is true.
bool timeNotEarlier(std::int64_t s, std::uint32_t ns, std::int64_t thanS, std::uint32_t thanNs) {
  return s > thanS || (s == thanS && ns >= thanNs);
}

}  // namespace

// The mask drops the file type bits, so 0100644 gives "0644", and the result never exceeds four
// digits.
std::string modeText(std::uint32_t mode) {
  char out[16];
  (void)std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(mode & 07777U));
  return out;
}

std::string timeText(std::int64_t seconds, std::uint32_t nanoseconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit in tm_year; the plain count of seconds is shown
  // then, without the nanoseconds.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds) + "s";
  char out[64];
  (void)std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<unsigned>(nanoseconds));
  return out;
}

std::string flagsText(std::uint32_t flags) {
  std::string out;
  if ((flags & kFlagImmutable) != 0) out += 'i';
  if ((flags & kFlagAppendOnly) != 0) out += 'a';
  if ((flags & kFlagNoDump) != 0) out += 'd';
  if ((flags & kFlagCompressed) != 0) out += 'c';
  return out.empty() ? "-" : out;
}

std::string xattrValueText(std::string_view value) {
  std::string_view text = value;
  // Only one NUL goes. "abc" with two NULs keeps one, which fails the control character test below
  // and sends the value to hexadecimal.
  if (text.ends_with('\0')) text.remove_suffix(1);
  bool printable = !text.empty() && isUtf8(text) && text != "absent" && !text.starts_with("0x");
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) printable = false;
  }
  if (printable) return std::string(text);
  // Uses the whole value, including the NUL removed above, so a lone NUL byte and an empty value
  // stay distinct.
  return "0x" + idHex(value);
}

std::vector<Change> attributeChanges(const EntryAttributes& older, std::string_view olderMd5,
                                     const EntryAttributes& newer, std::string_view newerMd5,
                                     const SelectRule* rule) {
  // Starts with every bit set, and ignored attributes are cleared from it. The lambda counts holds
  // it by reference, so bits cleared later for a growing file take effect too.
  AttributeSet counted = ~AttributeSet{0};
  if (rule != nullptr) counted &= ~rule->ignore;
  const auto counts = [&](Attribute a) { return (counted & bitOf(a)) != 0; };
  std::vector<Change> out;
  if (older.type != newer.type) {
    if (counts(Attribute::kType)) {
      out.push_back({"type", "", entryTypeName(older.type), entryTypeName(newer.type)});
    }
    // Returns even when the type is masked, and the list is then empty: the remaining fields are
    // compared only between entries of one type.
    return out;
  }
  // A file that only grew, where the rule allows it: its size, content and
  // times that moved on are no change.
  if (rule != nullptr && rule->growing && newer.type == EntryType::kFile &&
      newer.size > older.size) {
    counted &= ~(bitOf(Attribute::kSize) | bitOf(Attribute::kContent));
    // Each time is excused only if it did not go back. A log that grew from 100 to 150 bytes but
    // whose mtime moved from 10 s to 9 s still reports the mtime.
    if (timeNotEarlier(newer.mtimeSec, newer.mtimeNsec, older.mtimeSec, older.mtimeNsec)) {
      counted &= ~bitOf(Attribute::kMtime);
    }
    if (timeNotEarlier(newer.ctimeSec, newer.ctimeNsec, older.ctimeSec, older.ctimeNsec)) {
      counted &= ~bitOf(Attribute::kCtime);
    }
  }
  // Both texts are built by the caller before this runs, whether or not the values differ.
  const auto add = [&](Attribute a, bool differs, std::string from, std::string to) {
    if (differs && counts(a)) out.push_back({attributeName(a), "", std::move(from), std::move(to)});
  };
  add(Attribute::kMode, (older.mode & 07777U) != (newer.mode & 07777U), modeText(older.mode),
      modeText(newer.mode));
  add(Attribute::kOwner, older.uid != newer.uid || older.gid != newer.gid, ownerText(older),
      ownerText(newer));
  add(Attribute::kSize, older.size != newer.size, std::to_string(older.size),
      std::to_string(newer.size));
  add(Attribute::kMtime, older.mtimeSec != newer.mtimeSec || older.mtimeNsec != newer.mtimeNsec,
      timeText(older.mtimeSec, older.mtimeNsec), timeText(newer.mtimeSec, newer.mtimeNsec));
  add(Attribute::kCtime, older.ctimeSec != newer.ctimeSec || older.ctimeNsec != newer.ctimeNsec,
      timeText(older.ctimeSec, older.ctimeNsec), timeText(newer.ctimeSec, newer.ctimeNsec));
  add(Attribute::kInode, older.inode != newer.inode, std::to_string(older.inode),
      std::to_string(newer.inode));
  add(Attribute::kLinks, older.nlink != newer.nlink, std::to_string(older.nlink),
      std::to_string(newer.nlink));
  add(Attribute::kTarget, older.target != newer.target, older.target, newer.target);
  // Both types are equal by now, so testing the newer one is enough; device numbers of other types
  // are not compared.
  const bool device = newer.type == EntryType::kBlockDevice || newer.type == EntryType::kCharDevice;
  add(Attribute::kDevice,
      device && (older.deviceMajor != newer.deviceMajor || older.deviceMinor != newer.deviceMinor),
      deviceText(older), deviceText(newer));
  // These bypass add because one attribute can yield several changes, one per name, so the mask is
  // tested here.
  if (counts(Attribute::kXattrs)) compareNamed(older, newer, false, &out);
  if (counts(Attribute::kAcl)) compareNamed(older, newer, true, &out);
  add(Attribute::kFlags, older.flags != newer.flags, flagsText(older.flags),
      flagsText(newer.flags));
  if (newer.type == EntryType::kFile && counts(Attribute::kContent)) {
    // When both sides have a SHA-256, the MD5 texts are not consulted, even if they differ. If
    // either side lacks one, MD5 decides, and an empty text is shown as "none".
    if (older.hasSha256 && newer.hasSha256) {
      if (older.sha256 != newer.sha256) {
        out.push_back({"content", "sha256",
                       idHex({reinterpret_cast<const char*>(older.sha256.data()), 32}),
                       idHex({reinterpret_cast<const char*>(newer.sha256.data()), 32})});
      }
    } else if (olderMd5 != newerMd5) {
      out.push_back({"content", "md5", olderMd5.empty() ? "none" : std::string(olderMd5),
                     newerMd5.empty() ? "none" : std::string(newerMd5)});
    }
  }
  return out;
}

std::vector<std::string> notableMarks(const EntryAttributes& entry, std::string_view shownPath) {
  std::vector<std::string> marks;
  const bool symlink = entry.type == EntryType::kSymlink;
  const bool directory = entry.type == EntryType::kDirectory;
  if (entry.type != EntryType::kFile) marks.emplace_back(entryTypeName(entry.type));
  if ((entry.mode & 04000U) != 0 && !symlink) marks.emplace_back("setuid");
  if ((entry.mode & 02000U) != 0 && !symlink && !directory) marks.emplace_back("setgid");
  if (std::any_of(entry.xattrs.begin(), entry.xattrs.end(),
                  [](const Xattr& x) { return x.name == "security.capability"; })) {
    marks.emplace_back("capabilities");
  }
  // The sticky bit excuses directories only: a directory with mode 01777 gets no mark, while one
  // with 0777 or a regular file with 01777 does.
  if ((entry.mode & 02U) != 0 && !symlink && !(directory && (entry.mode & 01000U) != 0)) {
    marks.emplace_back("world-writable");
  }
  // shownPath has to be the full displayed path, not one below the group's root, or the comparison
  // with /dev would not hold.
  if ((entry.type == EntryType::kBlockDevice || entry.type == EntryType::kCharDevice) &&
      !isAtOrBelow(shownPath, "/dev")) {
    marks.emplace_back("device-outside-dev");
  }
  return marks;
}

// Matches the attribute names as text, so they must stay in step with those attributeChanges
// writes. One other change, such as mode or owner, makes the result false; an empty list gives
// true.
bool packageExplains(const std::vector<Change>& changes) {
  return std::all_of(changes.begin(), changes.end(), [](const Change& c) {
    return c.attribute == "content" || c.attribute == "size" || c.attribute == "mtime" ||
           c.attribute == "ctime" || c.attribute == "inode";
  });
}

}  // namespace integrity
