/*
 * Counts a scan's files and bytes in shared atomics and turns them into the walking, digesting and
 * storing lines that drawProgress puts on the terminal. What walking adds up becomes the total of
 * the digesting line, whose speed is measured from progressDigestStart, so that call belongs
 * before the first progressDigested. Walking and digesting updates are counted even when they are
 * not drawn, so a skipped redraw loses nothing.
 */
#include "progress.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "log.hpp"

namespace integrity {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRedrawNs = 100'000'000;  // ten times a second at most

std::atomic<std::uint64_t> foundFiles{0};
std::atomic<std::uint64_t> foundBytes{0};
std::atomic<std::uint64_t> doneFiles{0};
std::atomic<std::uint64_t> doneBytes{0};
std::atomic<std::int64_t> digestStartNs{0};
std::atomic<std::int64_t> nextDrawNs{0};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// True for the one caller that may redraw now.
bool dueForRedraw() {
  std::int64_t now = nowNs();
  std::int64_t due = nextDrawNs.load(std::memory_order_relaxed);
  // Of several threads that read the same due time, one succeeds in moving it 100 ms on; the
  // exchange fails for the others because the value has changed, and they skip drawing.
  return now >= due && nextDrawNs.compare_exchange_strong(due, now + kRedrawNs);
}

// x with one decimal.
std::string oneDecimal(double x) {
  char text[32];
  int n = std::snprintf(text, sizeof text, "%.1f", x);
  return n > 0 ? std::string(text) : std::string("?");
}

std::string mib(double bytes) { return oneDecimal(bytes / (1024.0 * 1024.0)); }

std::string digestLine() {
  const std::uint64_t files = doneFiles.load();
  const std::uint64_t bytes = doneBytes.load();
  const std::uint64_t totalBytes = foundBytes.load();
  const double seconds = static_cast<double>(nowNs() - digestStartNs.load()) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  std::string line = "digesting: " + std::to_string(files) + "/" +
                     std::to_string(foundFiles.load()) + " files, " +
                     mib(static_cast<double>(bytes)) + "/" + mib(static_cast<double>(totalBytes)) +
                     " MiB, " + mib(rate) + " MiB/s";
  // Without a rate there is nothing to divide by, and files that grew after the walk can push
  // bytes past totalBytes, where the unsigned difference would wrap to a huge number.
  if (rate > 0 && totalBytes >= bytes) {
    // With 130 MiB left at 2 MiB/s this is 65 seconds, shown as "1:05 left"; the zero is added
    // because "5" is one digit.
    auto left = static_cast<std::uint64_t>(static_cast<double>(totalBytes - bytes) / rate);
    std::string secondsLeft = std::to_string(left % 60);
    line += ", " + std::to_string(left / 60) + ":" + (secondsLeft.size() < 2 ? "0" : "") +
            secondsLeft + " left";
  }
  return line;
}

}  // namespace

bool progressActive() { return progressShown(); }

void progressFound(std::uint64_t bytes) {
  if (!progressShown()) return;
  foundBytes += bytes;
  std::uint64_t files = ++foundFiles;
  if (dueForRedraw()) drawProgress("walking: " + std::to_string(files) + " files found");
}

void progressDigestStart() {
  if (!progressShown()) return;
  digestStartNs = nowNs();
}

void progressDigested(std::uint64_t bytes, std::size_t files) {
  if (!progressShown()) return;
  doneBytes += bytes;
  doneFiles += files;
  if (dueForRedraw()) drawProgress(digestLine());
}

void progressStored(std::size_t stored, std::size_t total) {
  if (!progressShown()) return;
  if (dueForRedraw()) {
    drawProgress("storing: " + std::to_string(stored) + "/" + std::to_string(total) +
                 " documents stored");
  }
}

void progressEnd() {
  if (!progressShown()) return;
  eraseProgress();
  // Without this, an update within 100 ms of the last drawing would leave the line erased.
  nextDrawNs = 0;
}

}  // namespace integrity
