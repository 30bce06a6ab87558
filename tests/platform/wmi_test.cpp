/*
 * Checks the WMI query parser and the query path that answers from files instead of the system.
 * `ParseQuery` must accept SELECT…FROM…[WHERE] text in any letter case and refuse anything else as
 * `Invalid`. `Query` is checked against JSON fixture files in a `wmi` folder under the directory
 * named by `OV_PLATFORM_DIR`, which the fixture points at a fresh temporary folder for each test.
 * When there is no fixture, the two identity classes read DMI files from a folder set through
 * `SetDmiDirForTesting`, and every other class gives zero rows.
 */
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace ov::platform::wmi {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

class WmiTest : public ::testing::Test {
 protected:
  // `tmp_` is declared before `env_`, so it is built first and its path exists when the variable
  // is set. The `wmi` folder is created up front so that `Fixture` can write into it.
  WmiTest() : env_("OV_PLATFORM_DIR", tmp_.Path()) { std::filesystem::create_directories(tmp_.Join("wmi")); }
  // Writes `wmi/<name>` under the temporary folder; a second call with the same name replaces the
  // earlier text.
  void Fixture(const std::string& name, const std::string& text) { testutil::WriteAll(tmp_.Join("wmi/" + name), text); }

  TempDir tmp_;
  ScopedEnv env_;
};

// The cases cover keywords in any case, surrounding blanks being trimmed, `*` giving an empty
// property list, and the WHERE text being kept verbatim after its keyword.
TEST(WmiParse, AcceptsTheShapesTheCallersWrite) {
  struct Case {
    std::string wql;
    std::vector<std::string> props;
    std::string className;
    std::string where;
  };
  const Case cases[] = {
      {"SELECT UUID FROM Win32_ComputerSystemProduct", {"UUID"}, "Win32_ComputerSystemProduct", ""},
      {"select Name, PNPDeviceID from win32_videocontroller", {"Name", "PNPDeviceID"}, "win32_videocontroller", ""},
      {"  SELECT * FROM Win32_DiskDrive WHERE MediaType = 'Fixed'  ", {}, "Win32_DiskDrive", "MediaType = 'Fixed'"},
      {"SELECT a,b,c FROM X", {"a", "b", "c"}, "X", ""},
  };
  for (const Case& c : cases) {
    Result<ParsedQuery> q = ParseQuery(c.wql);
    // The error is only printed when there is no value, because `<<` on an assertion is evaluated
    // only on failure.
    ASSERT_TRUE(q.has_value()) << c.wql << ": " << q.error().Message();
    EXPECT_EQ(q->properties, c.props) << c.wql;
    EXPECT_EQ(q->className, c.className) << c.wql;
    EXPECT_EQ(q->where, c.where) << c.wql;
  }
}

TEST(WmiParse, RefusesOtherText) {
  // Each entry lacks one required piece, uses another verb, has trailing text, has an empty WHERE,
  // or names a class that contains path separators.
  for (std::string_view wql : {"", "SELECT", "SELECT FROM X", "SELECT a FROM", "SELECT a, FROM X", "DELETE a FROM X",
                               "SELECT a FROM X junk", "SELECT a FROM X WHERE", "SELECT a FROM ../../etc/passwd"}) {
    Result<ParsedQuery> q = ParseQuery(wql);
    EXPECT_FALSE(q.has_value()) << wql;
    // The guard keeps `error()` from being read on a value when the expectation above has already
    // failed.
    if (!q) {
      EXPECT_EQ(q.error().Kind(), ErrKind::Invalid) << wql;
    }
  }
}

TEST_F(WmiTest, QueryThatDoesNotParseFailsWithTheText) {
  Result<std::vector<Row>> rows = Query(kDefaultNamespace, "SELECT FROM");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Message(), "wmi: cannot parse query \"SELECT FROM\"");
}

