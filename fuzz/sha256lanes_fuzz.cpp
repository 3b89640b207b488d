// The multi-lane SHA-256 driven the way a scan worker drives it, with chunk
// sizes, lane order and the rare early feed, finish or restart taken from the
// input. Every engine the processor runs must give OpenSSL's digest for every
// stream. Each chunk lives in its own buffer, freed as soon as the lane may
// let go of it, so a lane that reads its input too late or too far shows up
// under AddressSanitizer.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scan/sha256lanes.hpp"

namespace {

using integrity::kSha256DigestSize;
using integrity::Sha256Engine;
using integrity::Sha256Lanes;
using Digest = std::array<unsigned char, kSha256DigestSize>;
using Stream = std::vector<unsigned char>;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::size_t kMaxTotal = 8 * 1024;

struct Plan {
  std::uint32_t seed = 0;
  std::vector<std::size_t> chunks;
  std::vector<Stream> streams;
};

// Streams repeat a piece of the input, so that a short input still makes
// streams of many blocks.
Plan readPlan(FuzzedDataProvider& in) {
  Plan plan;
  plan.seed = in.ConsumeIntegral<std::uint32_t>();
  const std::size_t chunkCount = in.ConsumeIntegralInRange<std::size_t>(1, 8);
  for (std::size_t i = 0; i < chunkCount; ++i) {
    plan.chunks.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 4200));
  }
  if (std::all_of(plan.chunks.begin(), plan.chunks.end(), [](std::size_t c) { return c == 0; })) {
    plan.chunks.push_back(64);
  }
  const std::size_t streamCount = in.ConsumeIntegralInRange<std::size_t>(1, 40);
  std::size_t total = 0;
  for (std::size_t i = 0; i < streamCount; ++i) {
    const std::size_t repeat = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string piece = in.ConsumeRandomLengthString(256);
    Stream stream;
    for (std::size_t r = 0; r < repeat && total + stream.size() + piece.size() <= kMaxTotal; ++r) {
      stream.insert(stream.end(), piece.begin(), piece.end());
    }
    total += stream.size();
    plan.streams.push_back(std::move(stream));
  }
  return plan;
}

struct LaneUse {
  std::size_t stream = kNone;
  std::size_t offset = 0;
  std::unique_ptr<unsigned char[]> held;  // the chunk the lane may still read
};

// One engine's run over the plan.
struct Drive {
  Drive(const Sha256Engine& engine, const Plan& plan)
      : plan(plan),
        random(plan.seed),
        lanes(integrity::makeSha256Lanes(engine)),
        use(engine.lanes),
        digests(plan.streams.size()) {}

  const Plan& plan;
  std::minstd_rand random;
  Sha256Lanes lanes;
  std::vector<LaneUse> use;
  std::vector<Digest> digests;
  std::size_t next = 0;  // the first stream no lane has taken yet
  std::size_t finished = 0;
  std::size_t chunk = 0;  // turns through plan.chunks
};

[[noreturn]] void fail(const Drive& drive, const char* what) {
  std::fprintf(stderr, "%s: engine %s\n", what, drive.lanes.engine->name);
  std::abort();
}

void release(Drive& drive, std::size_t lane) {
  if (integrity::sha256LaneNeedsInput(drive.lanes, lane)) drive.use[lane].held.reset();
}

void feed(Drive& drive, std::size_t lane) {
  LaneUse& use = drive.use[lane];
  const Stream& stream = drive.plan.streams[use.stream];
  const std::size_t size = std::min(drive.plan.chunks[drive.chunk++ % drive.plan.chunks.size()],
                                    stream.size() - use.offset);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  if (size > 0) std::memcpy(buffer.get(), stream.data() + use.offset, size);
  integrity::feedSha256Lane(drive.lanes, lane, buffer.get(), size);
  use.offset += size;
  use.held = std::move(buffer);  // the feed has hashed what the old chunk held
  release(drive, lane);
}

