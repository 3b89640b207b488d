// SPDX-License-Identifier: Apache-2.0

#include "store/attributecodec.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace integrity {
namespace {

// These bits form the third byte of a record. decodeAttributes refuses a record with a bit outside
// kKnownBits, so a new bit has to be added to that mask as well.
constexpr unsigned char kHasSha256 = 1;
constexpr unsigned char kHasDevice = 2;
constexpr unsigned char kHasTarget = 4;
constexpr unsigned char kKnownBits = kHasSha256 | kHasDevice | kHasTarget;

// Emits seven bits at a time, lowest first, with the high bit set on each byte that has a
// successor. 300 becomes 0xAC 0x02; zero still takes one byte, and a full 64-bit value takes ten.
void putNumber(std::string* out, std::uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so that small negative numbers stay short. The right shift
// yields all ones for a negative value, which flips the doubled bits; the left shift is done
// unsigned to keep clear of signed overflow.
std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

// The low bit holds the sign: 3 gives 1 ^ -1, which is -2.
std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

void putBytes(std::string* out, std::string_view bytes) {
  putNumber(out, bytes.size());
  out->append(bytes);
}

// Reads the record front to back; any fault leaves ok false for good.
struct Reader {
  std::string_view rest;
  bool ok = true;

  // Running out of input before a byte without the high bit is a fault and yields 0.
  std::uint64_t number() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest.empty()) break;
      const auto byte = static_cast<unsigned char>(rest.front());
      rest.remove_prefix(1);
      // The tenth byte may carry only the top bit of 64.
      if (shift == 63 && byte > 1) break;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    ok = false;
    return 0;
  }

  // A value too wide is still returned, cut to 32 bits, so the result counts only if ok holds in
  // the end.
  std::uint32_t number32() {
    const std::uint64_t value = number();
    if (value > std::numeric_limits<std::uint32_t>::max()) ok = false;
    return static_cast<std::uint32_t>(value);
  }

  // The size is checked before anything is taken, so a fault consumes nothing. The result points
  // into the record and owns no bytes.
  std::string_view bytes(std::uint64_t size) {
    if (size > rest.size()) {
      ok = false;
      return {};
    }
    std::string_view taken = rest.substr(0, size);
    rest.remove_prefix(size);
    return taken;
  }

  std::string text() { return std::string(bytes(number())); }
};

}  // namespace

// decodeAttributes reads the fields in exactly this order, with nothing in the record to name
// them; a change on one side needs the same change on the other.
std::string encodeAttributes(const EntryAttributes& a) {
  // Written into a buffer that each thread reuses and then copied at its
  // exact size: a check holds a million of these.
  thread_local std::string out;
  out.clear();
  // Both follow from the type alone, not from whether the fields are filled: a symlink with an
  // empty target still writes a length of 0.
  const bool device = a.type == EntryType::kBlockDevice || a.type == EntryType::kCharDevice;
  const bool target = a.type == EntryType::kSymlink;
  out.push_back(static_cast<char>(kAttributeCodecVersion));
  out.push_back(static_cast<char>(a.type));
  out.push_back(static_cast<char>((a.hasSha256 ? kHasSha256 : 0) | (device ? kHasDevice : 0) |
                                  (target ? kHasTarget : 0)));
  putNumber(&out, a.mode);
  putNumber(&out, a.uid);
  putNumber(&out, a.gid);
  putNumber(&out, a.size);
  putNumber(&out, zigzag(a.mtimeSec));
  putNumber(&out, a.mtimeNsec);
  // Usually the same second as the mtime, or close to it: a byte or two.
  putNumber(&out, zigzag(static_cast<std::int64_t>(static_cast<std::uint64_t>(a.ctimeSec) -
                                                   static_cast<std::uint64_t>(a.mtimeSec))));
  putNumber(&out, a.ctimeNsec);
  putNumber(&out, a.inode);
  putNumber(&out, a.nlink);
  putNumber(&out, a.flags);
  if (device) {
    putNumber(&out, a.deviceMajor);
    putNumber(&out, a.deviceMinor);
  }
  if (target) putBytes(&out, a.target);
  putNumber(&out, a.xattrs.size());
  for (const Xattr& x : a.xattrs) {
    putBytes(&out, x.name);
    putBytes(&out, x.value);
  }
  // No length goes before the digest, as its size is fixed by the array.
  if (a.hasSha256) out.append(reinterpret_cast<const char*>(a.sha256.data()), a.sha256.size());
  return std::string(out);
}

std::optional<EntryAttributes> decodeAttributes(std::string_view record) {
  if (record.size() < 3 || static_cast<unsigned char>(record[0]) != kAttributeCodecVersion) {
    return std::nullopt;
  }
  const auto type = static_cast<unsigned char>(record[1]);
  const auto bits = static_cast<unsigned char>(record[2]);
  // The range is checked before the cast to EntryType, with kSocket as the highest value let
  // through.
  if (type > static_cast<unsigned char>(EntryType::kSocket) || (bits & ~kKnownBits) != 0) {
    return std::nullopt;
  }
  EntryAttributes a;
  a.type = static_cast<EntryType>(type);
  // Each part belongs to one kind of entry, as encodeAttributes writes it.
  const bool device = a.type == EntryType::kBlockDevice || a.type == EntryType::kCharDevice;
  // Device numbers and target must be present exactly when the type calls for them. The digest is
  // checked one way only: a regular file may lack it, but no other type may have it.
  if (((bits & kHasDevice) != 0) != device ||
      ((bits & kHasTarget) != 0) != (a.type == EntryType::kSymlink) ||
      ((bits & kHasSha256) != 0 && a.type != EntryType::kFile)) {
    return std::nullopt;
  }
  // Faults are not checked field by field: ok stays false once cleared, and the test at the end
  // discards everything read.
  Reader in{record.substr(3)};
  a.mode = in.number32();
  a.uid = in.number32();
  a.gid = in.number32();
  a.size = in.number();
  a.mtimeSec = unzigzag(in.number());
  a.mtimeNsec = in.number32();
  // Undoes the encoder's difference in unsigned arithmetic, where wraparound cancels out: mtime
  // 100 and a stored 6, which is +3, give ctime 103.
  a.ctimeSec = static_cast<std::int64_t>(static_cast<std::uint64_t>(a.mtimeSec) +
                                         static_cast<std::uint64_t>(unzigzag(in.number())));
  a.ctimeNsec = in.number32();
  a.inode = in.number();
  a.nlink = in.number();
  a.flags = in.number32();
  if ((bits & kHasDevice) != 0) {
    a.deviceMajor = in.number32();
    a.deviceMinor = in.number32();
  }
  if ((bits & kHasTarget) != 0) a.target = in.text();
  const std::uint64_t count = in.number();
  // Each attribute takes at least two bytes: a count beyond that is a fault,
  // not a reason to reserve memory.
  if (count > in.rest.size() / 2) return std::nullopt;
  a.xattrs.reserve(count);
  for (std::uint64_t i = 0; i < count && in.ok; ++i) {
    Xattr x;
    x.name = in.text();
    x.value = in.text();
    a.xattrs.push_back(std::move(x));
  }
  if ((bits & kHasSha256) != 0) {
    std::string_view digest = in.bytes(a.sha256.size());
    // After a fault digest may be empty, which would leave the array unfilled.
    if (in.ok) std::copy(digest.begin(), digest.end(), a.sha256.begin());
    a.hasSha256 = true;
  }
  if (!in.ok || !in.rest.empty()) return std::nullopt;
  return a;
}

}  // namespace integrity
