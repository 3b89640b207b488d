// SPDX-License-Identifier: Apache-2.0

#include "ctl/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>

#include "ctl/unicode_hidden.hpp"

namespace integrity {
namespace {

// The length of the valid UTF-8 sequence at text[i], with its code point in
// *code; 0 when the bytes there are no valid sequence.
std::size_t sequenceAt(std::string_view text, std::size_t i, char32_t* code) {
  // Offsets count from i, and the cast keeps bytes from 0x80 up from turning negative. The lead
  // byte is read without a bounds check, so callers must pass an i below text.size().
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1fU, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0fU, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07U, least = 0x10000;
  } else {
    // No sequence starts with these bytes: 0x80 to 0xbf only continue one, 0xc0 and 0xc1 could
    // only encode ASCII in two bytes, and 0xf5 and up would exceed U+10FFFF.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
  // within bounds.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xc0U) != 0x80) return 0;
    // Each continuation byte adds six bits. For c3 a9 the lead gives 0x03, which shifts to 0xc0,
    // and 0x29 from the second byte makes it 0xe9.
    value = (value << 6U) | (byte(k) & 0x3fU);
  }
  // The lead byte alone does not rule out every bad value. e0 80 af decodes to 0x2f, below the
  // least value of 0x800 for three bytes; ed a0 80 gives the surrogate 0xd800; f4 90 80 80 gives
  // 0x110000, past the last code point.
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *code = value;
  return length;
}

// Characters that are valid UTF-8 but are not visible text: controls (C1's
// U+0085 is a line break to some readers), line and paragraph separators,
// the marks and overrides that reorder text, spaces other than U+0020,
// characters that show nothing, private-use and unassigned code points.
bool hidesText(char32_t code) {
  // Finds the first range that starts after code, so the one before it is the only range that can
  // contain code. This needs kHiddenRanges sorted by first and without overlaps. When even the
  // first range starts after code, there is none before it to test.
  const auto* after = std::upper_bound(
      std::begin(kHiddenRanges), std::end(kHiddenRanges), code,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != std::begin(kHiddenRanges) && code <= std::prev(after)->last;
}

// Writes exactly two digits, so a letter or digit that follows in the text is not taken as part of
// the escape by a reader that stops at two.
void appendHexByte(std::string* out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<std::uint8_t>(c);
  out->append("\\x");
  out->push_back(kHex[byte >> 4U]);
  out->push_back(kHex[byte & 15U]);
}

// The one quoting of quoteField and quoteWord; inWord also quotes every
// space, written \x20.
std::string quote(std::string_view text, bool inWord) {
  // Empty text is not plain, so it comes out as $'' and stays visible as a field. A space at
  // either end also forces quoting, even when inWord is false, as it would otherwise be easy to
  // miss.
  bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
  for (std::size_t i = 0; plain && i < text.size();) {
    char32_t code = 0;
    const std::size_t length = sequenceAt(text, i, &code);
    // An invalid byte has length 0 and makes plain false, which ends the loop; without that, i
    // would never advance.
    plain =
        length > 0 && code != '\\' && code != '\'' && !(inWord && code == ' ') && !hidesText(code);
    i += length;
  }
  if (plain) return std::string(text);

  // This is the shell's $'...' form. Plain text contains no quote or backslash, so output that
  // begins with $' is always quoted text and never a literal value.
  std::string out = "$'";
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t length = sequenceAt(text, i, &code);
    if (length == 0) {
      // Only one byte is skipped after an invalid one, so decoding resumes at the next: ff 41
      // becomes \xffA.
      appendHexByte(&out, text[i++]);
      continue;
    }
    if (code == '\n') {
      out.append("\\n");
    } else if (code == '\t') {
      out.append("\\t");
    } else if (code == '\r') {
      out.append("\\r");
    } else if (code == '\\' || code == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code));
    } else if (hidesText(code) || (inWord && code == ' ')) {
      // The escape covers the bytes of the character, not its code point, so a hidden U+0085 is
      // written \xc2\x85 and the original bytes can be recovered.
      for (std::size_t k = 0; k < length; ++k) appendHexByte(&out, text[i + k]);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('\'');
  return out;
}

}  // namespace

