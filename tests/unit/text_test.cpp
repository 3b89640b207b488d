#include "ctl/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace integrity {
namespace {

using namespace std::string_literals;

TEST(QuoteField, PlainNamesStayAsTheyAreAndOthersTakeTheShellsDollarQuotes) {
  const struct {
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
    EXPECT_EQ(quoteField(c.in), c.out);
  }
}

TEST(QuoteField, NoQuotedFieldHoldsALineFeedOrTab) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string quoted = quoteField("a" + std::string(1, static_cast<char>(byte)) + "b");
    EXPECT_EQ(quoted.find_first_of("\n\t\r"s), std::string::npos) << byte;
  }
}

TEST(IsUtf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(isUtf8(""));
  EXPECT_TRUE(isUtf8("ascii"));
  EXPECT_TRUE(isUtf8("\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  for (const std::string bad : {"\x80", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xbf\xbf",
                                "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xfe"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isUtf8(bad));
  }
}

Report report(const std::string& idByte, const std::string& date) {
  return Report{std::string(12, idByte[0]), "nightly", "web 1", "/srv", date};
}

TEST(VerdictText, SummaryLineThenTheThreeListsOnePathALine) {
  Verdict verdict;
  verdict.older = report("\x01", "2026-12-14_02:30:07");
  verdict.newer = report("\xab", "2026-12-15_02:31:00");
  verdict.changed = {"/srv/a"};
  verdict.missing = {"/srv/gone\nnew\t/srv/forged"};
  verdict.added = {"/srv/b", "/srv/c\xff"};
  EXPECT_EQ(verdictText(verdict),
            "compared 010101010101010101010101 2026-12-14_02:30:07 with "
            "abababababababababababab 2026-12-15_02:31:00: 1 changed, 1 missing, 2 new\n"
            "changed\t/srv/a\n"
            "missing\t$'/srv/gone\\nnew\\t/srv/forged'\n"
            "new\t/srv/b\n"
            "new\t$'/srv/c\\xff'\n");

  verdict.changed.clear();
  verdict.missing.clear();
  verdict.added.clear();
  EXPECT_EQ(verdictText(verdict),
            "compared 010101010101010101010101 2026-12-14_02:30:07 with "
            "abababababababababababab 2026-12-15_02:31:00: 0 changed, 0 missing, 0 new\n");
}

TEST(VerdictText, TheFirstReportOfAGroupHasNothingToCompareWith) {
  Verdict verdict;
  verdict.newer = report("\xab", "2026-12-15_02:31:00");
  EXPECT_EQ(verdictText(verdict),
            "nothing to compare with: abababababababababababab 2026-12-15_02:31:00 is the first "
            "report of its name, host and path\n");
}

TEST(ReportLine, TabSeparatedWithTheIdentifierFirstAndFieldsQuoted) {
  EXPECT_EQ(reportLine(Report{std::string(12, '\x0f'), "night\tly", "web 1", "/srv\n", ""}),
            "0f0f0f0f0f0f0f0f0f0f0f0f\t$''\t$'night\\tly'\tweb 1\t$'/srv\\n'");
}

}  // namespace
}  // namespace integrity
