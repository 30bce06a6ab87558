/*
 * Table tests for the gateway's configuration helpers: address allow lists, the task folder's
 * relative path, MAC and SHA normalising, the long-poll wait, and the JSON that BuildConfig and
 * BuildSuperRules produce for a PC.
 */
#include "clientgw/config.h"

#include <gtest/gtest.h>

namespace ov::clientgw {
namespace {

// Expects valid JSON; value() is taken without a check.
json::Value parse(std::string_view text) { return json::Parse(text).value(); }

// An empty list, or one of blanks only, allows every address, even an empty one; otherwise the
// address must parse. Entries are trimmed, and a bad entry is skipped rather than failing the
// list. Ranges, CIDR blocks and single addresses all match; an IPv4-mapped IPv6 address matches
// IPv4 entries, but plain IPv4 never falls in an IPv6 block.
TEST(IpAllowed, Table) {
  struct Case {
    std::string ip;
    std::vector<std::string> list;
    bool allowed;
  } cases[] = {
      {"10.0.0.15", {}, true},
      {"", {}, true},
      {"10.0.0.15", {"10.0.0.10-10.0.0.20"}, true},
      {"10.0.0.21", {"10.0.0.10-10.0.0.20"}, false},
      {"10.0.0.10", {" 10.0.0.10 - 10.0.0.20 "}, true},
      {"", {"10.0.0.10-10.0.0.20"}, false},
      {"garbage", {"0.0.0.0"}, false},  // the address must parse before any entry counts
      {"10.0.0.15", {"0.0.0.0"}, true},
      {"10.0.0.15", {"  "}, true},
      {"10.0.0.1", {"-10.0.0.1"}, false},  // one address that does not parse
      {"10.0.0.1", {"10.0.0.0/24"}, true},
      {"10.0.1.1", {"10.0.0.0/24"}, false},
      {"10.0.1.1", {"bad/24", "10.0.1.1"}, true},
      {"::ffff:10.0.0.1", {"10.0.0.0/8"}, true},
      {"fe80::1", {"fe80::/16"}, true},
      {"10.0.0.1", {"::/0"}, false},  // IPv4 addresses stay out of IPv6 blocks
      {"10.0.0.5", {"::ffff:10.0.0.5"}, true},
      {"2001:db8::5", {"2001:db8::1-2001:db8::9"}, true},
      {"10.0.0.5", {"10.0.0.6", "10.0.0.5"}, true},
      {"010.0.0.5", {"10.0.0.5"}, false},
      {"10.0.0.5", {"10.0.0.0/33"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets each entry so that blanks show in a failure message.
    for (const auto& e : c.list) shown += "[" + e + "]";
    EXPECT_EQ(ipAllowed(c.ip, c.list), c.allowed) << c.ip << " in " << shown;
  }
}

// Drops the drive letter, or a UNC path's server and share, plus surrounding blanks and a trailing
// separator, keeping the separators as given. A path with nothing left, a relative path or a POSIX
// one gives an empty string.
TEST(RelTaskDir, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\zovurer\\tasks", "zovurer\\tasks"},
      {"C:\\ProgramData\\Langyue\\clfiles", "ProgramData\\Langyue\\clfiles"},
      {"\\\\srv\\games\\zovurer\\tasks\\", "zovurer\\tasks"},
      {"\\\\srv\\games", ""},
      {"\\\\srv", ""},
      {"tasks", ""},
      {"/var/lib/x", ""},
      {"  E:/a/b/  ", "a/b"},
      {"D:\\", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(relTaskDir(in), out) << in;
}

TEST(MacKeyAndSha, Normalise) {
  // macKey trims, upper-cases and turns '-' into ':'; normalSha trims and lower-cases, and gives
  // nothing unless exactly 64 hex digits remain.
  EXPECT_EQ(macKey(" aa-bb-cc-dd-ee-ff "), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(macKey("AA:BB:CC:DD:EE:FF"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(macKey("\t "), "");
  const std::string sha(64, 'a');
  EXPECT_EQ(normalSha("  " + std::string(64, 'A') + " "), sha);
  EXPECT_FALSE(normalSha(std::string(63, 'a')));
  EXPECT_FALSE(normalSha(std::string(63, 'a') + "g"));
  EXPECT_FALSE(normalSha(sha + "/x"));
}

// Seconds from 1 to 30 with an optional '+'; larger values are clamped to 30 ("90" gives 30).
// Anything else, whether zero, negative, padded, suffixed, fractional or overflowing, falls back
// to 20.
TEST(PollWait, Table) {
  const std::pair<std::string, int> cases[] = {
      {"", 20},
      {"abc", 20},
      {"0", 20},
      {"-3", 20},
      {"+5", 5},
      {"5", 5},
      {"30", 30},
      {"31", 30},
      {"90", 30},
      {" 5", 20},
      {"5s", 20},
      {"1.5", 20},
      {"99999999999999999999", 20},
      {"+", 20},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pollWait(in), out) << in;
}

TEST(BuildConfig, EveryGetterAbsent) {
  PolicyView view;
  view.cafeId = 42;
  // A task folder of "tasks" has no relative path, so there is no task_dir key; with no wallpapers
  // that key is absent too.
  EXPECT_EQ(json::Write(BuildConfig(view, "10.0.0.5", "tasks")),
            R"({"cafe_id":42,"temp_max":80,"rules":null,"tasks":null,"metrics":{},"cmd_wait":true})");
  // Getters that give nothing read the same.
  view.haveRules = view.haveTasks = view.haveWallpapers = view.haveMetrics = true;
  EXPECT_EQ(json::Write(BuildConfig(view, "", "")),
            R"({"cafe_id":42,"temp_max":80,"rules":null,"tasks":null,"metrics":{},"cmd_wait":true})");
}

TEST(BuildConfig, FullFixture) {
  PolicyView view;
  view.cafeId = 7;
  view.haveRules = view.haveTasks = view.haveWallpapers = view.haveMetrics = true;
  // Rule 3's unknown "extra" is dropped and missing fields are filled: targets becomes null,
  // quiet_min and min_free_gb 0, while a missing excludes stays absent.
  view.rules = parse(R"([{"id":3,"name":"<game>","type":"proc","targets":["a.exe"],"quiet_min":5,"extra":1},
                         {"id":4,"name":"d","type":"disk","excludes":["C"],"min_free_gb":20}])");
  view.tasks = parse(R"([
    {"id":1,"rev":2,"name":"all","kind":"exe","sha":"ab","size":10,"urls":["u1"],"enabled":true,"resident":true},
    {"id":2,"rev":1,"name":"off","kind":"exe","enabled":false},
    {"id":3,"rev":1,"name":"range","kind":"cmd","content":"x&y","ip_ranges":["10.0.0.10-10.0.0.20"],"enabled":true},
    {"id":4,"rev":1,"name":"elsewhere","kind":"cmd","ip_ranges":["192.168.9.0/24"],"enabled":true}])");
  // Only wallpaper 1 has a valid sha; it is trimmed and lower-cased, and its url and ip_ranges are
  // left out of the output.
  view.wallpapers =
      parse(R"([
    {"id":1,"rev":1,"name":"w","sha":"  )" +
            std::string(64, 'F') + R"( ","ext":".jpg","size":99,"url":"http://x","ip_ranges":["10.0.0.0/8"]},
    {"id":2,"rev":1,"sha":")" +
            std::string(63, 'a') + R"("},
    {"id":3,"rev":1,"sha":")" +
            std::string(63, 'a') + R"(g"}])");
  view.metrics = parse(R"({"interval":30,"off":["gpu"],"game":"g","tempdrv":{"on":false,"boot_delay":5}})");
  EXPECT_EQ(
      json::Write(BuildConfig(view, "10.0.0.15", "D:\\zovurer\\tasks")),
      std::string(R"({"cafe_id":7,"temp_max":80,"rules":[)") +
          R"({"id":3,"name":"\u003cgame\u003e","type":"proc","targets":["a.exe"],"quiet_min":5,"min_free_gb":0},)" +
          R"({"id":4,"name":"d","type":"disk","targets":null,"excludes":["C"],"quiet_min":0,"min_free_gb":20}],)" +
          R"("tasks":[{"id":1,"rev":2,"name":"all","kind":"exe","sha":"ab","size":10,"urls":["u1"],"enabled":true,"resident":true},)" +
          R"({"id":3,"rev":1,"name":"range","kind":"cmd","content":"x\u0026y","ip_ranges":["10.0.0.10-10.0.0.20"],"enabled":true}],)" +
          R"("wallpapers":[{"id":1,"rev":1,"name":"w","sha":")" + std::string(64, 'f') +
          R"(","ext":".jpg","size":99}],)" +
          R"("metrics":{"interval":30,"off":["gpu"],"game":"g","tempdrv":{"on":false,"boot_delay":5}},)" +
          R"("task_dir":"zovurer\\tasks","cmd_wait":true})");
  // A PC that reports no address receives only what has no ranges.
  const json::Object none = BuildConfig(view, "", "");
  EXPECT_EQ(
      json::Write(none.at("tasks")),
      R"([{"id":1,"rev":2,"name":"all","kind":"exe","sha":"ab","size":10,"urls":["u1"],"enabled":true,"resident":true}])");
  // With no wallpaper left for this PC the key is omitted rather than written empty.
  EXPECT_FALSE(none.contains("wallpapers"));
}

TEST(BuildSuperRules, NeverNull) {
  // A null input still gives an empty rules array; "Vendor" is read as vendor, missing path and
  // name become empty strings, and wow32 is kept.
  EXPECT_EQ(json::Write(BuildSuperRules(json::Value())), R"({"rules":[]})");
  EXPECT_EQ(
      json::Write(BuildSuperRules(parse(R"([{"vendor":"v","path":"p","name":"n"},{"Vendor":"w","wow32":true}])"))),
      R"({"rules":[{"vendor":"v","path":"p","name":"n"},{"vendor":"w","path":"","name":"","wow32":true}]})");
}

}  // namespace
}  // namespace ov::clientgw
