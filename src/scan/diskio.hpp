// SPDX-License-Identifier: Apache-2.0

// How the digest workers of a scan reach the disk: the open-file limit they
// share, waiting for a descriptor when it runs out, and reading ahead of the
// workers while the files are not in the page cache.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "scan/md5lanes.hpp"
#include "scan/trouble.hpp"
#include "unique_fd.hpp"

namespace integrity {

struct DigestExtras;  // digest.hpp

// The directory a scan walks, opened once by the path the user gave, a link
// there followed as asked. Every directory and file below it is then opened
// from fd without following a symbolic link (openBeneath), so a directory
// swapped for a link during the scan leads nowhere else.
struct ScanRoot {
  UniqueFd fd;             // none when the root could not be opened
  int error = 0;           // then, why: the errno of its open
  std::size_t prefix = 0;  // bytes of every path of the scan that name the root and its "/"
};

// Opens dir as the root of a scan whose paths begin with prefix bytes
// (usually dir and "/"). Logs nothing; on failure the root holds the error.
ScanRoot openScanRoot(const std::string& dir, std::size_t prefix);

// The directory of the file opened last, held open so that the next file of
// the same directory is found by its name alone rather than by resolving its
// whole path again. Files come in walk order, so most of them share it.
struct ParentDir {
  std::string path;
  UniqueFd fd;
};

// Opens a file of the scan below root for reading its content: never follows
// a symbolic link below the root, in any component, never waits on a FIFO,
// and leaves the access time alone where the system lets us (O_NOATIME is
// refused with EPERM on files of other owners). Opens it by its name relative
// to its directory, kept in *parent; without a parent, or when the directory
// cannot be opened, by its path below the root, whose open then gives the
// error the user should see (ELOOP where a directory became a link). Paths
// longer than PATH_MAX are opened too.
UniqueFd openForDigest(const std::string& file, const ScanRoot& root, ParentDir* parent);

// What the read-ahead threads do. Warm: they sleep; cold: they read ahead;
// stopping: they end. Only a cold scan turns warm again, so a stop is never
// undone.
enum class ReadAheadState : std::uint32_t { kWarm, kCold, kStopping };

// What the digest workers of one scan share with each other and with its
// read-ahead threads. One per scan; it outlives every thread that uses it.
struct DiskIo {
  // Set before any worker starts.
  ScanRoot root;                       // every file is opened below it
  std::span<const std::string> files;  // the file list of the scan
  std::size_t lanes = kMd5MaxLanes;    // files one worker may hold open at once
  // Where the workers record the files they cannot read, instead of logging
  // them; none for korvane's log lines. The read-ahead threads never use it.
  ScanTrouble* trouble = nullptr;
  // What korvanectl's check takes of each file besides its MD5, in the same
  // open and read (needs trouble); none for korvane's scan.
  const DigestExtras* extras = nullptr;

  std::atomic<std::size_t> claimed{0};  // the next index of files a worker claims
  // Moves on every 64 claims, and at the stop; read-ahead threads that are
  // far enough ahead wait for it.
  std::atomic<std::uint32_t> claimTick{0};

  // Turned cold by a worker whose read of a small file had to wait for the
  // disk, and warm again by a read-ahead thread once the files it meets are
  // all in the page cache.
  std::atomic<ReadAheadState> readAheadState{ReadAheadState::kWarm};
  std::atomic<std::size_t> nextAhead{0};  // the next index to read ahead
  std::atomic<std::size_t> cachedInARow{0};
  // For tests: called by a read-ahead thread just before it turns the scan warm.
  void (*beforeGoingWarm)(DiskIo&) = nullptr;

  // Workers running, and how many of them wait for a descriptor.
  std::atomic<int> workers{0};
  std::atomic<int> waiting{0};
  // A worker gave up waiting while no other could free a descriptor; later
  // waits in that situation give up at once, until an open succeeds again.
  std::atomic<bool> gaveUp{false};
};

// The next index of io.files for a worker to digest, or nullopt when every
// file is taken.
std::optional<std::size_t> claimFile(DiskIo& io);

// Raises the soft open-file limit to the hard limit. Where the system refuses,
// the limit stays as it was; nothing is logged.
void raiseDescriptorLimit();

// How many more descriptors this process may open now: the soft open-file
// limit less the descriptors open.
std::size_t descriptorsFree();

// Whether err, from a failed open, means that too many descriptors are open:
// in this process (EMFILE) or in the whole system (ENFILE).
bool isDescriptorShortage(int err);

// One worker's waiting for a descriptor for one file.
struct DescriptorRetry {
  int attempts = 0;  // waits so far
  int alone = 0;     // of them, while no other worker could free a descriptor
  bool counted = false;
};

// Called by a worker that holds no file open and could not open one for lack
// of descriptors. While other workers run that are not waiting themselves,
// they hold descriptors that they will close: sleeps a little and returns
// true, to try again, however long that takes. When no other worker can free
// one, the shortage is not of our making: tries for about a second, then
// returns false. endDescriptorWait must follow the last call for a file.
bool awaitDescriptor(DiskIo& io, DescriptorRetry& retry);
void endDescriptorWait(DiskIo& io, DescriptorRetry& retry, bool opened);

// A worker's read of a small file found it outside the page cache: wakes the
// read-ahead threads.
void noteDiskRead(DiskIo& io);

// The body of one read-ahead thread: sleeps while the scan is warm; while it
// is cold, opens the small files a little ahead of the workers' claims and
// starts the kernel's reading of each into the page cache, then closes them;
// when it is far enough ahead, sleeps until the claims move on. Reads
// nothing into the program, logs nothing, and gives up on any file it cannot
// open. Returns once stopReadAhead is called or the list is done.
void readAhead(DiskIo& io);

// Ends every readAhead of io, whatever it is doing.
void stopReadAhead(DiskIo& io);

}  // namespace integrity
