// SPDX-License-Identifier: Apache-2.0

// What a run shows: buffered standard output, timestamped log lines on
// standard error, the exit status, and the progress line of a scan. Standard
// output is flushed before every log line, so the two streams interleave as if
// both were unbuffered; each log line is written whole, with one write. Every
// function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace integrity {

// Makes a write to a pipe that nobody reads any more fail with EPIPE, which
// flushOut logs once, instead of ending the process with SIGPIPE before the
// run has done its work. Called first thing in main.
void ignoreBrokenPipes();

// Appends to standard output.
void printOut(std::string_view text);

// Writes out what printOut buffered. A failed write is logged once
// ("write standard output: broken pipe") and makes the run end with status
// 1; from then on nothing more is written to standard output.
void flushOut();

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error with
// one write, after flushing standard output.
void logLine(std::string_view message);

// logLine for a failure that the run survives but must report: the run then
// ends with status 1.
void logFailure(std::string_view message);

// logLine, then ends the process with status 1 (or the status set with
// setFatalStatus).
[[noreturn]] void logFatal(std::string_view message);

// From now on, keeps the messages (without their timestamps) of the first
// `most` log lines for keptLogLines; korvanectl check mails them. Nothing
// is kept before the first call.
void keepLogLines(std::size_t most);

// The messages kept so far, oldest first.
std::vector<std::string> keptLogLines();

// The status logFatal ends the process with; korvanectl uses 2 for trouble.
void setFatalStatus(int status);

// 0, or 1 once logFailure was called or standard output could not be written.
int exitStatus();

// The system's description of err with its first letter in lower case,
// e.g. "no such file or directory".
std::string errnoText(int err);

// "step object: description", the form of every log line about a system call.
std::string stepError(std::string_view step, std::string_view object, int err);

// The current local date and time in strftime's format.
std::string localTime(const char* format);

// The progress line: one line on standard error that shows a long run is
// alive, with the phase and how far it has come. Shown only when standard
// error is a terminal; then each update may redraw it, at most ten times a
// second, and otherwise every update costs one test of a flag. It is erased
// before every log line and every write to standard output, so that what
// stays on the screen is exactly the program's output. When standard output
// is the same terminal and its last line is unfinished, the progress goes on
// the line below and the cursor returns behind that unfinished line.

// Whether progress is being shown; callers skip work done only for it.
bool progressShown();

// Walking: one more regular file of `bytes` bytes found.
void progressFound(std::uint64_t bytes);

// Digesting starts with this many files found in all.
void progressDigestStart();

// Digesting: `bytes` more bytes read; `files` more files done.
void progressDigested(std::uint64_t bytes, std::size_t files);

// Storing: `stored` documents of `total` are in.
void progressStored(std::size_t stored, std::size_t total);

// Erases the line; the next update draws it again.
void progressEnd();

}  // namespace integrity
