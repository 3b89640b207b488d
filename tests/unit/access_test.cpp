// SPDX-License-Identifier: Apache-2.0

#include "ctl/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/handles.hpp"

namespace integrity {
namespace {

// A connectionStatus reply as JSON, read into BSON.
BsonPtr replyOf(const std::string& json) {
  bson_error_t error;
  BsonPtr reply(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error),
                bson_destroy);
  // EXPECT, because gtest's ASSERT macros return without a value and so can't be used in a
  // function that returns one. The caller has to check for null itself.
  EXPECT_TRUE(reply) << error.message;
  return reply;
}

TEST(MissingRights, NamesWhatTheLoginsPrivilegesDoNotGrant) {
  const std::string user = R"("authenticatedUsers": [{"user": "u", "db": "admin"}])";
  // An empty argument gives an empty privileges array, which differs from a reply without that
  // field: the first expects every right to be missing, the second none.
  auto with = [&](const std::string& privileges) {
    return R"({"authInfo": {)" + user + R"(, "authenticatedUserPrivileges": [)" + privileges +
           "]}}";
  };
  // The vectors are compared element by element, so the order here is part of what is expected,
  // and the shorter lists below keep it.
  const std::vector<std::string> all = {"insert on report",      "insert on fileHash",
                                        "insert on checkEntry",  "insert on checkRecord",
                                        "update on checkRecord", "find on baseline",
                                        "insert on baseline",    "update on baseline",
                                        "find on sequence",      "update on sequence"};
  // A fragment without braces, spliced in after a resource to complete one privilege object.
  const std::string write = R"("actions": ["find", "insert", "update"])";
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> missing;
  };
  // An empty db or collection in a resource stands for any. Granting only find leaves eight of the
  // ten rights missing, since just the two find entries are covered; full access to report and
  // baseline covers four and leaves six.
  const Case cases[] = {
      {"no login",
       R"({"authInfo": {"authenticatedUsers": [], "authenticatedUserPrivileges": []}})",
       {}},
      {"no privileges listed", R"({"authInfo": {)" + user + "}}", {}},
      {"no privileges", with(""), all},
      {"readWrite on the database",
       with(R"({"resource": {"db": "inv", "collection": ""}, )" + write + "}"),
       {}},
      {"any database", with(R"({"resource": {"db": "", "collection": ""}, )" + write + "}"), {}},
      {"anyResource", with(R"({"resource": {"anyResource": true}, )" + write + "}"), {}},
      {"another database",
       with(R"({"resource": {"db": "other", "collection": ""}, )" + write + "}"), all},
      {"cluster only", with(R"({"resource": {"cluster": true}, )" + write + "}"), all},
      {"read only",
       with(R"({"resource": {"db": "inv", "collection": ""}, "actions": ["find"]})"),
       {"insert on report", "insert on fileHash", "insert on checkEntry", "insert on checkRecord",
        "update on checkRecord", "insert on baseline", "update on baseline", "update on sequence"}},
      {"some collections",
       with(R"({"resource": {"db": "inv", "collection": "report"}, )" + write + "}, " +
            R"({"resource": {"db": "inv", "collection": "baseline"}, )" + write + "}"),
       {"insert on fileHash", "insert on checkEntry", "insert on checkRecord",
        "update on checkRecord", "find on sequence", "update on sequence"}},
  };
  DBConnect db;
  // The rows that grant rights by database name use this same name; "other" must not match it.
  db.database = "inv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BsonPtr reply = replyOf(c.reply);
    // Ends the test on a row whose JSON did not parse, before the null reply is passed on.
    ASSERT_TRUE(reply);
    EXPECT_EQ(missingRights(reply.get(), db), c.missing);
  }
}

}  // namespace
}  // namespace integrity
