// SPDX-License-Identifier: Apache-2.0

#include "store/tlsfiles.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "console.hpp"

namespace integrity {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// path opened for reading; on failure null, and *error says why.
BioPtr openFile(const char* option, const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = std::string(option) + ": " + stepError("open", path, errno);
    return {nullptr, BIO_free};
  }
  return {BIO_new_fp(file, BIO_CLOSE), BIO_free};
}

std::string checkCAFile(const std::string& path) {
  std::string error;
  BioPtr bio = openFile("tlsCAFile", path, &error);
  if (!bio) return error;
  CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) return "tlsCAFile: no certificate in " + path;
  return {};
}

std::string checkCertificateKeyFile(const std::string& path, const std::string& password) {
  constexpr const char* kOption = "tlsCertificateKeyFile";
  std::string error;
  BioPtr bio = openFile(kOption, path, &error);
  if (!bio) return error;
  CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) return std::string(kOption) + ": no certificate in " + path;
  // The key may stand before the certificate.
  BIO_reset(bio.get());
  // OpenSSL takes a non-null last argument as the password; with none it
  // would ask on the terminal.
  KeyPtr key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(password.c_str())),
      EVP_PKEY_free);
  if (!key) {
    return std::string(kOption) + ": cannot read a private key in " + path +
           " (none there, or locked with another tlsCertificateKeyFilePassword)";
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return std::string(kOption) + ": the private key in " + path +
           " does not belong to its certificate";
  }
  return {};
}

}  // namespace

std::string checkTlsFiles(const ConnectionString& parts) {
  if (!parts.tls) return {};
  std::string error;
  if (!parts.tlsCAFile.empty()) error = checkCAFile(parts.tlsCAFile);
  if (error.empty() && !parts.tlsCertificateKeyFile.empty()) {
    error =
        checkCertificateKeyFile(parts.tlsCertificateKeyFile, parts.tlsCertificateKeyFilePassword);
  }
  // Leave no failure behind for the driver's own OpenSSL calls to find.
  ERR_clear_error();
  return error;
}

}  // namespace integrity
