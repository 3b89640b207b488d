// SPDX-License-Identifier: Apache-2.0

// The stored form of an entry's attributes: a compact binary record, kept in
// one binary field of the entry's document. Numbers are unsigned LEB128
// varints (signed ones zigzag-coded), so that a typical entry costs a few
// dozen bytes rather than a key and a type per attribute.
//
//   version (1), type, presence bits (1: SHA-256, 2: device, 4: target),
//   mode, uid, gid, size, zigzag(mtime s), mtime ns, zigzag(ctime s - mtime s),
//   ctime ns, inode, links, flags,
//   [major, minor], [length, target], xattr count, {length, name, length, value}...,
//   [32 bytes of SHA-256]
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scan/attributes.hpp"

namespace integrity {

inline constexpr unsigned char kAttributeCodecVersion = 1;

// The record of attributes.
std::string encodeAttributes(const EntryAttributes& attributes);

// The attributes in record; nothing when it is not one encodeAttributes
// wrote (another version, cut short, trailing bytes, an unknown type).
std::optional<EntryAttributes> decodeAttributes(std::string_view record);

}  // namespace integrity
