// SPDX-License-Identifier: Apache-2.0

// korvanectl's look at integrity.conf itself: whether others can read the
// password it holds.
#pragma once

#include <string>

#include "config/config.hpp"

namespace integrity {

// Whether db's connection string holds a password: in its user information
// or as tlsCertificateKeyFilePassword. A string that does not parse holds
// none here (connecting names its fault).
bool holdsPassword(const DBConnect& db);

// When ./integrity.conf, which holds db, holds a password and its group or
// others may read it, logs one line naming it as shownName and asking for
// chmod 600. Never shows the password; not a failure of the run.
void warnExposedPassword(const std::string& shownName, const DBConnect& db);

}  // namespace integrity