TEST_F(WmiTest, FixtureOverridesRowsAndMatchesClassWithoutCase) {
  // The fixture's file name is in mixed case while the query is upper case, so a match shows that
  // class lookup ignores case.
  Fixture("Win32_BaseBoard.json", R"([{"SerialNumber":"ABC123"},{"SerialNumber":"second"}])");
  Result<std::vector<Row>> rows = Query(kDefaultNamespace, "select SerialNumber from WIN32_BASEBOARD");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at("SerialNumber").as_string(), "ABC123");
  EXPECT_EQ((*rows)[1].at("SerialNumber").as_string(), "second");
}

TEST_F(WmiTest, FixtureWithErrorFailsTheQuery) {
  // An object carrying `error` fails the query with that text as the message, unchanged.
  Fixture("Win32_ComputerSystemProduct.json", R"({"error":"0x80041003 access denied"})");
  Result<std::vector<Row>> rows = Query(kDefaultNamespace, "SELECT UUID FROM Win32_ComputerSystemProduct");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Message(), "0x80041003 access denied");
}

TEST_F(WmiTest, FixtureOfAnotherShapeFails) {
  // All three share one fixture file, and each write replaces the last: text that is not JSON, an
  // object with no `error`, and an array of non-objects.
  for (std::string text : {"not json", R"({"rows":[]})", R"([1,2])"}) {
    Fixture("Win32_Foo.json", text);
    EXPECT_FALSE(Query(kDefaultNamespace, "SELECT * FROM Win32_Foo").has_value()) << text;
  }
}

TEST_F(WmiTest, EmptyFixtureArrayGivesZeroRows) {
  Fixture("Win32_BaseBoard.json", "[]");
  Result<std::vector<Row>> rows = Query(kDefaultNamespace, "SELECT SerialNumber FROM Win32_BaseBoard");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// No fixture and no DMI source is an empty answer, not an error.
TEST_F(WmiTest, UnknownClassWithoutFixtureGivesZeroRows) {
  Result<std::vector<Row>> rows = Query(kDefaultNamespace, "SELECT Name FROM Win32_NoSuchClass");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// Without a fixture the two identity classes answer from the DMI files: one row with the file's
// trimmed text, zero rows when the file cannot be read.
TEST_F(WmiTest, IdentityClassesAnswerFromDmi) {
  std::filesystem::create_directories(tmp_.Join("dmi"));
  SetDmiDirForTesting(tmp_.Join("dmi"));
  testutil::WriteAll(tmp_.Join("dmi/product_uuid"), "4c4c4544-0042-3510-8052-b4c04f4e4d32\n");
  // A folder at the file's path makes the read fail, which must give zero rows rather than an
  // error.
  std::filesystem::create_directories(tmp_.Join("dmi/board_serial"));  // unreadable as a file

  Result<std::vector<Row>> uuid = Query(kDefaultNamespace, "SELECT UUID FROM Win32_ComputerSystemProduct");
  Result<std::vector<Row>> serial = Query(kDefaultNamespace, "SELECT SerialNumber FROM Win32_BaseBoard");
  // The fixture is written only after the two DMI queries, so the third query shows that a fixture
  // takes precedence over DMI.
  Fixture("Win32_BaseBoard.json", R"([{"SerialNumber":"from fixture"}])");
  Result<std::vector<Row>> overridden = Query(kDefaultNamespace, "SELECT SerialNumber FROM Win32_BaseBoard");
  // The DMI folder is cleared before any ASSERT, because a failing ASSERT returns early and would
  // leave it set for later tests.
  SetDmiDirForTesting("");

  ASSERT_TRUE(uuid.has_value());
  ASSERT_EQ(uuid->size(), 1u);
  EXPECT_EQ((*uuid)[0].at("UUID").as_string(), "4c4c4544-0042-3510-8052-b4c04f4e4d32");
  ASSERT_TRUE(serial.has_value()) << serial.error().Message();
  EXPECT_TRUE(serial->empty());
  ASSERT_TRUE(overridden.has_value());
  ASSERT_EQ(overridden->size(), 1u);
  EXPECT_EQ((*overridden)[0].at("SerialNumber").as_string(), "from fixture");
}

}  // namespace
}  // namespace ov::platform::wmi
