#include "scan/attributes.hpp"

namespace integrity {

const char* entryTypeName(EntryType type) {
  switch (type) {
    case EntryType::kFile:
      return "file";
    case EntryType::kDirectory:
      return "directory";
    case EntryType::kSymlink:
      return "symlink";
    case EntryType::kBlockDevice:
      return "block-device";
    case EntryType::kCharDevice:
      return "char-device";
    case EntryType::kFifo:
      return "fifo";
    case EntryType::kSocket:
      return "socket";
  }
  return "unknown";
}

}  // namespace integrity