// Empty text is valid. Hidden characters are accepted too, since only the encoding is tested here.
bool isUtf8(std::string_view text) {
  char32_t code = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequenceAt(text, i, &code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string quoteField(std::string_view text) { return quote(text, false); }

std::string quoteWord(std::string_view text) { return quote(text, true); }

std::string idHex(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : id) {
    const auto byte = static_cast<std::uint8_t>(c);
    out.push_back(kHex[byte >> 4U]);
    out.push_back(kHex[byte & 15U]);
  }
  return out;
}

// Tabs separate the columns, which is why the free text goes through quoteField. The last column
// is present only for a baseline report, so lines have six or seven columns.
std::string reportLine(const ListedReport& listed) {
  const Report& report = listed.report;
  return idHex(report.Id) + "\t" + quoteField(report.Date) + "\t" + quoteField(report.ReportName) +
         "\t" + quoteField(report.Host) + "\t" + quoteField(report.Path) + "\t" +
         stateName(listed.state) + (listed.baseline ? "\tbaseline" : "");
}

// Spaces separate the parts here, so each value goes through quoteWord, and an empty from or to
// still shows as $''.
std::string changeText(const Change& change) {
  std::string out = change.attribute;
  if (!change.name.empty()) out += " " + quoteWord(change.name);
  return out + " " + quoteWord(change.from) + " -> " + quoteWord(change.to);
}

std::string verdictText(const Verdict& verdict) {
  const std::string newer = idHex(verdict.newer.Id) + " " + quoteWord(verdict.newer.Date);
  // Everything after this return dereferences older, so a verdict without one must end here.
  if (!verdict.older) {
    return "nothing to compare with: " + newer +
           " is the first report of its name, host and path\n";
  }
  std::string older = idHex(verdict.older->Id) + " " + quoteWord(verdict.older->Date);
  if (!verdict.baselineID.empty()) {
    // Wraps the report in its baseline, as in "baseline ID (report ID DATE + 2 accepted paths)".
    // The parenthesis opened here is closed after the optional count.
    older = "baseline " + idHex(verdict.baselineID) + " (report " + older;
    if (verdict.acceptedEntries > 0) {
      older += " + " + std::to_string(verdict.acceptedEntries) +
               (verdict.acceptedEntries == 1 ? " accepted path" : " accepted paths");
    }
    older += ")";
  }
  std::string out = "compared " + older + " with " + newer + ": " +
                    std::to_string(verdict.changed.size()) + " changed, " +
                    std::to_string(verdict.missing.size()) + " missing, " +
                    std::to_string(verdict.added.size()) + " new, " +
                    std::to_string(verdict.unreadable.size()) + " unreadable\n";
  if (verdict.otherGroup) {
    out +=
        "note\tthe two reports are of different trees or hosts; their paths are compared "
        "below each report's root\n";
  }
  // Writes one line per path: the word, the path, then its changes, marks and package where the
  // maps have an entry for it. The lookups use the raw path, and quoting is applied only on
  // output.
  const auto list = [&](const char* word, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      out.append(word);
      out.push_back('\t');
      out.append(quoteField(path));
      if (auto changes = verdict.changes.find(path); changes != verdict.changes.end()) {
        for (const Change& change : changes->second) {
          out.push_back('\t');
          out.append(changeText(change));
        }
      }
      if (auto marks = verdict.notable.find(path); marks != verdict.notable.end()) {
        for (const std::string& mark : marks->second) {
          out.push_back('\t');
          out.append(quoteField(mark));
        }
      }
      if (auto package = verdict.packaged.find(path); package != verdict.packaged.end()) {
        out.append("\tpackage ");
        out.append(quoteField(package->second));
      }
      out.push_back('\n');
    }
  };
  list("changed", verdict.changed);
  list("missing", verdict.missing);
  list("new", verdict.added);
  // These entries carry a cause of their own, so they do not go through list.
  for (const Unreadable& entry : verdict.unreadable) {
    out += "unreadable\t" + quoteField(entry.path) + "\t" + quoteField(entry.cause) + "\n";
  }
  return out;
}

}  // namespace integrity
