// SPDX-License-Identifier: Apache-2.0

// Reading the files a TLS connection needs before the database driver does:
// the driver only logs why it cannot load one, and then reports that no
// server answered.
#pragma once

#include <string>

#include "store/connstring.hpp"

namespace integrity {

// With TLS on, checks that parts.tlsCAFile, if given, holds a certificate,
// and that parts.tlsCertificateKeyFile, if given, holds a certificate and the
// private key that goes with it, which parts.tlsCertificateKeyFilePassword
// unlocks if it is encrypted (never asking on the terminal). Returns the
// error text, empty when all is well; the text never holds the password.
std::string checkTlsFiles(const ConnectionString& parts);

}  // namespace integrity
