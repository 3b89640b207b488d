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

const EVP_MD* md5() {
  // Fetched once: an implicit fetch per digest costs a lock and a lookup.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (fetched == nullptr) {
      logFatal("md5: not available from the crypto library");
    }
    return fetched;
  }();
  return md;
}

// Per worker: one digest context and one read buffer, reused for every file.
struct DigestState {
  MdCtxPtr ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kReadSize);
  ParentDir parent;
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

// Opens file and checks that it is a regular file; on kFile, *fd holds it and
// *size is the size seen at open. Other failures log what the digest of that
// file logs, or are recorded in trouble.
Opened openRegular(const std::string& file, const ScanRoot& root, ParentDir* parent, UniqueFd* fd,
                   off_t* size, ScanTrouble* trouble) {
  *fd = openForDigest(file, root, parent);
  if (!*fd) {
    const int err = errno;
    if (isDescriptorShortage(err)) return Opened::kShortage;
    logOpenFailure(file, err, false, trouble);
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
                       off_t* size) {
  Opened how = openRegular(file, io.root, &parent, fd, size, io.trouble);
  if (how != Opened::kShortage) return how;
  parent.fd.reset();
  DescriptorRetry retry;
  int err = 0;
  while ((how = openRegular(file, io.root, nullptr, fd, size, io.trouble)) == Opened::kShortage) {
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

std::string sumFile(const std::string& file, DiskIo& io) {
  DigestState& state = digestState();
  EVP_DigestInit_ex2(state.ctx.get(), md5(), nullptr);
  UniqueFd fd;
  off_t size = 0;
  bool failed = openHoldingNone(file, state.parent, io, &fd, &size) != Opened::kFile;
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
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state.ctx.get(), md, &len);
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
  bool failed = false;  // a read failed: the digest covers only part of the file
};

}  // namespace

void sumFilesInLanes(const Md5Engine& engine, std::span<const std::string> files,
                     const std::function<std::optional<std::size_t>()>& claimFile,
                     const std::function<void(std::size_t, std::string&&)>& done, DiskIo& io) {
  Md5Lanes lanes = makeMd5Lanes(engine);
  const std::size_t width = std::clamp<std::size_t>(io.lanes, 1, engine.lanes);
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
      Opened how = openLanes > 0 ? openRegular(files[*i], io.root, &parent, &fd, &size, io.trouble)
                                 : openHoldingNone(files[*i], parent, io, &fd, &size);
      if (how == Opened::kShortage) {
        waiting = i;
        descriptorsShort = true;
        return false;
      }
      if (how == Opened::kFailed) {
        done(*i, io.trouble != nullptr ? std::string() : emptyDigest());
        continue;
      }
      slot[lane] = LaneFile{*i, std::move(fd), size, 0, false, false};
      ++openLanes;
      startMd5Lane(lanes, lane);
      return true;
    }
  };
  auto finish = [&](std::size_t lane) {
    unsigned char md[kMd5DigestSize];
    finishMd5Lane(lanes, lane, md);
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
      // the next one, until the lane has input or the list is used up.
      while (md5LaneNeedsInput(lanes, lane)) {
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
        }
      }
    }
    if (openLanes == 0 && !waiting) break;
    runMd5Lanes(lanes);
  }
}

}  // namespace integrity
