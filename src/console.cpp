// SPDX-License-Identifier: Apache-2.0

#include "console.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace integrity {
namespace {

// One lock for both streams: a log line must come after every byte printed
// before it, whichever thread prints.
std::mutex consoleMutex;
std::string outBuffer;
bool outputBroken = false;
std::atomic<bool> failed{false};
std::atomic<int> fatalStatus{1};
std::vector<std::string> keptLines;  // guarded by consoleMutex
std::size_t keptMost = 0;

// Progress line state, guarded by consoleMutex.
bool progressDrawn = false;
bool progressBelow = false;    // drawn one line below an unfinished stdout line
std::size_t cursorColumn = 0;  // bytes written to the shared terminal since its last line feed

constexpr std::size_t kFlushAt = std::size_t{64} * 1024;

// Writes all of text to fd; returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool stdoutIsTerminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

bool stderrIsTerminal() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

// Whether both streams reach the same terminal, so that they share a cursor.
bool sameTerminal() {
  static const bool same = [] {
    struct stat out {};
    struct stat err {};
    return stdoutIsTerminal() && stderrIsTerminal() && ::fstat(STDOUT_FILENO, &out) == 0 &&
           ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
  }();
  return same;
}

std::size_t terminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Caller holds consoleMutex.
void eraseLocked() {
  if (!progressDrawn) return;
  std::string erase = "\r\x1b[K";
  if (progressBelow) {
    // Back up to the end of the unfinished line above.
    erase += "\x1b[A\x1b[" + std::to_string(cursorColumn + 1) + "G";
  }
  writeAll(STDERR_FILENO, erase);
  progressDrawn = false;
  progressBelow = false;
}

std::string timestamped(std::string_view message) {
  std::string line = localTime("%Y/%m/%d %H:%M:%S ");
  line.append(message);
  line.push_back('\n');
  return line;
}

// Caller holds consoleMutex.
void flushLocked() {
  if (outBuffer.empty()) return;
  if (sameTerminal()) {
    eraseLocked();
    std::size_t feed = outBuffer.rfind('\n');
    cursorColumn =
        feed == std::string::npos ? cursorColumn + outBuffer.size() : outBuffer.size() - feed - 1;
  }
  int err = outputBroken ? 0 : writeAll(STDOUT_FILENO, outBuffer);
  outBuffer.clear();
  if (err != 0) {
    outputBroken = true;
    failed = true;
    writeAll(STDERR_FILENO, timestamped(stepError("write", "standard output", err)));
  }
}

// The progress figures. Updated without the lock: the line is redrawn from
// them at most ten times a second, and a figure a moment old is good enough.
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
  if (rate > 0 && totalBytes >= bytes) {
    auto left = static_cast<std::uint64_t>(static_cast<double>(totalBytes - bytes) / rate);
    std::string secondsLeft = std::to_string(left % 60);
    line += ", " + std::to_string(left / 60) + ":" + (secondsLeft.size() < 2 ? "0" : "") +
            secondsLeft + " left";
  }
  return line;
}

// Draws text as the progress line, over the one drawn before.
void drawProgress(std::string_view text) {
  if (!stderrIsTerminal()) return;
  std::lock_guard lock(consoleMutex);
  // Anything still buffered goes out first, so the cursor is where it ends.
  flushLocked();
  // Never wider than the terminal: a wrapped line could not be erased.
  text = text.substr(0, terminalWidth() - 1);
  std::string draw;
  if (!progressDrawn && sameTerminal() && cursorColumn > 0) {
    draw = "\n";
    progressBelow = true;
  } else {
    draw = "\r";
  }
  draw.append(text);
  draw.append("\x1b[K");
  writeAll(STDERR_FILENO, draw);
  progressDrawn = true;
}

}  // namespace

void ignoreBrokenPipes() {
  // Fails only for a signal that cannot be caught, which SIGPIPE is not.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
}

void printOut(std::string_view text) {
  std::lock_guard lock(consoleMutex);
  outBuffer.append(text);
  if (outBuffer.size() >= kFlushAt || stdoutIsTerminal()) flushLocked();
}

void flushOut() {
  std::lock_guard lock(consoleMutex);
  flushLocked();
}

void logLine(std::string_view message) {
  std::string line = timestamped(message);
  std::lock_guard lock(consoleMutex);
  if (keptLines.size() < keptMost) keptLines.emplace_back(message);
  eraseLocked();
  flushLocked();
  writeAll(STDERR_FILENO, line);
  cursorColumn = 0;  // a log line ends with a line feed
}

void logFailure(std::string_view message) {
  logLine(message);
  failed = true;
}

void logFatal(std::string_view message) {
  logLine(message);
  _exit(fatalStatus);
}

void keepLogLines(std::size_t most) {
  std::lock_guard lock(consoleMutex);
  keptMost = most;
}

std::vector<std::string> keptLogLines() {
  std::lock_guard lock(consoleMutex);
  return keptLines;
}

void setFatalStatus(int status) { fatalStatus = status; }

int exitStatus() { return failed ? 1 : 0; }

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string stepError(std::string_view step, std::string_view object, int err) {
  std::string message(step);
  message.push_back(' ');
  message.append(object);
  message.append(": ");
  message.append(errnoText(err));
  return message;
}

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

bool progressShown() { return stderrIsTerminal(); }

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
  std::lock_guard lock(consoleMutex);
  eraseLocked();
  nextDrawNs = 0;
}

}  // namespace integrity
