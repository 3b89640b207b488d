// What the progress line of a scan shows: the phase and how far it has come.
// Every function costs one test of a flag when standard error is not a
// terminal; otherwise each update may redraw the line, at most ten times a
// second. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace integrity {

// Whether progress is being shown; callers skip work done only for it.
bool progressActive();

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
