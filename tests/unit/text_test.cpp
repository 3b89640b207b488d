// SPDX-License-Identifier: Apache-2.0

#include "ctl/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ctl/unicode_hidden.hpp"

namespace integrity {
namespace {

using namespace std::string_literals;

// Pins the exact text that names, verdicts and reports are written as. quoteField and quoteWord
// are tried on chosen names, on a table of Unicode characters and on each byte value, and one test
// runs the generator script again to compare its output with the checked-in table. The verdict and
// report line tests expect the same quoting inside whole lines, so a change to the quoting rules
// can break them as well. The tests share no state and can run in any order.
TEST(QuoteField, PlainNamesStayAsTheyAreAndOthersTakeTheShellsDollarQuotes) {
  const struct {
    // A std::string, not a char pointer, so that the case written with the s suffix keeps the
    // bytes after its embedded NUL.
    std::string in;
    std::string out;
  } cases[] = {
      {"tree/a.txt", "tree/a.txt"},
      {"with space/and $dollar \"quotes\"", "with space/and $dollar \"quotes\""},
      {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac"},
      {"", "$''"},
      {"line\nbreak", "$'line\\nbreak'"},
      {"tab\there", "$'tab\\there'"},
      {"cr\r", "$'cr\\r'"},
      {"back\\slash", "$'back\\\\slash'"},
      {"it's", "$'it\\'s'"},
      {"$'forged'", "$'$\\'forged\\''"},
      {" lead", "$' lead'"},
      {"trail ", "$'trail '"},
      {"nul\0byte"s, "$'nul\\x00byte'"},
      {"ctl\x01\x1f\x7f", "$'ctl\\x01\\x1f\\x7f'"},
      {"bad\xff\xfe", "$'bad\\xff\\xfe'"},
      {"lone\xc3", "$'lone\\xc3'"},
      {"overlong\xc0\xaf", "$'overlong\\xc0\\xaf'"},
      {"surrogate\xed\xa0\x80", "$'surrogate\\xed\\xa0\\x80'"},
      {"nel\xc2\x85", "$'nel\\xc2\\x85'"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "$'ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9'"},
      {"rlo\xe2\x80\xaetxt.exe", "$'rlo\\xe2\\x80\\xaetxt.exe'"},
      {"isolate\xe2\x81\xa6", "$'isolate\\xe2\\x81\\xa6'"},
      {"caf\xc3\xa9\n", "$'caf\xc3\xa9\\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // One character that needs escaping puts the whole field in dollar quotes, but visible text
    // inside stays raw: for "café" with a line feed, the two bytes of é are kept and the line feed
    // alone becomes \n. A dollar sign, double quotes or an inner space do not cause quoting by
    // themselves, while a backslash, an apostrophe, or a space at either end does.
    EXPECT_EQ(quoteField(c.in), c.out);
  }
}

TEST(QuoteField, EveryCharacterThatIsNotVisibleTextIsWrittenAsItsBytes) {
  const struct {
    const char* what;
    std::string character;
    // True when every byte of the character must come out as \x and two hex digits; false when the
    // name must come back unchanged.
    bool hidden;
  } cases[] = {
      {"Cc U+0000", "\0"s, true},
      {"Cc U+009F, last of C1", "\xc2\x9f", true},
      {"Cf U+00AD soft hyphen", "\xc2\xad", true},
      {"Cf U+061C Arabic letter mark", "\xd8\x9c", true},
      {"Cf U+200B zero width space", "\xe2\x80\x8b", true},
      {"Cf U+FEFF byte order mark", "\xef\xbb\xbf", true},
      {"Cf U+E0041 tag letter", "\xf3\xa0\x81\x81", true},
      {"Zl U+2028", "\xe2\x80\xa8", true},
      {"Zp U+2029", "\xe2\x80\xa9", true},
      {"Co U+E000", "\xee\x80\x80", true},
      {"Co U+10FFFD, plane 16", "\xf4\x8f\xbf\xbd", true},
      {"Cn U+0378", "\xcd\xb8", true},
      {"Cn U+FFFF", "\xef\xbf\xbf", true},
      {"Cn U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"Zs U+00A0 no-break space", "\xc2\xa0", true},
      {"Zs U+3000 ideographic space", "\xe3\x80\x80", true},
      {"Lo U+115F, default-ignorable", "\xe1\x85\x9f", true},
      {"Lo U+3164 Hangul filler, default-ignorable", "\xe3\x85\xa4", true},
      {"Mn U+FE0F variation selector, default-ignorable", "\xef\xb8\x8f", true},
      {"U+00A1, after a hidden range", "\xc2\xa1", false},
      {"U+00AC, before a hidden one", "\xc2\xac", false},
      {"U+0377, before unassigned ones", "\xcd\xb7", false},
      {"Lo U+AC00, first Hangul syllable", "\xea\xb0\x80", false},
      {"Lo U+2A6DF, last of CJK extension B", "\xf0\xaa\x9b\x9f", false},
      {"So U+1F600", "\xf0\x9f\x98\x80", false},
      {"Mn U+0301 combining acute", "e\xcc\x81", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The letters around the character show that its visible neighbours stay raw, and keep it away
    // from the ends of the name, where a plain space is treated differently.
    const std::string name = "a" + c.character + "b";
    // Builds the escaped form by hand: the soft hyphen, bytes c2 ad, gives $'a\xc2\xad here, and
    // the closing b' is added in the comparison.
    std::string quoted = "$'a";
    for (char byte : c.character) {
      static constexpr char kHex[] = "0123456789abcdef";
      // char may be signed, and then a byte such as 0xc2 would be negative and index outside kHex.
      const auto value = static_cast<unsigned char>(byte);
      quoted += std::string("\\x") + kHex[value >> 4U] + kHex[value & 15U];
    }
    // The escaped form is built for visible characters too, but compared for the hidden ones
    // alone.
    EXPECT_EQ(quoteField(name), c.hidden ? quoted + "b'" : name);
  }
}

TEST(QuoteWord, ASpaceAlsoQuotesAndIsWrittenAsItsByte) {
  const struct {
    std::string in;
    // The two expectations differ where a space is involved: "web 1" is plain as a field but
    // $'web\x201' as a word. The shell reads at most two hex digits after \x, so that is a space
    // followed by the digit 1.
    std::string word;
    std::string field;
  } cases[] = {
      {"nightly", "nightly", "nightly"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"web 1", "$'web\\x201'", "web 1"},
      {"/srv with 0 file hashes", "$'/srv\\x20with\\x200\\x20file\\x20hashes'",
       "/srv with 0 file hashes"},
      {" ", "$'\\x20'", "$' '"},
      {"", "$''", "$''"},
      {"it's a\tb", "$'it\\'s\\x20a\\tb'", "$'it\\'s a\\tb'"},
      {"nbsp\xc2\xa0", "$'nbsp\\xc2\\xa0'", "$'nbsp\\xc2\\xa0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteWord(c.in), c.word);
    EXPECT_EQ(quoteField(c.in), c.field);
  }
}

// The checked-in table is what scripts/unicode-hidden makes of the Unicode
// data it reads, when Debian's unicode-data of the table's version is here.
TEST(HiddenTable, IsTheGeneratorsOutputForItsUnicodeVersion) {
  // Only the first line is needed, since it names the version of the data. A file that is absent
  // or empty fails the getline, and the test is skipped.
  std::ifstream properties("/usr/share/unicode/DerivedCoreProperties.txt");
  std::string first;
  if (!std::getline(properties, first)) {
    GTEST_SKIP() << "no /usr/share/unicode (package unicode-data) to generate the table from";
  }
  const std::string version = "# DerivedCoreProperties-" + std::string(kHiddenUnicodeVersion);
  // rfind with position 0 tries the match at the start of the line alone, so this is a prefix
  // test. Data of another version would give a different table without anything being wrong.
  if (first.rfind(version, 0) != 0) {
    GTEST_SKIP() << "the installed Unicode data is not version " << kHiddenUnicodeVersion << ": "
                 << first;
  }
  std::ifstream checkedIn(KORVANE_SOURCE_DIR "/src/ctl/unicode_hidden.hpp");
  std::stringstream table;
  table << checkedIn.rdbuf();
  // The deleter closes the pipe if the test returns early; unique_ptr does not call it for the
  // null that a failed popen returns.
  std::unique_ptr<FILE, decltype(&pclose)> generator(
      popen(KORVANE_SOURCE_DIR "/scripts/unicode-hidden", "r"), pclose);
  ASSERT_NE(generator, nullptr);
  std::string generated;
  char buffer[4096];
  // Reads up to end of file before the pipe is closed, so that the generator can write all its
  // output and its exit status means something.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, generator.get())) > 0;) {
    generated.append(buffer, n);
  }
  // release() hands the stream over, so it is closed once, here, where the exit status can be
  // checked, and not again by the deleter.
  EXPECT_EQ(pclose(generator.release()), 0);
  // A header that could not be opened reads as empty and would equal the output of a generator
  // that printed nothing.
  EXPECT_FALSE(table.str().empty());
  EXPECT_EQ(generated, table.str());
}

TEST(QuoteField, NoQuotedFieldHoldsALineFeedOrTabAndNoWordASpace) {
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end. Values from 128 up are not valid UTF-8 between two letters, so malformed names are
  // covered too.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string name = "a" + std::string(1, static_cast<char>(byte)) + "b";
    EXPECT_EQ(quoteField(name).find_first_of("\n\t\r"s), std::string::npos) << byte;
    EXPECT_EQ(quoteWord(name).find_first_of(" \n\t\r"s), std::string::npos) << byte;
  }
}

TEST(IsUtf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(isUtf8(""));
  EXPECT_TRUE(isUtf8("ascii"));
  // The last character is U+10FFFF, the highest code point. It is well formed although quoteField
  // escapes it: isUtf8 judges the encoding, not whether the text is visible.
  EXPECT_TRUE(isUtf8("\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  // In order: a lone continuation byte, a cut-off sequence, two overlong forms, a surrogate, a
  // value above U+10FFFF, a five-byte form and a byte that UTF-8 does not use.
  for (const std::string bad : {"\x80", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xbf\xbf",
                                "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xfe"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isUtf8(bad));
  }
}

// Repeats the first byte of idByte 12 times, so the printed identifier is easy to predict: "\x01"
// is shown as 01 twelve times, 24 hex digits.
Report report(const std::string& idByte, const std::string& date) {
  return Report{std::string(12, idByte[0]), "nightly", "web 1", "/srv", date};
}

TEST(VerdictText, SummaryLineThenTheListsOnePathALine) {
  Verdict verdict;
  verdict.older = report("\x01", "2026-12-14_02:30:07");
  verdict.newer = report("\xab", "2026-12-15_02:31:00");
  verdict.changed = {"/srv/a", "/srv/lib"};
  // Tied to the changed list by path: /srv/lib gets the extra package column, /srv/a does not.
  verdict.packaged = {{"/srv/lib", "libfoo1:amd64 1.2-3"}};
  // The embedded line feed and tab must be escaped, or this one path would read as a second entry.
  verdict.missing = {"/srv/gone\nnew\t/srv/forged"};
  verdict.added = {"/srv/b", "/srv/c\xff"};
  verdict.unreadable = {{"/srv/secret", "open: permission denied"}};
  EXPECT_EQ(verdictText(verdict),
            "compared 010101010101010101010101 2026-12-14_02:30:07 with "
            "abababababababababababab 2026-12-15_02:31:00: 2 changed, 1 missing, 2 new, "
            "1 unreadable\n"
            "changed\t/srv/a\n"
            "changed\t/srv/lib\tpackage libfoo1:amd64 1.2-3\n"
            "missing\t$'/srv/gone\\nnew\\t/srv/forged'\n"
            "new\t/srv/b\n"
            "new\t$'/srv/c\\xff'\n"
            "unreadable\t/srv/secret\topen: permission denied\n");

  // packaged is left filled on purpose of the check below: without its path in changed, the entry
  // prints nothing.
  verdict.changed.clear();
  verdict.missing.clear();
  verdict.added.clear();
  verdict.unreadable.clear();
  EXPECT_EQ(verdictText(verdict),
            "compared 010101010101010101010101 2026-12-14_02:30:07 with "
            "abababababababababababab 2026-12-15_02:31:00: 0 changed, 0 missing, 0 new, "
            "0 unreadable\n");

  // Against a baseline, which names its report and the paths accepted since;
  // reports of different groups get a note.
  verdict.baselineID = std::string(12, '\x0c');
  verdict.acceptedEntries = 2;
  verdict.otherGroup = true;
  EXPECT_EQ(verdictText(verdict),
            "compared baseline 0c0c0c0c0c0c0c0c0c0c0c0c (report 010101010101010101010101 "
            "2026-12-14_02:30:07 + 2 accepted paths) with abababababababababababab "
            "2026-12-15_02:31:00: 0 changed, 0 missing, 0 new, 0 unreadable\n"
            "note\tthe two reports are of different trees or hosts; their paths are compared "
            "below each report's root\n");
}

TEST(VerdictText, TheFirstReportOfAGroupHasNothingToCompareWith) {
  Verdict verdict;
  // older stays unset, which is what selects the sentence about a first report.
  verdict.newer = report("\xab", "2026-12-15_02:31:00");
  EXPECT_EQ(verdictText(verdict),
            "nothing to compare with: abababababababababababab 2026-12-15_02:31:00 is the first "
            "report of its name, host and path\n");
}

TEST(VerdictText, ASpaceInADateCannotForgeTheSpaceSeparatedLines) {
  Verdict verdict;
  // The date contains " with ", the words that separate the two reports in a comparison line, so
  // it has to be quoted as a word.
  verdict.newer = report("\xab", "d with 0");
  EXPECT_EQ(verdictText(verdict),
            "nothing to compare with: abababababababababababab $'d\\x20with\\x200' is the first "
            "report of its name, host and path\n");
  verdict.older = report("\x01", "2026-12-14 02:30:07");
  EXPECT_EQ(verdictText(verdict),
            "compared 010101010101010101010101 $'2026-12-14\\x2002:30:07' with "
            "abababababababababababab $'d\\x20with\\x200': 0 changed, 0 missing, 0 new, "
            "0 unreadable\n");
}

TEST(ReportLine, TabSeparatedWithTheIdentifierFirstAndFieldsQuoted) {
  const Report report{std::string(12, '\x0f'), "night\tly", "web 1", "/srv\n", ""};
  // The columns are identifier, date, name, host, path and state. The empty date becomes $'' so
  // that its column stays visible, and the space in "web 1" needs no quoting between tabs. kNone
  // is written as "scan".
  EXPECT_EQ(reportLine({report, ReportState::kNone, false}),
            "0f0f0f0f0f0f0f0f0f0f0f0f\t$''\t$'night\\tly'\tweb 1\t$'/srv\\n'\tscan");
  // The true flag adds a last column, "baseline"; with false, above, there is no trailing tab
  // either.
  EXPECT_EQ(reportLine({report, ReportState::kComplete, true}),
            "0f0f0f0f0f0f0f0f0f0f0f0f\t$''\t$'night\\tly'\tweb 1\t$'/srv\\n'\tcomplete\tbaseline");
}

}  // namespace
}  // namespace integrity
