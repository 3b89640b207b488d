// SPDX-License-Identifier: Apache-2.0

// A hash in lanes driven the way a scan worker drives it, with chunk sizes,
// lane order and the rare early feed, finish or restart taken from the input.
// Every engine the processor runs must give OpenSSL's digest for every
// stream. Each chunk lives in its own buffer, freed as soon as the lane may
// let go of it, so a lane that reads its input too late or too far shows up
// under AddressSanitizer. Each NAME_fuzz.cpp calls fuzzLanes with its hash's
// record (lanehash.hpp).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../tests/unit/lanehash.hpp"

namespace integrity::testing {

using Stream = std::vector<unsigned char>;

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);
inline constexpr std::size_t kMaxTotal = 8 * 1024;

struct Plan {
  std::uint32_t seed = 0;
  std::vector<std::size_t> chunks;
  std::vector<Stream> streams;
};

// Streams repeat a piece of the input, so that a short input still makes
// streams of many blocks.
inline Plan readPlan(FuzzedDataProvider& in) {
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
template <typename Hash>
struct Drive {
  Drive(const typename Hash::Engine& engine, const Plan& plan)
      : plan(plan),
        random(plan.seed),
        lanes(Hash::makeLanes(engine)),
        use(engine.lanes),
        digests(plan.streams.size()) {}

  const Plan& plan;
  std::minstd_rand random;
  typename Hash::Lanes lanes;
  std::vector<LaneUse> use;
  std::vector<LaneDigest<Hash>> digests;
  std::size_t next = 0;  // the first stream no lane has taken yet
  std::size_t finished = 0;
  std::size_t chunk = 0;  // turns through plan.chunks
};

template <typename Hash>
[[noreturn]] void fail(const Drive<Hash>& drive, const char* what) {
  std::fprintf(stderr, "%s: %s engine %s\n", what, Hash::kName, drive.lanes.engine->name);
  std::abort();
}

template <typename Hash>
void release(Drive<Hash>& drive, std::size_t lane) {
  if (Hash::laneNeedsInput(drive.lanes, lane)) drive.use[lane].held.reset();
}

template <typename Hash>
void feed(Drive<Hash>& drive, std::size_t lane) {
  LaneUse& use = drive.use[lane];
  const Stream& stream = drive.plan.streams[use.stream];
  const std::size_t size = std::min(drive.plan.chunks[drive.chunk++ % drive.plan.chunks.size()],
                                    stream.size() - use.offset);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  if (size > 0) std::memcpy(buffer.get(), stream.data() + use.offset, size);
  Hash::feedLane(drive.lanes, lane, buffer.get(), size);
  use.offset += size;
  use.held = std::move(buffer);  // the feed has hashed what the old chunk held
  release(drive, lane);
}

template <typename Hash>
void finish(Drive<Hash>& drive, std::size_t lane) {
  LaneUse& use = drive.use[lane];
  Hash::finishLane(drive.lanes, lane, drive.digests[use.stream].data());
  ++drive.finished;
  use.stream = kNone;
  use.held.reset();
}

// Gives the lane its next chunk or its next stream, as a worker does.
template <typename Hash>
bool refill(Drive<Hash>& drive, std::size_t lane, bool once) {
  LaneUse& use = drive.use[lane];
  bool fed = false;
  while (Hash::laneNeedsInput(drive.lanes, lane)) {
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
template <typename Hash>
bool disturb(Drive<Hash>& drive, std::size_t lane) {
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
      Hash::startLane(drive.lanes, lane);
      use.offset = 0;
      use.held.reset();
      return false;
    default:
      return false;
  }
}

template <typename Hash>
void runLanes(Drive<Hash>& drive) {
  const std::size_t width = drive.use.size();
  bool pending[Hash::kMaxLanes] = {};
  bool any = false;
  for (std::size_t lane = 0; lane < width; ++lane) {
    pending[lane] = !Hash::laneNeedsInput(drive.lanes, lane);
    any = any || pending[lane];
  }
  const bool ran = Hash::runLanes(drive.lanes);
  if (ran != any) fail(drive, "runLanes says it ran when no lane had input, or the reverse");
  bool starved = false;
  for (std::size_t lane = 0; lane < width; ++lane) {
    starved = starved || (pending[lane] && Hash::laneNeedsInput(drive.lanes, lane));
    release(drive, lane);
  }
  if (ran && !starved) fail(drive, "runLanes returned before any lane needed input");
}

template <typename Hash>
std::vector<LaneDigest<Hash>> hashPlan(const typename Hash::Engine& engine, const Plan& plan) {
  Drive<Hash> drive(engine, plan);
  const std::size_t width = engine.lanes;
  while (drive.finished < plan.streams.size()) {
    const std::size_t first = drive.random() % width;
    const bool oneFeedPerRun = drive.random() % 4 == 0;
    bool fed = false;
    for (std::size_t turn = 0; turn < width && !(fed && oneFeedPerRun); ++turn) {
      const std::size_t lane = (first + turn) % width;
      if (Hash::laneNeedsInput(drive.lanes, lane)) {
        fed = refill(drive, lane, oneFeedPerRun) || fed;
      } else {
        fed = disturb(drive, lane) || fed;
      }
    }
    if (drive.random() % 8 != 0) runLanes(drive);
  }
  return std::move(drive.digests);
}

// The body of LLVMFuzzerTestOneInput for Hash.
template <typename Hash>
int fuzzLanes(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Plan plan = readPlan(in);
  std::vector<LaneDigest<Hash>> want(plan.streams.size());
  for (std::size_t i = 0; i < plan.streams.size(); ++i) {
    EVP_Digest(plan.streams[i].data(), plan.streams[i].size(), want[i].data(), nullptr,
               Hash::openssl(), nullptr);
  }
  for (const char* name : {"scalar", "avx2", "avx512"}) {
    const typename Hash::Engine* engine = Hash::findEngine(name);
    if (engine == nullptr) continue;
    const std::vector<LaneDigest<Hash>> got = hashPlan<Hash>(*engine, plan);
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (got[i] != want[i]) {
        std::fprintf(stderr, "%s engine %s: stream %zu of %zu (%zu bytes) has the wrong digest\n",
                     Hash::kName, name, i, want.size(), plan.streams[i].size());
        std::abort();
      }
    }
  }
  return 0;
}

}  // namespace integrity::testing
