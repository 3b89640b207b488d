// MD5 throughput on one core: each multi-lane engine, driven the way a scan
// worker drives it, against OpenSSL's single stream fed 16 KiB at a time.
// Built and run by bench/md5lanes.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "scan/md5lanes.hpp"

namespace {

using integrity::Md5Engine;
using integrity::Md5Lanes;

constexpr int kRuns = 5;
constexpr std::size_t kUpdateSize = 16 * 1024;  // OpenSSL's input per update
constexpr std::size_t kBufferSize = 64 * 1024;  // one read buffer per lane
constexpr std::size_t kLargeStream = 16 << 20;
constexpr std::size_t kLargeTotal = 256 << 20;
constexpr std::size_t kSmallStream = 4 << 10;
constexpr std::size_t kSmallTotal = 64 << 20;

// Every lane reads its own buffer; all of them together stay in cache, as a
// freshly read file would.
std::vector<unsigned char> data(integrity::kMd5MaxLanes* kBufferSize);
unsigned char sink;

// Median throughput in MB/s of kRuns calls of hash, which returns the bytes it hashed.
template <typename Hash>
double medianRate(Hash hash) {
  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t bytes = hash();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    rates.push_back(static_cast<double>(bytes) / seconds.count() / 1e6);
  }
  std::sort(rates.begin(), rates.end());
  return rates[kRuns / 2];
}

std::size_t hashWithOpenssl(std::size_t streamSize, std::size_t total) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (std::size_t done = 0; done < total; done += streamSize) {
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (std::size_t offset = 0; offset < streamSize; offset += kUpdateSize) {
      EVP_DigestUpdate(context, data.data() + offset % data.size(),
                       std::min(kUpdateSize, streamSize - offset));
    }
    EVP_DigestFinal_ex(context, digest, nullptr);
    sink ^= digest[0];
  }
  EVP_MD_CTX_free(context);
  return total;
}

// The scan worker's loop: a lane that needs input gets the next buffer of its
// stream, or is finished and takes the next stream.
std::size_t hashWithLanes(const Md5Engine& engine, std::size_t streamSize, std::size_t total) {
  Md5Lanes lanes = integrity::makeMd5Lanes(engine);
  std::size_t remaining[integrity::kMd5MaxLanes] = {};
  bool busy[integrity::kMd5MaxLanes] = {};
  std::size_t assigned = 0;
  unsigned char digest[integrity::kMd5DigestSize];
  for (;;) {
    bool anyBusy = false;
    for (std::size_t lane = 0; lane < engine.lanes; ++lane) {
      while (integrity::md5LaneNeedsInput(lanes, lane)) {
        if (!busy[lane]) {
          if (assigned >= total) break;
          busy[lane] = true;
          remaining[lane] = streamSize;
          assigned += streamSize;
        }
        if (remaining[lane] == 0) {
          integrity::finishMd5Lane(lanes, lane, digest);
          sink ^= digest[0];
          busy[lane] = false;
          continue;
        }
        const std::size_t size = std::min(kBufferSize, remaining[lane]);
        integrity::feedMd5Lane(lanes, lane, data.data() + lane * kBufferSize, size);
        remaining[lane] -= size;
      }
      anyBusy = anyBusy || busy[lane];
    }
    if (!anyBusy) return total;
    integrity::runMd5Lanes(lanes);
  }
}

// The block function alone over every lane's buffer, without the lane
// bookkeeping around it.
std::size_t hashBlocksOnly(const Md5Engine& engine, std::size_t total) {
  alignas(64) std::uint32_t state[4 * integrity::kMd5MaxLanes] = {};
  const unsigned char* pointers[integrity::kMd5MaxLanes];
  for (std::size_t lane = 0; lane < engine.lanes; ++lane) {
    pointers[lane] = data.data() + lane * kBufferSize;
  }
  const std::size_t perCall = engine.lanes * kBufferSize;
  for (std::size_t done = 0; done < total; done += perCall) {
    engine.blocks(state, pointers, kBufferSize / integrity::kMd5BlockSize);
  }
  sink ^= static_cast<unsigned char>(state[0]);
  return total;
}

}  // namespace

int main() {
  std::mt19937 random(1);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());

  const double opensslLarge = medianRate([] { return hashWithOpenssl(kLargeStream, kLargeTotal); });
  const double opensslSmall = medianRate([] { return hashWithOpenssl(kSmallStream, kSmallTotal); });
  std::printf("MD5 on one core, MB/s, median of %d runs; ratio to OpenSSL's single stream\n",
              kRuns);
  std::printf("%-8s %5s  %-20s %-20s %s\n", "engine", "lanes", "16 MiB streams", "4 KiB streams",
              "block function alone");
  std::printf("%-8s %5d  %7.0f (%5.2fx)      %7.0f (%5.2fx)\n", "openssl", 1, opensslLarge, 1.0,
              opensslSmall, 1.0);
  const Md5Engine* best = integrity::bestMd5Engine();
  for (const char* name : {"avx512", "avx2", "scalar"}) {
    const Md5Engine* engine = integrity::findMd5Engine(name);
    if (engine == nullptr) {
      std::printf("%-8s not supported by this processor\n", name);
      continue;
    }
    const double large =
        medianRate([&] { return hashWithLanes(*engine, kLargeStream, kLargeTotal); });
    const double small =
        medianRate([&] { return hashWithLanes(*engine, kSmallStream, kSmallTotal); });
    const double blocks = medianRate([&] { return hashBlocksOnly(*engine, kLargeTotal); });
    std::printf("%-8s %5zu  %7.0f (%5.2fx)      %7.0f (%5.2fx)      %7.0f (%5.2fx)%s\n", name,
                engine->lanes, large, large / opensslLarge, small, small / opensslSmall, blocks,
                blocks / opensslLarge, engine == best ? "  <- chosen" : "");
  }
  return sink == 42 ? 1 : 0;  // keeps the digests alive; the value does not matter
}
