// SPDX-License-Identifier: Apache-2.0

#include "scan/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console.hpp"
#include "scan/digest.hpp"
#include "scan/diskio.hpp"
#include "scan/md5lanes.hpp"
#include "scan/walk.hpp"

namespace integrity {
namespace {

// More threads than this gain nothing on any machine we run on; the printed
// output does not depend on the number of workers.
constexpr std::int64_t kMaxWorkers = 256;

// Threads that read ahead of the workers while the page cache is cold; they
// sleep otherwise. A few suffice: each keeps many reads in flight.
constexpr std::size_t kReadAheadThreads = 4;

// Descriptors kept back for what else may open one during the digest, such
// as the crypto library reading its configuration.
constexpr std::size_t kReservedDescriptors = 8;

// Besides its files, a worker holds the directory of the file it opened
// last, and for a moment one more while it opens a path longer than PATH_MAX;
// a read-ahead thread holds a directory and one file.
constexpr std::size_t kWorkerOverhead = 2;
constexpr std::size_t kReadAheadDescriptors = 2;

// How many threads of each kind run, and how many files each worker holds
// open at once.
struct DigestPlan {
  std::size_t workers = 0;
  std::size_t lanes = 0;
  std::size_t readAheadThreads = 0;
};

// Fits the workers, their lanes and the read-ahead threads into the
// descriptors the process may still open. With few of them the read-ahead
// threads go first, then lanes, then workers: the output is the same for
// any number of workers, but a worker needs at least one file.
DigestPlan planDigest(std::int64_t paraCount, std::size_t files, std::size_t freeDescriptors) {
  DigestPlan plan;
  std::size_t budget =
      freeDescriptors > kReservedDescriptors ? freeDescriptors - kReservedDescriptors : 0;
  plan.readAheadThreads = files > 0 ? std::min(kReadAheadThreads, budget / 16) : 0;
  budget -= plan.readAheadThreads * kReadAheadDescriptors;
  plan.workers = static_cast<std::size_t>(std::min(
      {std::max<std::int64_t>(paraCount, 1), kMaxWorkers, static_cast<std::int64_t>(files)}));
  plan.workers = std::min(plan.workers, std::max<std::size_t>(budget / (kWorkerOverhead + 1), 1));
  const std::size_t each = plan.workers > 0 ? budget / plan.workers : 0;
  plan.lanes =
      std::clamp<std::size_t>(each > kWorkerOverhead ? each - kWorkerOverhead : 0, 1, kMd5MaxLanes);
  return plan;
}

// Starts a thread; false when the system refuses one (a limit on processes,
// or memory), which is no failure of the scan: it goes on with fewer.
template <typename Body>
bool startThread(std::vector<std::jthread>& threads, Body&& body) {
  try {
    threads.emplace_back(std::forward<Body>(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Workers claim files of io.files one at a time from a shared index
// (claimFile) rather than owning a
// fixed contiguous share: a few huge files then cannot leave one worker
// digesting alone while the others sit idle. Each digest goes to the slot of
// its file, which only that worker writes. Where the processor has a vector
// engine, each worker digests several files at once in its lanes.
void checkFiles(const FileDigestDone& store, DiskIo& io) {
  auto claim = [&] { return claimFile(io); };
  if (const Md5Engine* engine = bestMd5Engine()) {
    sumFilesInLanes(*engine, io.files, claim, store, io);
  } else {
    while (std::optional<std::size_t> i = claim()) {
      EntryAttributes* attributes = io.extras != nullptr ? &io.extras->attributesOf(*i) : nullptr;
      store(*i, sumFile(io.files[*i], io, attributes));
    }
    // The main thread, when it does the work, lives on through the store.
    endDigests();
  }
  io.workers.fetch_sub(1);
}

}  // namespace

void digestFiles(DiskIo& io, std::int64_t paraCount, const FileDigestDone& done) {
  const std::size_t n = io.files.size();
  const DigestPlan plan = planDigest(paraCount, n, descriptorsFree());
  progressDigestStart();
  io.lanes = plan.lanes;
  const FileDigestDone store = [&](std::size_t i, std::string&& digest) {
    done(i, std::move(digest));
    progressDigested(0, 1);
  };
  std::vector<std::jthread> workers;
  workers.reserve(plan.workers);
  for (std::size_t i = 0; i < plan.workers; ++i) {
    io.workers.fetch_add(1);
    if (!startThread(workers, [&] { checkFiles(store, io); })) {
      io.workers.fetch_sub(1);
      break;
    }
  }
  std::vector<std::jthread> readers;
  readers.reserve(plan.readAheadThreads);
  for (std::size_t i = 0; i < plan.readAheadThreads; ++i) {
    if (!startThread(readers, [&] { readAhead(io); })) break;
  }
  if (workers.empty() && n > 0) {  // not one thread: the main thread does the work
    io.workers.fetch_add(1);
    checkFiles(store, io);
  }
  workers.clear();  // joins every worker
  stopReadAhead(io);
  readers.clear();
}

void parallelFileCheck(SafeFileMap& fileMap, std::int64_t paraCount, const std::string& path,
                       bool print, ScanTrouble* trouble) {
  raiseDescriptorLimit();
  std::vector<std::string> allFilesList;
  allFilesList.reserve(10);
  DiskIo io;
  walkFiles(path, allFilesList, io.root, trouble);
  const std::size_t n = allFilesList.size();

  std::vector<std::string> digests(n);
  io.files = allFilesList;
  io.trouble = trouble;
  digestFiles(io, paraCount,
              [&](std::size_t i, std::string&& digest) { digests[i] = std::move(digest); });

  // Printed in walk order, whatever order the workers finished in. The
  // paths move into the map: the list ends here. A file without a digest
  // text was recorded in trouble, and is left out.
  std::string out;
  std::lock_guard lock(fileMap.mux);
  fileMap.v.reserve(fileMap.v.size() + n);
  if (!print) {
    for (std::size_t i = 0; i < n; ++i) {
      if (trouble != nullptr && digests[i].empty()) continue;
      fileMap.v.emplace_back(std::move(allFilesList[i]), std::move(digests[i]));
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (trouble != nullptr && digests[i].empty()) continue;
    out.append(digests[i]);
    out.push_back(' ');
    out.append(allFilesList[i]);
    out.push_back('\n');
    if (out.size() >= std::size_t{64} * 1024) {
      printOut(out);
      out.clear();
    }
    fileMap.v.emplace_back(std::move(allFilesList[i]), std::move(digests[i]));
  }
  out.append("\nNumber of files found: ");
  out.append(std::to_string(n));
  out.append("\nNumber of files checked: ");
  out.append(std::to_string(fileMap.v.size()));
  out.push_back('\n');
  printOut(out);
}

}  // namespace integrity
