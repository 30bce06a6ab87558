#include "winsvc/winsvc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/services.h"
#include "testutil/testutil.h"

namespace ov::winsvc {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

class ServiceState : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(entry_.parent_path()); }
  void writeEntry(const std::string& json) { testutil::WriteAll(entry_.string(), json); }
  TempDir tmp_;
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", tmp_.Path()};
  std::filesystem::path entry_ = std::filesystem::path(tmp_.Path()) / "services" / "OvAgent.json";
};

TEST_F(ServiceState, NotRegisteredReadsNotInstalled) {
  Result<std::string> state = State();
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(*state, "未安装");

  std::filesystem::remove_all(tmp_.Join("services"));  // no registry folder at all
  EXPECT_EQ(State().value_or("error"), "未安装");
}

TEST_F(ServiceState, TextOfEveryState) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"state":"stopped"})", "已停止"},
      {R"({"state":"start_pending"})", "正在启动"},
      {R"({"state":"stop_pending"})", "正在停止"},
      {R"({"state":"running","command":["/opt/vexoser","run"]})", "运行中"},
      {R"({"state":"paused"})", "已暂停"},
      {R"({"state":"continue_pending"})", "未知"},
      {R"({"state":"pause_pending"})", "未知"},
      {R"({"command":["/opt/vexoser","run"]})", "已停止"},
  };
  for (const auto& [json, text] : cases) {
    writeEntry(json);
    Result<std::string> state = State();
    ASSERT_TRUE(state.has_value()) << json << ": " << state.error().Message();
    EXPECT_EQ(*state, text) << json;
  }
}

TEST_F(ServiceState, BrokenEntriesAreQueryErrors) {
  for (const char* json : {"{not json", R"(["running"])", R"({"state":7})", R"({"state":"Running"})"}) {
    writeEntry(json);
    Result<std::string> state = State();
    EXPECT_FALSE(state.has_value()) << json << " read as " << state.value_or("");
  }
  std::filesystem::remove(entry_);
  std::filesystem::create_directories(entry_);  // a folder where the entry belongs
  EXPECT_FALSE(State().has_value());
}

TEST(ServiceQuery, NamesStayInsideTheRegistry) {
  TempDir tmp;
  ScopedEnv platformDir("OV_PLATFORM_DIR", tmp.Path());
  for (const char* name : {"", ".", "..", "../OvAgent", "a/b", "a\\b"}) {
    EXPECT_FALSE(platform::services::Query(name).has_value()) << name;
  }
}

TEST(IsService, OnlyTheMarkerOfOvAgentCounts) {
  {
    ScopedEnv marker("OV_SERVICE_NAME", std::nullopt);
    EXPECT_EQ(IsService().value_or(true), false);
  }
  {
    ScopedEnv marker("OV_SERVICE_NAME", "viruri");
    EXPECT_EQ(IsService().value_or(true), false);
  }
  {
    ScopedEnv marker("OV_SERVICE_NAME", "OvAgent");
    EXPECT_EQ(IsService().value_or(false), true);
  }
}

TEST(SelfExe, IsAnAbsolutePath) {
  Result<std::string> exe = SelfExe();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_TRUE(exe->starts_with("/")) << *exe;
}

}  // namespace
}  // namespace ov::winsvc
