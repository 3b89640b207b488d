// SHA-256 throughput on one core: each multi-lane engine, driven the way a
// scan worker drives it, against OpenSSL's single stream (EVP), on 16 KiB
// messages as `openssl speed -evp sha256 -bytes 16384` hashes them and on
// 4 MiB streams. Every round measures every contender once, so a busy
// moment on the machine falls on all of them; the table gives medians over
// the rounds. Built and run by bench/sha256lanes.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "scan/sha256lanes.hpp"

namespace {

using integrity::Sha256Engine;
using integrity::Sha256Lanes;

constexpr int kRounds = 7;
constexpr std::size_t kMessage = 16 * 1024;     // openssl speed -bytes 16384
constexpr std::size_t kBufferSize = 64 * 1024;  // one read buffer per lane
constexpr std::size_t kLargeStream = 4 << 20;
// Bytes per measurement: enough large streams to keep every lane busy.
constexpr std::size_t kTotal = 128 << 20;
constexpr std::size_t kScalarTotal = 16 << 20;

// Every lane reads its own buffer; all of them together stay in cache, as a
// freshly read file would.
std::vector<unsigned char> data(integrity::kSha256MaxLanes* kBufferSize);
unsigned char sink;

std::size_t hashWithOpenssl(std::size_t streamSize, std::size_t total) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (std::size_t done = 0; done < total; done += streamSize) {
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (std::size_t offset = 0; offset < streamSize; offset += kBufferSize) {
      EVP_DigestUpdate(context, data.data() + offset % data.size(),
                       std::min(kBufferSize, streamSize - offset));
    }
    EVP_DigestFinal_ex(context, digest, nullptr);
    sink ^= digest[0];
  }
  EVP_MD_CTX_free(context);
  return total;
}

// The scan worker's loop: a lane that needs input gets the next buffer of its
// stream, or is finished and takes the next stream.
std::size_t hashWithLanes(const Sha256Engine& engine, std::size_t streamSize, std::size_t total) {
  Sha256Lanes lanes = integrity::makeSha256Lanes(engine);
  std::size_t remaining[integrity::kSha256MaxLanes] = {};
  bool busy[integrity::kSha256MaxLanes] = {};
  std::size_t assigned = 0;
  unsigned char digest[integrity::kSha256DigestSize];
  for (;;) {
    bool anyBusy = false;
    for (std::size_t lane = 0; lane < engine.lanes; ++lane) {
      while (integrity::sha256LaneNeedsInput(lanes, lane)) {
        if (!busy[lane]) {
          if (assigned >= total) break;
          busy[lane] = true;
          remaining[lane] = streamSize;
          assigned += streamSize;
        }
        if (remaining[lane] == 0) {
          integrity::finishSha256Lane(lanes, lane, digest);
          sink ^= digest[0];
          busy[lane] = false;
          continue;
        }
        const std::size_t size = std::min(kBufferSize, remaining[lane]);
        integrity::feedSha256Lane(lanes, lane, data.data() + lane * kBufferSize, size);
        remaining[lane] -= size;
      }
      anyBusy = anyBusy || busy[lane];
    }
    if (!anyBusy) return total;
    integrity::runSha256Lanes(lanes);
  }
}

// The block function alone over every lane's buffer, without the lane
// bookkeeping around it.
std::size_t hashBlocksOnly(const Sha256Engine& engine, std::size_t total) {
  alignas(64) std::uint32_t state[8 * integrity::kSha256MaxLanes] = {};
  const unsigned char* pointers[integrity::kSha256MaxLanes];
  for (std::size_t lane = 0; lane < engine.lanes; ++lane) {
    pointers[lane] = data.data() + lane * kBufferSize;
  }
  const std::size_t perCall = engine.lanes * kBufferSize;
  for (std::size_t done = 0; done < total; done += perCall) {
    engine.blocks(state, pointers, kBufferSize / integrity::kSha256BlockSize);
  }
  sink ^= static_cast<unsigned char>(state[0]);
  return total;
}

struct Contender {
  std::string name;
  std::size_t lanes;
  std::function<std::size_t()> small, large, blocks;  // blocks is empty for OpenSSL
  std::vector<double> smallRates, largeRates, blockRates;
};

// MB/s of one call of hash, which returns the bytes it hashed.
double rateOf(const std::function<std::size_t()>& hash) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t bytes = hash();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return static_cast<double>(bytes) / seconds.count() / 1e6;
}

double median(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

}  // namespace

int main() {
  std::mt19937 random(1);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());

  std::vector<Contender> contenders;
  contenders.push_back({"openssl",
                        1,
                        [] { return hashWithOpenssl(kMessage, kTotal); },
                        [] { return hashWithOpenssl(kLargeStream, kTotal); },
                        nullptr,
                        {},
                        {},
                        {}});
  std::vector<std::string> missing;
  for (const char* name : {"avx512", "avx2", "scalar"}) {
    const Sha256Engine* engine = integrity::findSha256Engine(name);
    if (engine == nullptr) {
      missing.emplace_back(name);
      continue;
    }
    const std::size_t total = engine->lanes > 4 ? kTotal : kScalarTotal;
    contenders.push_back({name,
                          engine->lanes,
                          [engine, total] { return hashWithLanes(*engine, kMessage, total); },
                          [engine, total] { return hashWithLanes(*engine, kLargeStream, total); },
                          [engine, total] { return hashBlocksOnly(*engine, total); },
                          {},
                          {},
                          {}});
  }
  for (int round = 0; round < kRounds; ++round) {
    for (Contender& c : contenders) {
      c.smallRates.push_back(rateOf(c.small));
      c.largeRates.push_back(rateOf(c.large));
      if (c.blocks) c.blockRates.push_back(rateOf(c.blocks));
    }
  }

  const char* cap = std::getenv("OPENSSL_ia32cap");
  std::printf("SHA-256 on one core, MB/s, median of %d rounds; ratio to OpenSSL's single stream\n",
              kRounds);
  std::printf("processor SHA extensions: %s; OPENSSL_ia32cap: %s\n",
              integrity::processorHasShaExtensions() ? "yes" : "no",
              cap != nullptr ? cap : "unset");
  std::printf("%-8s %5s  %-20s %-20s %s\n", "engine", "lanes", "16 KiB messages", "4 MiB streams",
              "block function alone");
  const double opensslSmall = median(contenders[0].smallRates);
  const double opensslLarge = median(contenders[0].largeRates);
  const Sha256Engine* best = integrity::bestSha256Engine();
  for (const Contender& c : contenders) {
    const double small = median(c.smallRates);
    const double large = median(c.largeRates);
    std::printf("%-8s %5zu  %7.0f (%5.2fx)      %7.0f (%5.2fx)", c.name.c_str(), c.lanes, small,
                small / opensslSmall, large, large / opensslLarge);
    if (c.blocks) {
      const double blocks = median(c.blockRates);
      std::printf("      %7.0f (%5.2fx)", blocks, blocks / opensslLarge);
    }
    const bool chosen = best != nullptr ? c.name == best->name : c.name == "openssl";
    std::printf("%s\n", chosen ? "  <- chosen" : "");
  }
  for (const std::string& name : missing) {
    std::printf("%-8s not supported by this processor\n", name.c_str());
  }
  return sink == 42 ? 1 : 0;  // keeps the digests alive; the value does not matter
}
