// SPDX-License-Identifier: Apache-2.0

#include "scan/checkscan.hpp"

#include <algorithm>
#include <utility>

#include "console.hpp"
#include "scan/digest.hpp"
#include "scan/diskio.hpp"
#include "scan/parallel.hpp"
#include "scan/sha256lanes.hpp"

namespace integrity {
namespace {

// Each entry of the walk at its final place in entries, the files' entries
// still without a path (it stays in files, where the digests read it);
// returns each file's index in entries.
std::vector<std::size_t> placeEntries(WalkedEntries& walked, std::size_t files,
                                      std::vector<ScannedEntry>* entries) {
  entries->reserve(entries->size() + files + walked.others.size());
  std::vector<std::size_t> slots(files);
  std::size_t file = 0;
  const auto placeFiles = [&](std::size_t end) {
    for (; file < end; ++file) {
      slots[file] = entries->size();
      entries->emplace_back();
    }
  };
  for (std::size_t i = 0; i < walked.others.size(); ++i) {
    placeFiles(walked.filesBefore[i]);
    entries->push_back(std::move(walked.others[i]));
  }
  placeFiles(files);
  walked.others = {};
  walked.filesBefore = {};
  return slots;
}

// The one line korvane logs for a problem that no collector takes.
void logProblem(const ScanProblem& problem) {
  const std::string what = problem.kind == ScanTroubleKind::kFile ? "read " : "list ";
  logLine(what + problem.path + ": " + problem.step + ": " +
          (problem.err == 0 ? std::string("not a regular file") : errnoText(problem.err)));
}

}  // namespace

void scanEntries(std::int64_t paraCount, const std::string& path, const ExcludeFunction& excluded,
                 ScanTrouble* trouble, std::vector<ScannedEntry>* entries) {
  ScanTrouble local;
  ScanTrouble* const collector = trouble != nullptr ? trouble : &local;
  raiseDescriptorLimit();
  std::vector<std::string> files;
  WalkedEntries walked;
  walked.excluded = &excluded;
  DiskIo io;
  walkFiles(path, files, io.root, collector, &walked);
  // The walk's lists grew by doubling; the final list is made at its size,
  // and the file list gives its spare room back first.
  files.shrink_to_fit();
  const std::size_t first = entries->size();
  const std::vector<std::size_t> slots = placeEntries(walked, files.size(), entries);

  const DigestExtras extras{
      [&](std::size_t i) -> EntryAttributes& { return (*entries)[slots[i]].attributes; },
      bestSha256Engine()};
  io.files = files;
  io.trouble = collector;
  io.extras = &extras;
  digestFiles(io, paraCount, [&](std::size_t i, std::string&& digest) {
    (*entries)[slots[i]].md5 = std::move(digest);
  });
  // A file recorded in trouble has no digest text, and gets no path: it is
  // the one kind of entry without one, and leaves the list.
  for (std::size_t i = 0; i < files.size(); ++i) {
    ScannedEntry& entry = (*entries)[slots[i]];
    if (!entry.md5.empty()) entry.path = std::move(files[i]);
  }
  entries->erase(
      std::remove_if(entries->begin() + static_cast<std::ptrdiff_t>(first), entries->end(),
                     [](const ScannedEntry& entry) { return entry.path.empty(); }),
      entries->end());
  if (trouble == nullptr) {
    for (const ScanProblem& problem : scanProblems(local)) logProblem(problem);
  }
}

}  // namespace integrity
