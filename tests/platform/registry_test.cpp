/*
 * Tests the registry read from registry.json in OV_PLATFORM_DIR. Hive names and key paths match in
 * any case, and a trailing backslash is accepted. JSON objects are keys, strings are text values
 * and whole numbers from zero up are numeric values. A missing file or name gives code 2, a value
 * of the wrong type gives code 1630, and broken JSON gives an error naming the file.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace ov::platform::registry {
namespace {

TEST(Registry, ReadsKeysAndTextValuesOfTheTree) {
  testutil::TempDir dir;
  testutil::ScopedEnv env("OV_PLATFORM_DIR", dir.Path());
  // No file: an empty machine.
  EXPECT_EQ(OpenKey("HKLM", "SOFTWARE").error().SysCode(), 2);
  testutil::WriteAll(dir.Join("registry.json"), R"({"HKLM": {"SOFTWARE": {"Uninstall": {
      "B": {"DisplayName": "Bee", "EstimatedSize": 12, "Tags": ["a"], "Flag": true},
      "A": {"displayname": "Ay"},
      "NotAKey": "text"}}}})");
  Result<Key> key = OpenKey("hklm", "software\\UNINSTALL\\");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  // Subkeys are listed in file order, not sorted: B comes before A.
  EXPECT_EQ(key->SubKeyNames(), (std::vector<std::string>{"B", "A"}));
  Result<Key> b = key->Open("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b->String("DISPLAYNAME"), "Bee");
  EXPECT_EQ(key->Open("A")->String("DisplayName").value_or(""), "Ay");
  // A number, an array and a boolean are each refused as text with code 1630.
  for (const char* wrongType : {"EstimatedSize", "Tags", "Flag"}) {
    EXPECT_EQ(b->String(wrongType).error().SysCode(), 1630) << wrongType;
  }
  EXPECT_EQ(b->String("Missing").error().SysCode(), 2);
  // Whole numbers from 0 up are DWORD and QWORD values; nothing else reads as one.
  EXPECT_EQ(*b->Number("estimatedsize"), 12u);
  for (const char* wrongType : {"DisplayName", "Tags", "Flag"}) {
    EXPECT_EQ(b->Number(wrongType).error().SysCode(), 1630) << wrongType;
  }
  EXPECT_EQ(b->Number("Missing").error().SysCode(), 2);
  // A member holding a string is a value, not a key, so it cannot be opened.
  EXPECT_FALSE(key->Open("NotAKey").has_value());
  EXPECT_FALSE(OpenKey("HKLM", "SYSTEM").has_value());
  testutil::WriteAll(dir.Join("registry.json"), "{broken");
  Result<Key> broken = OpenKey("HKLM", "");
  ASSERT_FALSE(broken.has_value());
  // The message names the file so that a broken setup can be traced.
  EXPECT_NE(broken.error().Message().find("registry.json"), std::string::npos);
}

}  // namespace
}  // namespace ov::platform::registry
