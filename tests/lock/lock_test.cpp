/*
 * Tests for the lock configuration store. Save normalises a Config, seals it and writes it to
 * Path(), and Load unseals it and reads it back. A missing file loads as the default Config, a
 * plain JSON file is read and then sealed on its first load, and malformed or foreign-sealed
 * content is an error. The fixture points the platform and agent data directories at a temporary
 * directory through environment variables, so Path() lands there.
 */
#include "lock/lock.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "sealed/sealed.h"
#include "testutil/testutil.h"

namespace ov::lock {
namespace {

using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

class LockStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv platform_{"OV_PLATFORM_DIR", dir_.Join("platform")};
  ScopedEnv data_{"OV_AGENT_DATA_DIR", dir_.Path()};
  FakeClock clock_;

  // Unseals the file at Path() and parses it, so tests can inspect the stored keys directly. A
  // failed step records a non-fatal expectation and yields an empty object.
  json::Object storedObject() {
    Result<std::string> plain = sealed::Open(ReadAll(Path()));
    EXPECT_TRUE(plain.has_value());
    Result<json::Value> v = json::Parse(plain ? *plain : "");
    EXPECT_TRUE(v && v->is_object());
    return v && v->is_object() ? v->as_object() : json::Object();
  }
};

TEST_F(LockStoreTest, SaveNormalisesIdleMinutesAndLeavesEmptyTextsOut) {
  struct Case {
    std::int64_t idle;
    std::int64_t stored;
  };
  // Idle minutes of 0 and -1 are both stored as 10, while 3 is kept.
  for (const Case c : {Case{0, 10}, Case{-1, 10}, Case{3, 3}}) {
    Config cfg{.enabled = true, .idleMinutes = c.idle, .lockText = "暂停营业", .unlockPassword = "pw"};
    Config out;
    ASSERT_TRUE(Save(cfg, &out, clock_).has_value());
    EXPECT_EQ(out.idleMinutes, c.stored);
    const json::Object o = storedObject();
    EXPECT_EQ(o.at("idle_minutes").as_int64(), c.stored);
    // The config never sets a company name or support phone, and those keys are absent rather than
    // written as empty strings.
    EXPECT_FALSE(o.contains("company_name"));
    EXPECT_FALSE(o.contains("support_phone"));
    EXPECT_EQ(o.at("updated_at").as_int64(), 1767225600);
    Result<Config> back = Load();
    ASSERT_TRUE(back.has_value());
    // Loading returns the normalised record that Save reported through out, not the raw input.
    EXPECT_EQ(*back, out);
  }
}

TEST_F(LockStoreTest, KeysInFieldOrderAndBackupRemoved) {
  // A stale backup next to the store must be gone after a successful Save.
  WriteAll(Path() + ".bak", "old");
  // Positional initialisation, so the exact JSON below shows that keys are written in the struct's
  // field order.
  Config cfg{true, 5, "t", "p", "网吧", "110", 0};
  ASSERT_TRUE(Save(cfg, nullptr, clock_).has_value());
  EXPECT_FALSE(files::Exists(Path() + ".bak"));
  EXPECT_EQ(*sealed::Open(ReadAll(Path())),
            R"({"enabled":true,"idle_minutes":5,"lock_text":"t","unlock_password":"p","company_name":"网吧",)"
            R"("support_phone":"110","updated_at":1767225600})");
}

TEST_F(LockStoreTest, MissingFileIsTheDisabledZeroRecord) {
  Result<Config> c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, Config{});
}

TEST_F(LockStoreTest, PlainFileIsReadAndSealedAtTheFirstLoadOnly) {
  // IDLE_MINUTES still loads as 7, so the key is matched regardless of case. The unknown key does
  // not stop the load.
  const std::string plain = R"({"enabled":true,"IDLE_MINUTES":7,"lock_text":"x","unknown":1})";
  WriteAll(Path(), plain);
  Result<Config> c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->idleMinutes, 7);
  EXPECT_TRUE(sealed::IsSealed(ReadAll(Path())));
  // A second plain file at the same path in this process is read but not sealed again.
  WriteAll(Path(), plain);
  ASSERT_TRUE(Load().has_value());
  EXPECT_EQ(ReadAll(Path()), plain);
}

TEST_F(LockStoreTest, BadContentIsAnError) {
  struct Case {
    const char* name;
    std::string content;
  };
  Result<std::string> foreign = sealed::Seal(R"({"enabled":true})");
  ASSERT_TRUE(foreign.has_value());
  const Case cases[] = {
      {"wrong type", R"({"enabled":"yes"})"},
      {"not JSON", "{"},
      {"sealed with another key", "LYSJ1:00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff"},
  };
  for (const Case& c : cases) {
    // The pointer difference is the case index (0, 1, 2), giving each case its own file so the
    // once-per-path sealing of an earlier case cannot interfere.
    const std::string path = dir_.Join(std::string("bad-") + std::to_string(&c - cases) + ".json");
    WriteAll(path, c.content);
    (void)LoadFrom(path);  // the first load may try to seal the plain file
    // Rewritten so the checked load sees the original bytes whether or not the first load sealed
    // them.
    WriteAll(path, c.content);
    EXPECT_FALSE(LoadFrom(path).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace ov::lock
