// SPDX-License-Identifier: Apache-2.0

#include "ctl/confmode.hpp"

#include <sys/stat.h>

#include "console.hpp"
#include "ctl/text.hpp"
#include "store/connstring.hpp"

namespace integrity {

bool holdsPassword(const DBConnect& db) {
  std::string error;
  const std::optional<ConnectionString> parts = parseConnectionString(db.databaseHost, &error);
  return parts && (!parts->password.empty() || !parts->tlsCertificateKeyFilePassword.empty());
}

void warnExposedPassword(const std::string& shownName, const DBConnect& db) {
  struct stat status {};
  // readConfig has just read the file; a stat that fails now tells nothing.
  if (::stat("integrity.conf", &status) != 0) return;
  if ((status.st_mode & (S_IRGRP | S_IROTH)) == 0 || !holdsPassword(db)) return;
  const std::string name = quoteWord(shownName);
  logLine(name + " holds a password and can be read by its group or others: run chmod 600 " + name);
}

}  // namespace integrity
