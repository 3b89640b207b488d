// SPDX-License-Identifier: Apache-2.0

// The digest text of one file: MD5 (RFC 1321) as 32 lowercase hex digits.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "scan/attributes.hpp"
#include "scan/diskio.hpp"
#include "scan/md5lanes.hpp"
#include "scan/sha256lanes.hpp"

namespace integrity {

// What korvanectl's check takes of each file in the same open and read as
// its MD5 (DiskIo::extras): its attributes, from statx on the descriptor
// read in place of korvane's fstat, and its SHA-256.
struct DigestExtras {
  // The record of io.files[i]: its attributes are written there once the
  // file is open, its SHA-256 (and hasSha256) once it is read in full. Each
  // file's record is written by the one worker that digests it.
  std::function<EntryAttributes&(std::size_t)> attributesOf;
  // The SHA-256 lanes that run beside the MD5 lanes; nullptr: one OpenSSL
  // stream per lane, fed from the same buffer.
  const Sha256Engine* sha256Engine = nullptr;
};

// 32 lowercase hexadecimal characters for the 16 bytes of md.
std::string hexDigest(const unsigned char* md);

// The digest text of file's content, read as a stream; file is a path of the
// scan, opened below io.root (openForDigest). Never fails outward:
// a file that cannot be opened logs "open PATH: ..." and "invalid argument"
// and gets the digest of empty content; a failed read logs "read PATH: ..."
// and the digest covers what was read before it. Only regular files are read:
// a path that turned into anything else since the walk logs "read PATH: not a
// regular file" ("is a directory" for a directory). Symbolic links are not
// followed and FIFOs are not waited on. An open that finds too many
// descriptors open waits for one (see awaitDescriptor); if none comes, the
// open failure is logged as above and the run fails. A small file whose read
// has to wait for the disk tells io, which starts reading ahead.
//
// With io.trouble, nothing of that is logged: a file that cannot be opened
// (the shortage that does not end included, which then does not fail the
// run), is no longer a regular file or whose read fails is recorded there
// (kFile, step "open" or "read"), and gets an empty text instead of a digest.
//
// With attributes (which needs io.trouble), the file's attributes are read
// from its descriptor into *attributes (a failure recorded with its step,
// as a file that cannot be read), and its SHA-256 is taken through OpenSSL
// from the same buffers as the MD5.
std::string sumFile(const std::string& file, DiskIo& io, EntryAttributes* attributes = nullptr);

// sumFile as a scan of this one file, whose directory is the root. Keeps
// nothing open.
std::string sumFile(const std::string& file);

// Closes what sumFile keeps open in this thread from one file to the next (the
// directory of the last file); for a thread that has no more files to digest.
void endDigests();

// Digests files[i] for each i that claimFile gives, until it gives nothing,
// several files at once in the lanes of engine (one open file per lane, at
// most io.lanes), and calls done(i, digest text) as each file ends. Logs
// exactly what sumFile logs (or records in io.trouble) for each file, and
// gives the same digest text (an empty one for a file recorded there).
// When descriptors run short while some lanes hold files, the file waits
// until one of them is done, and is not logged. With io.extras, each file
// also gets its attributes and SHA-256 (as sumFile with attributes): each
// buffer feeds an MD5 lane and a SHA-256 lane and is read again only once
// both have taken it.
void sumFilesInLanes(const Md5Engine& engine, std::span<const std::string> files,
                     const std::function<std::optional<std::size_t>()>& claimFile,
                     const std::function<void(std::size_t, std::string&&)>& done, DiskIo& io);

}  // namespace integrity
