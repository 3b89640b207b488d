// SPDX-License-Identifier: Apache-2.0

#include "ctl/packages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "console.hpp"
#include "unique_fd.hpp"

namespace integrity {
namespace {

// A file read one line at a time through a fixed buffer, so that a large
// md5sums file costs no more memory than a small one.
struct LineSource {
  UniqueFd fd;
  std::string buffer = std::string(std::size_t{64} * 1024, '\0');
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string joined;  // a line that runs past the end of the buffer
  std::size_t number = 0;
  int err = 0;  // errno of a failed read
  bool atEnd = false;
};

// The next line, without its '\n', valid until the next call; false at the
// end of the file or after a failed read (source.err says which).
bool nextLine(LineSource& source, std::string_view* line) {
  source.joined.clear();
  bool joining = false;
  for (;;) {
    if (source.begin < source.end) {
      const char* start = source.buffer.data() + source.begin;
      const auto* newline =
          static_cast<const char*>(std::memchr(start, '\n', source.end - source.begin));
      if (newline != nullptr) {
        const auto length = static_cast<std::size_t>(newline - start);
        source.begin += length + 1;
        ++source.number;
        if (!joining) {
          *line = std::string_view(start, length);
          return true;
        }
        source.joined.append(start, length);
        *line = source.joined;
        return true;
      }
      source.joined.append(start, source.end - source.begin);
      joining = true;
      source.begin = source.end = 0;
    }
    if (source.atEnd) {
      // A last line without its '\n' still counts.
      if (!joining) return false;
      ++source.number;
      *line = source.joined;
      return true;
    }
    const ssize_t got = ::read(source.fd.get(), source.buffer.data(), source.buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      source.err = errno;
      source.atEnd = true;
      return false;
    }
    if (got == 0) {
      source.atEnd = true;
      continue;
    }
    source.begin = 0;
    source.end = static_cast<std::size_t>(got);
  }
}

// What reading one dpkg file found wrong, logged once when it is done.
struct FileReport {
  std::string file;
  std::size_t malformed = 0;
  std::size_t firstMalformed = 0;
};

void noteMalformed(FileReport& report, std::size_t line) {
  if (report.malformed++ == 0) report.firstMalformed = line;
}

// Logs one line for the file if it had malformed lines or a failed read.
void logFileReport(const FileReport& report, const LineSource& source) {
  if (source.err != 0) {
    logLine(stepError("read", report.file, source.err) + "; its records after line " +
            std::to_string(source.number) + " left out");
  }
  if (report.malformed > 0) {
    logLine("read " + report.file + ": " + std::to_string(report.malformed) +
            (report.malformed == 1 ? " malformed line" : " malformed lines") +
            " left out, the first at line " + std::to_string(report.firstMalformed));
  }
}

// Opens name below the admin directory. Logs a failure other than a missing
// file when quietIfMissing, any failure otherwise.
bool openSource(int adminFd, const std::string& adminDir, const std::string& name,
                bool quietIfMissing, LineSource* source) {
  source->fd.reset(::openat(adminFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (source->fd) return true;
  const int err = errno;
  if (!(quietIfMissing && err == ENOENT)) {
    logLine(stepError("open", adminDir + "/" + name, err) + "; its records left out");
  }
  return false;
}

// Debian 12 merges /usr: these top-level directories are links into /usr.
bool isMergedAlias(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kAliases = {
      "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libo32", "/libx32"};
  return std::any_of(kAliases.begin(), kAliases.end(), [path](std::string_view alias) {
    return path.starts_with(alias) && (path.size() == alias.size() || path[alias.size()] == '/');
  });
}

// The one name of an absolute path and its merged-/usr alias: the one under /usr.
void placeOf(std::string_view absolute, std::string* place) {
  place->clear();
  if (isMergedAlias(absolute)) place->append("/usr");
  place->append(absolute);
}

std::string placeOf(std::string_view absolute) {
  std::string place;
  placeOf(absolute, &place);
  return place;
}

bool isDigest(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lowerDigest(std::string_view text) {
  std::string digest(text);
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return digest;
}

struct Diversion {
  std::string to;  // the place the diverted file is installed at
  std::string by;  // the diverting package, or ":" for a local diversion
};

using Diversions = std::unordered_map<std::string, Diversion>;

// The diversions file: three lines per diversion, each path absolute.
Diversions readDiversions(int adminFd, const std::string& adminDir) {
  Diversions diversions;
  LineSource source;
  if (!openSource(adminFd, adminDir, "diversions", true, &source)) return diversions;
  FileReport report{adminDir + "/diversions"};
  std::array<std::string, 3> entry;
  std::size_t filled = 0;
  std::string_view line;
  while (nextLine(source, &line)) {
    entry[filled++] = line;
    if (filled < 3) continue;
    filled = 0;
    if (!entry[0].starts_with('/') || !entry[1].starts_with('/') || entry[2].empty()) {
      noteMalformed(report, source.number - 2);
      continue;
    }
    diversions[placeOf(entry[0])] = Diversion{placeOf(entry[1]), entry[2]};
  }
  if (filled != 0 && source.err == 0) noteMalformed(report, source.number - filled + 1);
  logFileReport(report, source);
  return diversions;
}

// The requested paths by their place: several requests may name one place.
using Wanted = std::unordered_map<std::string, std::vector<std::size_t>>;

// Where a file that package (its name without an architecture) records at
// place is installed: at the diverted-to place when another package or the
// administrator diverted place.
const std::string& installedPlace(const std::string& place, std::string_view package,
                                  const Diversions& diversions) {
  const auto diversion = diversions.find(place);
  if (diversion == diversions.end() || diversion->second.by == package) return place;
  return diversion->second.to;
}

struct Lookup {
  const Wanted& wanted;
  const Diversions& diversions;
  std::vector<std::vector<PackagedFile>>& found;  // by request index
};

// Adds the record of recorded (an absolute path as dpkg holds it) to every
// request it answers for.
void addRecord(const Lookup& lookup, std::string_view recorded, std::string_view digest,
               const std::string& key, std::string_view version, std::string* place) {
  placeOf(recorded, place);
  const std::string_view name = std::string_view(key).substr(0, key.find(':'));
  const auto hit = lookup.wanted.find(installedPlace(*place, name, lookup.diversions));
  if (hit == lookup.wanted.end()) return;
  for (const std::size_t index : hit->second) {
    lookup.found[index].push_back(PackagedFile{key, std::string(version), lowerDigest(digest)});
  }
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool sameField(std::string_view field, std::string_view name) {
  return field.size() == name.size() &&
         std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) ==
                  (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
         });
}

struct Installed {
  std::string key;  // NAME or NAME:ARCH, as the package's info files are named
  std::string version;
};

// One stanza of the status file, as far as it matters here.
struct Stanza {
  std::string name;
  std::string architecture;
  std::string version;
  std::string state;  // the last word of Status
  bool multiArchSame = false;
  std::vector<std::pair<std::string, std::string>> conffiles;  // (path, digest)
};

bool isInstalled(const Stanza& stanza) {
  return stanza.state == "installed" || stanza.state == "triggers-pending" ||
         stanza.state == "triggers-awaited";
}

// A Conffiles line: " /etc/x MD5 [obsolete] [remove-on-upgrade]", read from
// the right, as a path may hold spaces. An obsolete conffile is no longer
// shipped, and "newconffile" stands for a digest not yet taken: neither counts.
bool readConffile(std::string_view line, Stanza* stanza) {
  line = trim(line);
  bool obsolete = false;
  for (;;) {
    const std::size_t space = line.find_last_of(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view last = line.substr(space + 1);
    if (last == "obsolete" || last == "remove-on-upgrade") {
      obsolete = obsolete || last == "obsolete";
      line = trim(line.substr(0, space));
      continue;
    }
    const std::string_view path = trim(line.substr(0, space));
    if (!path.starts_with('/')) return false;
    if (!obsolete && isDigest(last)) stanza->conffiles.emplace_back(path, last);
    return true;
  }
}

void endStanza(Stanza* stanza, const Lookup& lookup, std::vector<Installed>* installed,
               std::string* place) {
  if (!stanza->name.empty() && isInstalled(*stanza)) {
    std::string key = stanza->name;
    if (stanza->multiArchSame) key += ":" + stanza->architecture;
    for (const auto& [path, digest] : stanza->conffiles) {
      addRecord(lookup, path, digest, key, stanza->version, place);
    }
    installed->push_back(Installed{std::move(key), stanza->version});
  }
  *stanza = Stanza{};
}

// The installed packages of the status file, adding the records of their
// conffiles to lookup as it goes.
std::vector<Installed> readStatus(int adminFd, const std::string& adminDir, const Lookup& lookup) {
  std::vector<Installed> installed;
  LineSource source;
  if (!openSource(adminFd, adminDir, "status", false, &source)) return installed;
  FileReport report{adminDir + "/status"};
  Stanza stanza;
  std::string field;
  std::string place;
  std::string_view line;
  while (nextLine(source, &line)) {
    if (trim(line).empty()) {
      endStanza(&stanza, lookup, &installed, &place);
      field.clear();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (field.empty()) {
        noteMalformed(report, source.number);
      } else if (sameField(field, "Conffiles") && !readConffile(line, &stanza)) {
        noteMalformed(report, source.number);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      noteMalformed(report, source.number);
      field.clear();
      continue;
    }
    field = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (sameField(field, "Package")) {
      stanza.name = value;
    } else if (sameField(field, "Architecture")) {
      stanza.architecture = value;
    } else if (sameField(field, "Version")) {
      stanza.version = value;
    } else if (sameField(field, "Multi-Arch")) {
      stanza.multiArchSame = value == "same";
    } else if (sameField(field, "Status")) {
      const std::size_t space = value.find_last_of(' ');
      stanza.state = space == std::string_view::npos ? value : value.substr(space + 1);
    }
  }
  // A failed read leaves the last stanza unfinished: it does not count.
  if (source.err == 0) endStanza(&stanza, lookup, &installed, &place);
  logFileReport(report, source);
  return installed;
}

// The lines "MD5  path" of one package's md5sums file, path relative to /.
void readMd5sums(int adminFd, const std::string& adminDir, const Installed& package,
                 const Lookup& lookup) {
  LineSource source;
  const std::string name = "info/" + package.key + ".md5sums";
  // A package without files (a metapackage) has no md5sums file.
  if (!openSource(adminFd, adminDir, name, true, &source)) return;
  FileReport report{adminDir + "/" + name};
  std::string recorded = "/";
  std::string place;
  std::string_view line;
  while (nextLine(source, &line)) {
    if (line.size() < 35 || line[32] != ' ' || line[33] != ' ' || !isDigest(line.substr(0, 32))) {
      noteMalformed(report, source.number);
      continue;
    }
    recorded.resize(1);
    recorded.append(line.substr(34));
    addRecord(lookup, recorded, line.substr(0, 32), package.key, package.version, &place);
  }
  logFileReport(report, source);
}

}  // namespace

PackagedFiles findPackagedFiles(std::span<const std::string> paths, const std::string& adminDir) {
  PackagedFiles packaged;
  if (paths.empty()) return packaged;
  const UniqueFd adminFd(::open(adminDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!adminFd) {
    const int err = errno;
    logLine(stepError("open dpkg database", adminDir, err) + "; no package data");
    return packaged;
  }
  Wanted wanted;
  for (std::size_t i = 0; i < paths.size(); ++i) wanted[placeOf(paths[i])].push_back(i);
  const Diversions diversions = readDiversions(adminFd.get(), adminDir);
  std::vector<std::vector<PackagedFile>> found(paths.size());
  const Lookup lookup{wanted, diversions, found};
  for (const Installed& package : readStatus(adminFd.get(), adminDir, lookup)) {
    readMd5sums(adminFd.get(), adminDir, package, lookup);
  }
  const auto order = [](const PackagedFile& a, const PackagedFile& b) {
    return std::tie(a.package, a.version, a.digest) < std::tie(b.package, b.version, b.digest);
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::vector<PackagedFile>& records = found[i];
    if (records.empty()) continue;
    std::sort(records.begin(), records.end(), order);
    records.erase(std::unique(records.begin(), records.end()), records.end());
    packaged[paths[i]] = std::move(records);
  }
  return packaged;
}

std::optional<std::string> matchingPackage(const PackagedFiles& packaged, const std::string& path,
                                           std::string_view digest) {
  const auto records = packaged.find(path);
  if (records == packaged.end()) return std::nullopt;
  for (const PackagedFile& record : records->second) {
    if (record.digest == digest) return record.package + " " + record.version;
  }
  return std::nullopt;
}

}  // namespace integrity
