#include "scan/digest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "capture.hpp"
#include "temp_dir.hpp"

namespace integrity {
namespace {

using testing::CapturedFd;
using testing::ScopedTempDir;

constexpr const char* kEmpty = "d41d8cd98f00b204e9800998ecf8427e";

std::string opensslMd5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return hexDigest(md);
}

TEST(SumFile, MatchesTheRfc1321TestSuite) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", kEmpty},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  ScopedTempDir t;
  for (const auto& [content, digest] : vectors) {
    SCOPED_TRACE(content);
    EXPECT_EQ(sumFile(t.write("f", content)), digest);
  }
}

TEST(SumFile, StreamsFilesAroundTheReadBufferSize) {
  ScopedTempDir t;
  std::mt19937 rng(7);
  for (std::size_t size :
       {std::size_t{65535}, std::size_t{65536}, std::size_t{262143}, std::size_t{262144},
        std::size_t{262145}, std::size_t{524288}, std::size_t{3 * 262144 + 17}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    EXPECT_EQ(sumFile(t.write("f", content)), opensslMd5(content));
  }
}

TEST(SumFile, GivesTheEmptyDigestAndLogsWhatCouldNotBeRead) {
  ScopedTempDir t;
  t.write("target", "content");
  std::filesystem::create_symlink(t / "target", t / "link");
  std::filesystem::create_directory(t / "dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {t / "missing",
       {"open " + (t / "missing") + ": no such file or directory", "invalid argument"}},
      // A path that became a link since the walk is not followed out of the tree.
      {t / "link",
       {"open " + (t / "link") + ": too many levels of symbolic links", "invalid argument"}},
      {t / "dir", {"read " + (t / "dir") + ": is a directory"}},
      // A FIFO is neither waited on nor read.
      {t / "fifo", {"read " + (t / "fifo") + ": not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturedFd err(2);
    EXPECT_EQ(sumFile(c.path), kEmpty);
    EXPECT_EQ(err.logMessages(), c.log);
  }
}

TEST(SumFile, LeavesTheAccessTimeAlone) {
  ScopedTempDir t;
  std::string file = t.write("f", "content");
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  sumFile(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

}  // namespace
}  // namespace integrity
