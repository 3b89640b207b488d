// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace integrity {

// Replaces the file at path by text at once: writes a temporary file beside
// it (path.XXXXXX), gives it mode, syncs it and renames it over path, so a
// reader sees the old file or the whole new one. On failure logs one line,
// notWritten followed by the step, removes the temporary file and returns
// false, leaving path as it was.
bool replaceFile(const std::string& path, std::string_view text, mode_t mode,
                 const std::string& notWritten);

}  // namespace integrity
