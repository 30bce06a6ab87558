/*
 * Checks the console's text helpers: server type labels and device descriptions, cafe
 * descriptions, and the fatal failure line.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ov::console {
namespace {

TEST(ServerTypeLabel, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"game_main", "游戏主服务器"},  {"game_backup", "游戏副服务器"}, {"billing", "计费服务器"},
      {"office", "超市办公机"},       {"other", "其他服务器"},         {"", "服务器"},
      {"render_farm", "render_farm"}, {"GAME_MAIN", "GAME_MAIN"},
  };
  // Only the exact lower-case keys map to labels; unknown or differently cased types come back
  // unchanged, and the empty type gets the generic label.
  for (const auto& [type, label] : cases) EXPECT_EQ(ServerTypeLabel(type), label) << type;
  EXPECT_EQ(DeviceDesc("game_main"), "【服务器】游戏主服务器");
  EXPECT_EQ(DeviceDesc(""), "【服务器】服务器");
}

TEST(CafeDesc, WithAndWithoutName) {
  EXPECT_EQ(CafeDesc(42, "星河网咖"), "#42 星河网咖");
  // An empty name drops the separating space as well as the name.
  EXPECT_EQ(CafeDesc(42, ""), "#42");
  EXPECT_EQ(CafeDesc(-7, "x"), "#-7 x");
}

TEST(Fatal, FailureLine) {
  std::ostringstream out;
  Fatal(out, "启动服务失败", Error::Wrap("服务未安装：", Error("拒绝访问")));
  EXPECT_EQ(out.str(), "  × 启动服务失败：服务未安装：拒绝访问\n");
}

}  // namespace
}  // namespace ov::console
