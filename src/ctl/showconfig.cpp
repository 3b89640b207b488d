// SPDX-License-Identifier: Apache-2.0

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "config/config.hpp"
#include "console.hpp"
#include "ctl/confview.hpp"
#include "ctl/ctl.hpp"
#include "ctl/text.hpp"
#include "store/connstring.hpp"

namespace integrity {

// Prints the settings in effect, as JSON or text, after logging what looks wrong in them: settings
// found inside comments, a connection string that does not parse, a path that is no directory and
// exclude patterns that match nothing. These findings are only advice, so none of them stops the
// output or changes the return value of 0.
int showConfig(const Settings& settings, const CtlOptions& options) {
  // readConfig took the settings from this text a moment ago; only the lines
  // it came from are wanted here.
  for (const CommentedSetting& found : findCommentedSettings(readConfigText())) {
    logLine("integrity.conf:" + std::to_string(found.line) + ": " + found.key +
            "=\"...\" in a comment " +
            (found.counts ? "is the setting in effect"
                          : "is read as a setting, though one before it counts") +
            ": korvane reads key=\"value\" anywhere, commented out or not");
  }
  std::string error;
  if (!parseConnectionString(settings.db.databaseHost, &error)) {
    logLine("integrity.conf: databaseHost, shown as ***: " + error);
  }
  struct stat status {};
  // stat follows symbolic links, so a link to a directory passes the check below.
  if (::stat(settings.path.c_str(), &status) != 0) {
    // errno is saved first, because building the message may allocate and overwrite it.
    const int err = errno;
    logLine("integrity.conf: path " + quoteWord(settings.path) + ": " + errnoText(err));
  } else if (!S_ISDIR(status.st_mode)) {
    logLine("integrity.conf: path " + quoteWord(settings.path) + " is not a directory");
  }
  for (const std::string& pattern : options.settings.policy.excludes()) {
    // An empty result means there is nothing to report; otherwise it holds the reason for the
    // line.
    if (std::optional<std::string> why = unmatchedExclude(pattern)) {
      logLine("korvanectl.conf: select.exclude " + quoteWord(pattern) +
              " matches nothing on this machine: " + *why);
    }
  }
  printOut(options.json ? configJson(settings, options.settings)
                        : configText(settings, options.settings));
  return 0;
}

}  // namespace integrity
