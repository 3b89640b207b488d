// SPDX-License-Identifier: Apache-2.0

#include "scan/digest.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "console.hpp"
#include "scan/diskio.hpp"
#include "scan/md5lanes.hpp"
#include "scan/trouble.hpp"
#include "unique_fd.hpp"

namespace integrity {
namespace {

// Large reads: a file is still streamed, never held whole, but big files cost
// fewer system calls.
constexpr std::size_t kReadSize = std::size_t{256} * 1024;

// Per lane: lanes share the cache, so their buffers are smaller.
constexpr std::size_t kLaneReadSize = std::size_t{64} * 1024;

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Fetched once: an implicit fetch per digest costs a lock and a lookup.
const EVP_MD* fetchDigest(const char* name, const char* what) {
  EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  if (fetched == nullptr) logFatal(std::string(what) + ": not available from the crypto library");
  return fetched;
}

const EVP_MD* md5() {
  static const EVP_MD* md = fetchDigest("MD5", "md5");
  return md;
}

const EVP_MD* sha256() {
  static const EVP_MD* md = fetchDigest("SHA256", "sha256");
  return md;
}

MdCtxPtr newDigestContext(const char* what) {
  MdCtxPtr ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  if (!ctx) logFatal(std::string(what) + ": out of memory");
  return ctx;
}

// Per worker: one digest context and one read buffer, reused for every file;
// for a check's files also a SHA-256 context, made at the first of them.
struct DigestState {
  MdCtxPtr ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kReadSize);
  ParentDir parent;
  MdCtxPtr sha{nullptr, &EVP_MD_CTX_free};
  XattrMemo memo;
};

DigestState& digestState() {
  thread_local DigestState state;
  if (!state.ctx) logFatal("md5: out of memory");
  return state;
}

// How an open for digesting ended.
enum class Opened {
  kFile,      // open, and a regular file
  kFailed,    // logged or recorded; the file gets the digest of empty content, or none
  kShortage,  // too many descriptors open; nothing logged, errno tells which
};

// A file that cannot be read: recorded in trouble when there is one, else
// logged with korvane's line.
void logReadFailure(const std::string& file, int err, ScanTrouble* trouble) {
  if (trouble != nullptr) {
    addScanProblem(*trouble, ScanTroubleKind::kFile, file, "read", err);
  } else if (err == 0) {
    logLine("read " + file + ": not a regular file");
  } else {
    logLine(stepError("read", file, err));
  }
}

// failsRun: the run ends with status 1 for it. With trouble, the failure is
// recorded there instead, and the run does not fail for it: the collector's
// owner reports it.
void logOpenFailure(const std::string& file, int err, bool failsRun, ScanTrouble* trouble) {
  if (trouble != nullptr) {
    addScanProblem(*trouble, ScanTroubleKind::kFile, file, "open", err);
    return;
  }
  const std::string line = stepError("open", file, err);
  if (failsRun) {
    logFailure(line);
  } else {
    logLine(line);
  }
  // Reading a file that was never opened fails at once.
  logLine("invalid argument");
}

// A check's file, open as fd: reads its attributes from the descriptor into
// *attributes, and whether it is still a regular file from them, in place
// of korvane's fstat. Records what fails in trouble.
bool readFileAttributes(const std::string& file, int fd, EntryAttributes* attributes,
                        XattrMemo* memo, ScanTrouble* trouble) {
  if (const AttributeFailure failure = readOpenAttributes(fd, attributes, memo); failure.err != 0) {
    if (trouble != nullptr) {
      addScanProblem(*trouble, ScanTroubleKind::kFile, file, failure.step, failure.err);
    } else {
      logLine(stepError(failure.step, file, failure.err));
    }
    return false;
  }
  if (attributes->type == EntryType::kFile) return true;
  logReadFailure(file, attributes->type == EntryType::kDirectory ? EISDIR : 0, trouble);
  return false;
}

// Opens file and checks that it is a regular file; on kFile, *fd holds it and
// *size is the size seen at open. Other failures log what the digest of that
// file logs, or are recorded in trouble. With attributes, a check's file:
// its attributes are read from the descriptor (readFileAttributes).
Opened openRegular(const std::string& file, const ScanRoot& root, ParentDir* parent, UniqueFd* fd,
                   off_t* size, ScanTrouble* trouble, EntryAttributes* attributes = nullptr,
                   XattrMemo* memo = nullptr) {
  *fd = openForDigest(file, root, parent);
  if (!*fd) {
    const int err = errno;
    if (isDescriptorShortage(err)) return Opened::kShortage;
    logOpenFailure(file, err, false, trouble);
    return Opened::kFailed;
  }
  if (attributes != nullptr) {
    if (readFileAttributes(file, fd->get(), attributes, memo, trouble)) {
      *size = static_cast<off_t>(attributes->size);
      return Opened::kFile;
    }
    fd->reset();
    return Opened::kFailed;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    logReadFailure(file, errno, trouble);
  } else if (S_ISDIR(st.st_mode)) {
    logReadFailure(file, EISDIR, trouble);
  } else if (!S_ISREG(st.st_mode)) {
    logReadFailure(file, 0, trouble);
  } else {
    *size = st.st_size;
    return Opened::kFile;
  }
  fd->reset();
  return Opened::kFailed;
}

// openRegular for a worker that holds no file open. A shortage of
// descriptors is waited out: the worker's own directory is closed first and
// the file opened by its path below the root, then awaitDescriptor says how
// long to go on. A shortage that does not end is the file's open failure, and
// the run fails: the file's digest would not be that of its content.
Opened openHoldingNone(const std::string& file, ParentDir& parent, DiskIo& io, UniqueFd* fd,
                       off_t* size, EntryAttributes* attributes = nullptr,
                       XattrMemo* memo = nullptr) {
  Opened how = openRegular(file, io.root, &parent, fd, size, io.trouble, attributes, memo);
  if (how != Opened::kShortage) return how;
  parent.fd.reset();
  DescriptorRetry retry;
  int err = 0;
  while ((how = openRegular(file, io.root, nullptr, fd, size, io.trouble, attributes, memo)) ==
         Opened::kShortage) {
    err = errno;
    if (!awaitDescriptor(io, retry)) break;
  }
  endDescriptorWait(io, retry, how == Opened::kFile);
  if (how != Opened::kShortage) return how;
  logOpenFailure(file, err, true, io.trouble);
  return Opened::kFailed;
}

// Reads the next piece of fd into buffer. Returns the bytes read, 0 at the
// end, or -1 after logging (or recording in io.trouble) a failed read. *total counts the bytes so
// far; *atEnd is set when this piece is known to be the last.
//
// A file that one read takes whole is first read without waiting for the
// disk: if that would wait, io learns that the page cache is cold (and the
// kernel has started reading the file), and a plain read waits. Larger files
// are read plainly, which lets the kernel's read-ahead follow them in large
// folios.
//
// A short read that reaches the size seen at open is the end of the file on
// every local file system; trusting it saves one read call per small file.
// Any other short read (a file that grew, a file system that reads in pieces)
// goes on until read returns 0.
ssize_t readPiece(int fd, const std::string& file, unsigned char* buffer, std::size_t capacity,
                  off_t size, off_t* total, bool* atEnd, DiskIo& io) {
  ssize_t n = -1;
  if (*total == 0 && size <= static_cast<off_t>(capacity)) {
    iovec piece{buffer, capacity};
    n = ::preadv2(fd, &piece, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EAGAIN) noteDiskRead(io);
    // Any other failure (a file system without RWF_NOWAIT) is for the plain
    // read to report.
  }
  if (n < 0) {
    do {
      n = ::read(fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    logReadFailure(file, errno, io.trouble);
    return -1;
  }
  *total += n;
  progressDigested(static_cast<std::uint64_t>(n), 0);
  *atEnd = n == 0 || (static_cast<std::size_t>(n) < capacity && *total == size);
  return n;
}

std::string emptyDigest() { return "d41d8cd98f00b204e9800998ecf8427e"; }

}  // namespace

std::string hexDigest(const unsigned char* md) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    text[2 * i] = kHex[md[i] >> 4];
    text[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return text;
}

std::string sumFile(const std::string& file, DiskIo& io, EntryAttributes* attributes) {
  DigestState& state = digestState();
  EVP_DigestInit_ex2(state.ctx.get(), md5(), nullptr);
  EVP_MD_CTX* sha = nullptr;
  if (attributes != nullptr) {
    if (!state.sha) state.sha = newDigestContext("sha256");
    sha = state.sha.get();
    EVP_DigestInit_ex2(sha, sha256(), nullptr);
  }
  UniqueFd fd;
  off_t size = 0;
  bool failed =
      openHoldingNone(file, state.parent, io, &fd, &size, attributes, &state.memo) != Opened::kFile;
  if (!failed) {
    off_t total = 0;
    bool atEnd = false;
    while (!atEnd) {
      ssize_t n = readPiece(fd.get(), file, state.buffer.data(), state.buffer.size(), size, &total,
                            &atEnd, io);
      if (n < 0) {
        failed = true;
        break;
      }
      EVP_DigestUpdate(state.ctx.get(), state.buffer.data(), static_cast<std::size_t>(n));
      if (sha != nullptr) EVP_DigestUpdate(sha, state.buffer.data(), static_cast<std::size_t>(n));
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state.ctx.get(), md, &len);
  if (sha != nullptr && !failed) {
    EVP_DigestFinal_ex(sha, attributes->sha256.data(), &len);
    attributes->hasSha256 = true;
  }
  if (failed && io.trouble != nullptr) return std::string();
  return hexDigest(md);
}

std::string sumFile(const std::string& file) {
  DiskIo io;
  // The file's directory is the root: a link there is followed, as in the
  // root of a scan.
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) {
    io.root = openScanRoot(".", 0);
  } else {
    io.root = openScanRoot(slash == 0 ? std::string("/") : file.substr(0, slash), slash + 1);
  }
  std::string digest = sumFile(file, io);
  endDigests();
  return digest;
}

void endDigests() {
  ParentDir& parent = digestState().parent;
  parent.fd.reset();
  parent.path.clear();
}

namespace {

// One file in a lane: its descriptor, the size seen at open and how far the
// reading has come.
struct LaneFile {
  std::size_t index = 0;
  UniqueFd fd;
  off_t size = 0;
  off_t total = 0;
  bool atEnd = false;
  bool failed = false;                    // a read failed: the digest covers only part of the file
  EntryAttributes* attributes = nullptr;  // a check's file: its record
};

// The SHA-256 that runs beside a check's MD5 lanes, lane for lane, fed from
// the same buffers: the vector lanes of an engine, or one OpenSSL stream
// per lane, which hashes what it is fed at once.
struct Sha256Side {
  std::optional<Sha256Lanes> lanes;
  std::vector<MdCtxPtr> streams;
};

Sha256Side makeSha256Side(const Sha256Engine* engine, std::size_t width) {
  Sha256Side side;
  if (engine != nullptr) {
    side.lanes = makeSha256Lanes(*engine);
  } else {
    for (std::size_t lane = 0; lane < width; ++lane) {
      side.streams.push_back(newDigestContext("sha256"));
    }
  }
  return side;
}

void startSha256Side(Sha256Side& side, std::size_t lane) {
  if (side.lanes) {
    startSha256Lane(*side.lanes, lane);
  } else {
    EVP_DigestInit_ex2(side.streams[lane].get(), sha256(), nullptr);
  }
}

bool sha256SideNeedsInput(const Sha256Side& side, std::size_t lane) {
  return !side.lanes || sha256LaneNeedsInput(*side.lanes, lane);
}

void feedSha256Side(Sha256Side& side, std::size_t lane, const unsigned char* data,
                    std::size_t size) {
  if (side.lanes) {
    feedSha256Lane(*side.lanes, lane, data, size);
  } else {
    EVP_DigestUpdate(side.streams[lane].get(), data, size);
  }
}

void finishSha256Side(Sha256Side& side, std::size_t lane, unsigned char* digest) {
  if (side.lanes) {
    finishSha256Lane(*side.lanes, lane, digest);
  } else {
    unsigned int len = 0;
    EVP_DigestFinal_ex(side.streams[lane].get(), digest, &len);
  }
}

}  // namespace

void sumFilesInLanes(const Md5Engine& engine, std::span<const std::string> files,
                     const std::function<std::optional<std::size_t>()>& claimFile,
                     const std::function<void(std::size_t, std::string&&)>& done, DiskIo& io) {
  Md5Lanes lanes = makeMd5Lanes(engine);
  const DigestExtras* const extras = io.extras;
  std::size_t width = std::clamp<std::size_t>(io.lanes, 1, engine.lanes);
  if (extras != nullptr && extras->sha256Engine != nullptr) {
    width = std::min(width, extras->sha256Engine->lanes);
  }
  std::optional<Sha256Side> sha;
  if (extras != nullptr) sha = makeSha256Side(extras->sha256Engine, width);
  XattrMemo memo;
  std::vector<LaneFile> slot(width);
  std::vector<unsigned char> buffers(width * kLaneReadSize);
  ParentDir parent;
  bool more = true;
  std::size_t openLanes = 0;  // lanes holding a file
  // A file claimed while descriptors ran short; it is opened again once one
  // of the lanes has closed its file.
  std::optional<std::size_t> waiting;
  bool descriptorsShort = false;

  // Gives lane the next file that opens as a regular file; false when the
  // list is used up, or while the lanes' own files must close first. Files
  // that fail to open are done at once, with the digest of empty content or,
  // with io.trouble, with no digest (an empty text).
  auto claim = [&](std::size_t lane) {
    for (;;) {
      if (descriptorsShort && openLanes > 0) return false;
      std::optional<std::size_t> i = std::exchange(waiting, std::nullopt);
      if (!i && more) i = claimFile();
      if (!i) {
        more = false;
        return false;
      }
      UniqueFd fd;
      off_t size = 0;
      EntryAttributes* attributes = extras != nullptr ? &extras->attributesOf(*i) : nullptr;
      // The record lies in a list far larger than the cache: its lines come
      // in while the open below waits for the kernel, not after it.
      if (attributes != nullptr) {
        for (std::size_t line = 0; line < sizeof *attributes; line += 64) {
          __builtin_prefetch(reinterpret_cast<const char*>(attributes) + line, 1);
        }
      }
      Opened how =
          openLanes > 0
              ? openRegular(files[*i], io.root, &parent, &fd, &size, io.trouble, attributes, &memo)
              : openHoldingNone(files[*i], parent, io, &fd, &size, attributes, &memo);
      if (how == Opened::kShortage) {
        waiting = i;
        descriptorsShort = true;
        return false;
      }
      if (how == Opened::kFailed) {
        done(*i, io.trouble != nullptr ? std::string() : emptyDigest());
        continue;
      }
      slot[lane] = LaneFile{*i, std::move(fd), size, 0, false, false, attributes};
      ++openLanes;
      startMd5Lane(lanes, lane);
      if (sha) startSha256Side(*sha, lane);
      return true;
    }
  };
  auto finish = [&](std::size_t lane) {
    unsigned char md[kMd5DigestSize];
    finishMd5Lane(lanes, lane, md);
    // A failed file's SHA-256 is never finished: the lane starts anew with
    // its next file.
    if (sha && !slot[lane].failed) {
      finishSha256Side(*sha, lane, slot[lane].attributes->sha256.data());
      slot[lane].attributes->hasSha256 = true;
    }
    slot[lane].fd.reset();
    --openLanes;
    descriptorsShort = false;
    if (slot[lane].failed && io.trouble != nullptr) {
      done(slot[lane].index, std::string());
    } else {
      done(slot[lane].index, hexDigest(md));
    }
  };

  for (;;) {
    for (std::size_t lane = 0; lane < width; ++lane) {
      // Keep the lane fed: finish its file when the file has ended and take
      // the next one, until the lane has input or the list is used up. A
      // buffer that feeds both hashes is refilled once both have taken it.
      while (md5LaneNeedsInput(lanes, lane) && (!sha || sha256SideNeedsInput(*sha, lane))) {
        LaneFile& f = slot[lane];
        if (!f.fd) {
          if (!claim(lane)) break;
          continue;
        }
        if (f.atEnd) {
          finish(lane);
          continue;
        }
        unsigned char* buffer = buffers.data() + lane * kLaneReadSize;
        ssize_t n = readPiece(f.fd.get(), files[f.index], buffer, kLaneReadSize, f.size, &f.total,
                              &f.atEnd, io);
        if (n < 0) {
          f.atEnd = true;  // the digest covers what was read before the failure
          f.failed = true;
        } else if (n > 0) {
          feedMd5Lane(lanes, lane, buffer, static_cast<std::size_t>(n));
          if (sha) feedSha256Side(*sha, lane, buffer, static_cast<std::size_t>(n));
        }
      }
    }
    if (openLanes == 0 && !waiting) break;
    runMd5Lanes(lanes);
    if (sha && sha->lanes) runSha256Lanes(*sha->lanes);
  }
}

}  // namespace integrity