void finish(Drive& drive, std::size_t lane) {
  LaneUse& use = drive.use[lane];
  integrity::finishSha256Lane(drive.lanes, lane, drive.digests[use.stream].data());
  ++drive.finished;
  use.stream = kNone;
  use.held.reset();
}

// Gives the lane its next chunk or its next stream, as a worker does.
bool refill(Drive& drive, std::size_t lane, bool once) {
  LaneUse& use = drive.use[lane];
  bool fed = false;
  while (integrity::sha256LaneNeedsInput(drive.lanes, lane)) {
    if (use.stream == kNone) {
      if (drive.next == drive.plan.streams.size()) break;
      use.stream = drive.next++;
      use.offset = 0;
    }
    if (use.offset == drive.plan.streams[use.stream].size()) {
      finish(drive, lane);
      continue;
    }
    feed(drive, lane);
    fed = true;
    if (once) break;
  }
  return fed;
}

// Now and then touches a lane that still holds input: feeds it again,
// finishes it, or starts its stream over.
bool disturb(Drive& drive, std::size_t lane) {
  LaneUse& use = drive.use[lane];
  switch (drive.random() % 32) {
    case 0:
      if (use.offset < drive.plan.streams[use.stream].size()) {
        feed(drive, lane);
        return true;
      }
      finish(drive, lane);
      return false;
    case 1:
      integrity::startSha256Lane(drive.lanes, lane);
      use.offset = 0;
      use.held.reset();
      return false;
    default:
      return false;
  }
}

void runLanes(Drive& drive) {
  const std::size_t width = drive.use.size();
  bool pending[integrity::kSha256MaxLanes] = {};
  bool any = false;
  for (std::size_t lane = 0; lane < width; ++lane) {
    pending[lane] = !integrity::sha256LaneNeedsInput(drive.lanes, lane);
    any = any || pending[lane];
  }
  const bool ran = integrity::runSha256Lanes(drive.lanes);
  if (ran != any) fail(drive, "runSha256Lanes says it ran when no lane had input, or the reverse");
  bool starved = false;
  for (std::size_t lane = 0; lane < width; ++lane) {
    starved = starved || (pending[lane] && integrity::sha256LaneNeedsInput(drive.lanes, lane));
    release(drive, lane);
  }
  if (ran && !starved) fail(drive, "runSha256Lanes returned before any lane needed input");
}

std::vector<Digest> hashPlan(const Sha256Engine& engine, const Plan& plan) {
  Drive drive(engine, plan);
  const std::size_t width = engine.lanes;
  while (drive.finished < plan.streams.size()) {
    const std::size_t first = drive.random() % width;
    const bool oneFeedPerRun = drive.random() % 4 == 0;
    bool fed = false;
    for (std::size_t turn = 0; turn < width && !(fed && oneFeedPerRun); ++turn) {
      const std::size_t lane = (first + turn) % width;
      if (integrity::sha256LaneNeedsInput(drive.lanes, lane)) {
        fed = refill(drive, lane, oneFeedPerRun) || fed;
      } else {
        fed = disturb(drive, lane) || fed;
      }
    }
    if (drive.random() % 8 != 0) runLanes(drive);
  }
  return std::move(drive.digests);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Plan plan = readPlan(in);
  std::vector<Digest> want(plan.streams.size());
  for (std::size_t i = 0; i < plan.streams.size(); ++i) {
    EVP_Digest(plan.streams[i].data(), plan.streams[i].size(), want[i].data(), nullptr,
               EVP_sha256(), nullptr);
  }
  for (const char* name : {"scalar", "avx2", "avx512"}) {
    const Sha256Engine* engine = integrity::findSha256Engine(name);
    if (engine == nullptr) continue;
    const std::vector<Digest> got = hashPlan(*engine, plan);
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (got[i] != want[i]) {
        std::fprintf(stderr, "engine %s: stream %zu of %zu (%zu bytes) has the wrong digest\n",
                     name, i, want.size(), plan.streams[i].size());
        std::abort();
      }
    }
  }
  return 0;
}
