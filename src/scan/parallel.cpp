#include "scan/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "console.hpp"
#include "scan/digest.hpp"
#include "scan/md5lanes.hpp"
#include "scan/walk.hpp"

namespace integrity {
namespace {

// More threads than this gain nothing on any machine we run on; the printed
// output does not depend on the number of workers.
constexpr std::int64_t kMaxWorkers = 256;

// Workers claim files one at a time from a shared index rather than owning a
// fixed contiguous share: a few huge files then cannot leave one worker
// digesting alone while the others sit idle. Each digest goes to the slot of
// its file, which only that worker writes. Where the processor has a vector
// engine, each worker digests several files at once in its lanes.
void checkFiles(std::span<const std::string> allFilesList, std::atomic<std::size_t>& next,
                std::vector<std::string>& digests) {
  auto claimFile = [&]() -> std::optional<std::size_t> {
    std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= allFilesList.size()) return std::nullopt;
    return i;
  };
  auto store = [&](std::size_t i, std::string&& digest) {
    digests[i] = std::move(digest);
    progressDigested(0, 1);
  };
  if (const Md5Engine* engine = bestMd5Engine()) {
    sumFilesInLanes(*engine, allFilesList, claimFile, store);
  } else {
    while (std::optional<std::size_t> i = claimFile()) store(*i, sumFile(allFilesList[*i]));
  }
}

}  // namespace

void parallelFileCheck(SafeFileMap& fileMap, std::int64_t paraCount, const std::string& path) {
  std::vector<std::string> allFilesList;
  allFilesList.reserve(10);
  walkFiles(path, allFilesList);
  const std::size_t n = allFilesList.size();

  const auto workers = static_cast<std::size_t>(
      std::min({std::max<std::int64_t>(paraCount, 1), kMaxWorkers, static_cast<std::int64_t>(n)}));
  std::vector<std::string> digests(n);
  progressDigestStart();
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads.emplace_back(checkFiles, std::span<const std::string>(allFilesList), std::ref(next),
                         std::ref(digests));
  }
  threads.clear();  // joins every worker

  // Printed in walk order, whatever order the workers finished in. The
  // paths move into the map: the list ends here.
  std::string out;
  std::lock_guard lock(fileMap.mux);
  fileMap.v.reserve(fileMap.v.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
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
