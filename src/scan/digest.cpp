#include "scan/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "log.hpp"

namespace integrity {
namespace {

// Large reads: a file is still streamed, never held whole, but big files cost
// fewer system calls.
constexpr std::size_t kReadSize = std::size_t{256} * 1024;

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const EVP_MD* md5() {
  // Fetched once: an implicit fetch per digest costs a lock and a lookup.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (fetched == nullptr) {
      logFatal("md5: not available from the crypto library");
    }
    return fetched;
  }();
  return md;
}

// Per worker: one digest context and one read buffer, reused for every file.
struct DigestState {
  MdCtxPtr ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kReadSize);
};

DigestState& digestState() {
  thread_local DigestState state;
  if (!state.ctx) logFatal("md5: out of memory");
  return state;
}

// Opens a file for digesting: never follows a final symbolic link, never
// waits on a FIFO, and leaves the access time alone where the system lets us
// (O_NOATIME is refused with EPERM on files of other owners).
int openForDigest(const std::string& file) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(file.c_str(), kFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(file.c_str(), kFlags);
  return fd;
}

// Feeds the content of fd to ctx; logs and stops at the first failure.
void digestContent(int fd, const std::string& file, DigestState& state) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    logLine(stepError("read", file, errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    logLine(stepError("read", file, EISDIR));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    logLine("read " + file + ": not a regular file");
    return;
  }
  off_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, state.buffer.data(), state.buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      logLine(stepError("read", file, errno));
      return;
    }
    if (n == 0) return;
    EVP_DigestUpdate(state.ctx.get(), state.buffer.data(), static_cast<std::size_t>(n));
    total += n;
    // A short read that reaches the size seen at open is the end of the file
    // on every local file system; it saves one read call per small file. Any
    // other short read (a file that grew, a file system that reads in pieces)
    // goes on until read returns 0.
    if (static_cast<std::size_t>(n) < state.buffer.size() && total == st.st_size) return;
  }
}

}  // namespace

std::string hexDigest(const unsigned char* md) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    text[2 * i] = kHex[md[i] >> 4];
    text[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return text;
}

std::string sumFile(const std::string& file) {
  DigestState& state = digestState();
  EVP_DigestInit_ex2(state.ctx.get(), md5(), nullptr);
  int fd = openForDigest(file);
  if (fd < 0) {
    logLine(stepError("open", file, errno));
    // Reading a file that was never opened fails at once.
    logLine("invalid argument");
  } else {
    digestContent(fd, file, state);
    ::close(fd);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state.ctx.get(), md, &len);
  return hexDigest(md);
}

}  // namespace integrity
