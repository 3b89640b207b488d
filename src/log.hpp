// The two output streams of a run. Standard output is buffered and flushed
// before every log line, so stdout and stderr interleave as if both were
// unbuffered; standard error gets whole timestamped lines, one write each.
#pragma once

#include <string>
#include <string_view>

namespace integrity {

// Appends to standard output. Safe from any thread.
void printOut(std::string_view text);

// Writes out what printOut buffered. A failed write is logged once and makes
// the run end with status 1.
void flushOut();

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error with
// one write, after flushing standard output. Safe from any thread.
void logLine(std::string_view message);

// logLine, then ends the process with status 1.
[[noreturn]] void logFatal(std::string_view message);

// The system's description of err with its first letter in lower case,
// e.g. "no such file or directory".
std::string errnoText(int err);

// "step object: description", the form of every log line about a system call.
std::string stepError(std::string_view step, std::string_view object, int err);

// The progress line: one line on standard error that shows a long run is
// alive. Drawn only when standard error is a terminal; erased before every
// log line and every write to standard output, so that what stays on the
// screen is exactly the program's output. When standard output is the same
// terminal and its last line is unfinished, the progress goes on the line
// below and the cursor returns behind that unfinished line.
bool progressShown();
void drawProgress(std::string_view text);
void eraseProgress();

// logLine for a failure that the run survives but must report: the run then
// ends with status 1.
void logFailure(std::string_view message);

// The current local date and time in strftime's format.
std::string localTime(const char* format);

// 0, or 1 once logFailure was called or standard output could not be written.
int exitStatus();

}  // namespace integrity
