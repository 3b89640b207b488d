// The digest text of one file: MD5 (RFC 1321) as 32 lowercase hex digits.
#pragma once

#include <string>

namespace integrity {

// 32 lowercase hexadecimal characters for the 16 bytes of md.
std::string hexDigest(const unsigned char* md);

// The digest text of file's content, read as a stream. Never fails outward:
// a file that cannot be opened logs "open PATH: ..." and "invalid argument"
// and gets the digest of empty content; a failed read logs "read PATH: ..."
// and the digest covers what was read before it. Only regular files are read:
// a path that turned into anything else since the walk logs "read PATH: not a
// regular file" ("is a directory" for a directory). Symbolic links are not
// followed and FIFOs are not waited on.
std::string sumFile(const std::string& file);

}  // namespace integrity
