/*
 * Exercises the seat-map part of the client gateway, from free functions up to HTTP routes. Signed
 * tickets, cookie and address parsing and the per-address unlock limiter are tested directly.
 * SnapTable is fed snapshots and read back through Walk, and Seatmap joins settings, metrics and
 * snapshots into one cached data body. The route tests start a whole gateway on a loopback port
 * with a settings getter guarded by a mutex, then speak raw HTTP to it. Time moves only through
 * FakeClock::Advance, so expiry, online windows and blocks are exact to the second.
 */
#include "clientgw/seatmap.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/buildinfo.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ossl.h"
#include "clientgw/gateway.h"
#include "clientgw/seatmap_assets.h"
#include "httpd/client.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"

namespace ov::clientgw {
namespace {

using httpdtest::Answer;
using httpdtest::RawClient;
using httpdtest::Request;
using testutil::ScopedEnv;
using testutil::TempDir;
using namespace std::chrono_literals;

// The cafe id that tickets are issued for and the gateway is configured with; it appears as "c":42
// in the expected ticket payload.
constexpr std::int64_t kCafe = 42;

// On a parse error it records a failure showing the text, then returns a default Value so the test
// can go on.
json::Value parse(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Wraps a value in the shared const pointer type that settings getters hand out.
std::shared_ptr<const json::Value> shared(json::Value v) { return std::make_shared<const json::Value>(std::move(v)); }

// Whole seconds since the epoch on the fake clock, the value expected in a data body's "ts"
// member.
std::int64_t unix(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

// ---- Ticket ---------------------------------------------------------------------------------------

TEST(SeatmapTicket, FormatIsSignedPayloadAndCookieHeader) {
  const std::string key(16, 'k');
  const std::string ticket = IssueTicket(key, kCafe, 7, 1000);
  const std::size_t dot = ticket.find('.');
  ASSERT_NE(dot, std::string::npos);
  const std::string p = ticket.substr(0, dot);
  // The expiry 31537000 is the issue time 1000 plus 31536000 seconds, the same span as the
  // cookie's Max-Age.
  EXPECT_EQ(p, "eyJjIjo0MiwiciI6NywiZSI6MzE1MzcwMDB9");  // {"c":42,"r":7,"e":31537000}
  EXPECT_EQ(encoding::Base64URLDecode(p).value_or(""), R"({"c":42,"r":7,"e":31537000})");

  // The signature: HMAC-SHA-256 of the payload's text, URL-safe base64 without padding.
  unsigned char mac[32];
  // The signature is recomputed here with OpenSSL directly, independent of the code under test, so
  // a wrong key, hash or encoding would show up as a mismatch.
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(p.data()),
       p.size(), mac, &len);
  ASSERT_EQ(len, 32u);
  std::string sig = encoding::Base64Encode(std::string(reinterpret_cast<char*>(mac), len));
  // Maps the standard base64 alphabet to the URL-safe one, then strips the '=' padding. A 32-byte
  // MAC gives 44 characters with one '=', leaving 43.
  for (char& c : sig) c = c == '+' ? '-' : c == '/' ? '_' : c;
  sig.erase(sig.find_last_not_of('=') + 1);
  EXPECT_EQ(ticket.substr(dot + 1), sig);

  // Path=/seatmap limits the cookie to the seat-map routes, and HttpOnly keeps it away from page
  // scripts.
  EXPECT_EQ(TicketCookie(ticket),
            "ly_sm_ticket=" + ticket + "; Path=/seatmap; Max-Age=31536000; HttpOnly; SameSite=Lax");
}

TEST(SeatmapTicket, ValidityTable) {
  const std::string key(16, 'k');
  const std::string good = IssueTicket(key, kCafe, 7, 1000);
  const std::size_t dot = good.find('.');
  const std::string p = good.substr(0, dot);
  // Builds a ticket whose signature is correct for arbitrary payload text, so the rows below can
  // show that a valid signature alone does not make a bad payload pass.
  const auto signedPayload = [&](std::string_view text) {
    const std::string q = encoding::Base64URLEncode(text);
    return q + "." + encoding::Base64URLEncode(ossl::HmacSha256(key, q));
  };
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The "last second" and "expired" rows show that a ticket is good while now is below its expiry.
  // A rev or cafe other than the payload's fails. A correctly signed payload fails if it is not
  // JSON, if its c is text, or if it is padded standard base64. Member names are matched
  // regardless of case.
  struct Case {
    std::string name, ticket, key;
    std::int64_t cafe, rev, now;
    bool valid;
  } cases[] = {
      {"good", good, key, kCafe, 7, 1000, true},
      {"last second", good, key, kCafe, 7, 1000 + kTicketLifetime - 1, true},
      {"expired", good, key, kCafe, 7, 1000 + kTicketLifetime, false},
      {"forged signature", flipped, key, kCafe, 7, 1000, false},
      {"truncated signature", good.substr(0, good.size() - 1), key, kCafe, 7, 1000, false},
      {"no signature", p + ".", key, kCafe, 7, 1000, false},
      {"no dot", p, key, kCafe, 7, 1000, false},
      {"empty", "", key, kCafe, 7, 1000, false},
      {"payload swapped", encoding::Base64URLEncode(R"({"c":42,"r":8,"e":99999999999})") + good.substr(dot), key, kCafe,
       8, 1000, false},
      {"old rev", good, key, kCafe, 8, 1000, false},
      {"other cafe", good, key, 43, 7, 1000, false},
      {"changed key", good, std::string(16, 'q'), kCafe, 7, 1000, false},
      {"signed but not JSON", signedPayload("not json"), key, kCafe, 7, 1000, false},
      {"signed with a text c", signedPayload(R"({"c":"42","r":7,"e":99999999999})"), key, kCafe, 7, 1000, false},
      {"signed, keys in any case", signedPayload(R"({"C":42,"R":7,"E":99999999999})"), key, kCafe, 7, 1000, true},
      {"signed, padded base64",
       encoding::Base64Encode(R"({"c":42,"r":7,"e":999999999999})") + "." +
           encoding::Base64URLEncode(
               ossl::HmacSha256(key, encoding::Base64Encode(R"({"c":42,"r":7,"e":999999999999})"))),
       key, kCafe, 7, 1000, false},
  };
  for (const Case& c : cases) {
    // TicketValid takes the current time in seconds as an argument instead of reading a clock, so
    // each row fixes its own moment.
    EXPECT_EQ(TicketValid(c.ticket, c.key, c.cafe, c.rev, c.now), c.valid) << c.name;
  }
}

TEST(SeatmapTicket, KeyFromSecretOrDerived) {
  // Recomputes a derived key: SHA-256 over the build label, the separator, the cafe id in decimal,
  // the separator again and the code.
  const auto derived = [](std::string_view code) {
    const std::string sep(build::SeatmapKeySeparator());
    return ossl::Sha256Bytes(std::string(build::SeatmapKeyLabel()) + sep + "42" + sep + std::string(code));
  };
  ASSERT_EQ(build::SeatmapKeyLabel().size(), 4u);
  struct Case {
    // The rows show that a secret of 32 hex digits, in either case and with surrounding blanks,
    // becomes its 16 raw bytes. A secret of 15 bytes of hex, one that is not hex, or an empty one
    // falls back to the key derived from the code.
    std::string secret, code, key;
  } cases[] = {
      {"009e604a6e419cd6a010ed980eea3d8a", "123456",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)},
      {"  000102030405060708090A0B0C0D0E0F\n", "123456",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)},
      {"000102030405060708090a0b0c0d0e", "123456", derived("123456")},  // 15 bytes
      {"not hex at all, but long enough!", "123456", derived("123456")},
      {"", "654321", derived("654321")},
  };
  for (const Case& c : cases) {
    SeatmapAccess a;
    a.secret = c.secret;
    a.code = c.code;
    EXPECT_EQ(TicketKey(a, kCafe), c.key) << c.secret;
  }
  // With a derived key, a new code makes the old tickets invalid; with a secret it does not.
  SeatmapAccess a{.enabled = true, .code = "123456", .rev = 1};
  const std::string t = IssueTicket(TicketKey(a, kCafe), kCafe, 1, 0);
  a.code = "123457";
  // The derived key depends on the code, so changing 123456 to 123457 changes the key and the
  // earlier ticket fails.
  EXPECT_FALSE(TicketValid(t, TicketKey(a, kCafe), kCafe, 1, 0));
  a.secret = "009e604a6e419cd6a010ed980eea3d8a";
  const std::string s = IssueTicket(TicketKey(a, kCafe), kCafe, 1, 0);
  a.code = "999999";
  // A key taken from the secret ignores the code, so a ticket signed before the code changed still
  // verifies.
  EXPECT_TRUE(TicketValid(s, TicketKey(a, kCafe), kCafe, 1, 0));
}

TEST(SeatmapTicket, CookieAndAddressReading) {
  httpd::Request r;
  r.headers = {{"X-Other", "ly_sm_ticket=no"},
               {"cookie", "a=1; ly_sm_ticket=bad\\value; ly_sm_ticket=\"first.good\""},
               {"Cookie", "ly_sm_ticket=second"}};
  // Header names are matched regardless of case, and other headers are ignored. The value with a
  // backslash is skipped, the quoted one loses its quotes, and the later Cookie header does not
  // win over it.
  EXPECT_EQ(CookieValue(r, "ly_sm_ticket"), "first.good");
  EXPECT_EQ(CookieValue(r, "a"), "1");
  EXPECT_EQ(CookieValue(r, "missing"), "");

  struct Case {
    std::string remote, address;
  } cases[] = {
      {"192.168.1.5:5000", "192.168.1.5"}, {"[fe80::1]:80", "fe80::1"}, {"fe80::1", "fe80::1"}, {"host", "host"}};
  // The port is dropped from host:port and the brackets from a bracketed IPv6 literal. Text
  // without a port, even with colons, comes back unchanged.
  for (const Case& c : cases) EXPECT_EQ(ClientAddress(c.remote), c.address) << c.remote;
}

// ---- Failure limit --------------------------------------------------------------------------------

using Outcome = UnlockLimiter::Outcome;

// Attempt calls the given judge to decide whether the code was right, so these two stand for a
// wrong and a right code without any real code check.
Outcome wrongCode(UnlockLimiter& l, const std::string& address) {
  return l.Attempt(address, [] { return false; });
}
Outcome rightCode(UnlockLimiter& l, const std::string& address) {
  return l.Attempt(address, [] { return true; });
}

TEST(SeatmapLimiter, TenthFailureBlocksForFiveMinutes) {
  FakeClock clock;
  UnlockLimiter l(clock);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(wrongCode(l, "a"), Outcome::Failed);
    clock.Advance(24h);  // failures do not expire by themselves
  }
  EXPECT_FALSE(l.Blocked("a"));
  EXPECT_EQ(wrongCode(l, "a"), Outcome::Failed);
  // The tenth failure is itself still answered Failed; the block starts with it and applies only
  // to that address.
  EXPECT_TRUE(l.Blocked("a"));
  EXPECT_FALSE(l.Blocked("b"));
  clock.Advance(5min - 1s);
  EXPECT_TRUE(l.Blocked("a"));
  clock.Advance(1s);
  EXPECT_FALSE(l.Blocked("a"));  // the block has passed: the count starts again
  EXPECT_EQ(wrongCode(l, "a"), Outcome::Failed);
  EXPECT_FALSE(l.Blocked("a"));
  // With the failure above these make nine in the new count. The success that follows clears them,
  // so the next failure is the first again.
  for (int i = 0; i < 8; ++i) wrongCode(l, "a");
  EXPECT_EQ(rightCode(l, "a"), Outcome::Passed);  // a success forgets the count
  EXPECT_EQ(wrongCode(l, "a"), Outcome::Failed);
  EXPECT_FALSE(l.Blocked("a"));
}

TEST(SeatmapLimiter, BlockedAttemptsAreNeitherJudgedNorCounted) {
  FakeClock clock;
  UnlockLimiter l(clock);
  for (int i = 0; i < UnlockLimiter::kBlockAfter; ++i) wrongCode(l, "a");
  int judged = 0;
  const auto judge = [&judged](bool right) {
    return [&judged, right] {
      ++judged;
      return right;
    };
  };
  // Both attempts below come one minute before the block ends.
  clock.Advance(UnlockLimiter::kBlockFor - 1min);
  EXPECT_EQ(l.Attempt("a", judge(true)), Outcome::Blocked);  // even the right code
  EXPECT_EQ(l.Attempt("a", judge(false)), Outcome::Blocked);
  // Attempt answers Blocked before calling the judge, so neither code was evaluated.
  EXPECT_EQ(judged, 0);
  clock.Advance(1min);
  // The block ends five minutes after the tenth failure (the blocked attempts did not move it) and
  // takes its count along.
  for (int i = 0; i < UnlockLimiter::kBlockAfter - 1; ++i) EXPECT_EQ(l.Attempt("a", judge(false)), Outcome::Failed);
  EXPECT_FALSE(l.Blocked("a"));
  EXPECT_EQ(l.Attempt("a", judge(true)), Outcome::Passed);
  // Nine failures plus one success make ten judged calls in all, the same as kBlockAfter.
  EXPECT_EQ(judged, UnlockLimiter::kBlockAfter);
  EXPECT_EQ(l.Attempt("b", judge(true)), Outcome::Passed);
}

TEST(SeatmapLimiter, FloodOfAddressesStaysBounded) {
  FakeClock clock;
  UnlockLimiter l(clock);
  for (int i = 0; i < 10; ++i) wrongCode(l, "blocked");
  // kPruneAbove distinct addresses push the table past its pruning threshold.
  for (std::size_t i = 0; i < UnlockLimiter::kPruneAbove; ++i) wrongCode(l, "old" + std::to_string(i));
  clock.Advance(24h);
  for (int i = 0; i < 10; ++i) wrongCode(l, "blocked");  // blocked again: kept
  wrongCode(l, "fresh");
  // Of the day-old records only "blocked", blocked again, is kept, together with "fresh".
  EXPECT_EQ(l.Size(), 2u);  // the day-old records went
  EXPECT_TRUE(l.Blocked("blocked"));
  wrongCode(l, "fresh");
  // "fresh" now has two failures; seven more make nine, one short of a block.
  for (int i = 0; i < 7; ++i) wrongCode(l, "fresh");
  EXPECT_FALSE(l.Blocked("fresh"));
  wrongCode(l, "fresh");  // its tenth: the recent records were kept with their counts
  EXPECT_TRUE(l.Blocked("fresh"));
}

TEST(SeatmapSnaps, FloodOfMacsStaysBounded) {
  FakeClock clock;
  SnapTable t(clock);
  Snap s;
  s.hostname = "PC";
  // The <= records kPruneAbove + 1 rows, one over the threshold.
  for (std::size_t i = 0; i <= SnapTable::kPruneAbove; ++i) {
    s.mac = "m" + std::to_string(i);
    t.Record(s);
  }
  clock.Advance(24h);
  s.mac = "new";
  s.hostname = "NEW";
  t.Record(s);
  // After a day, recording a new MAC dropped every stale row, leaving only "new".
  EXPECT_EQ(t.Size(), 1u);
  // The dropped rows left their host name too.
  EXPECT_EQ(t.Walk(nullptr, 60s, clock.Steady()).live, R"({"NEW":{"online":true}})");
  s.mac = "";
  t.Record(s);  // a snapshot without MAC is not kept
  s.mac = " aa-bb ";
  t.Record(s);  // the MAC text as posted
  s.mac = "AA:BB";
  t.Record(s);
  // The empty MAC added no row, while " aa-bb " and "AA:BB" made two separate rows: 1 + 2 = 3.
  EXPECT_EQ(t.Size(), 3u);
}

TEST(SeatmapSnaps, TextsAreCutOnAUtf8Boundary) {
  const std::string a255(255, 'a');
  struct Case {
    std::string name, posted, kept;
  } cases[] = {
      {"short", " PC01 ", "PC01"},
      {"exactly the limit", std::string(256, 'a'), std::string(256, 'a')},
      {"a byte over", std::string(257, 'a'), std::string(256, 'a')},
      {"a megabyte", std::string(1 << 20, 'a'), std::string(256, 'a')},
      {"trimmed before the cut", "  \t" + std::string(300, 'b'), std::string(256, 'b')},
      {"trimmed after the cut", std::string(250, 'c') + std::string(10, ' ') + "d", std::string(250, 'c')},
      {"two-byte rune ends at the limit", std::string(254, 'a') + "é" + "z", std::string(254, 'a') + "é"},
      {"three-byte rune across the limit", a255 + "中", a255},
      {"four-byte rune across the limit", std::string(253, 'a') + "😀", std::string(253, 'a')},
      {"Chinese text",
       [] {
         std::string t;
         // 100 pairs make 600 bytes of three-byte runes. A cut at 256 would split a rune, since
         // 256 is not a multiple of 3, so it falls back to 255.
         for (int i = 0; i < 100; ++i) t += "网吧";
         return t;
       }(),
       [] {
         std::string t;
         for (int i = 0; i < 42; ++i) t += "网吧";
         return t + "网";  // 85 runes of 3 bytes: 255 bytes
       }()},
      {"invalid bytes stand for themselves", a255 + "\xff\xfe", a255 + "\xff"},
  };
  // Host name and game get the same text, so one expected value checks both cuts. Blanks are
  // trimmed before the 256-byte cut and again after it: 250 c plus 10 blanks plus d is cut to 250
  // c plus 6 blanks, then trimmed to 250 c. A rune that would cross the limit is dropped whole. An
  // invalid byte counts as a one-byte unit, so 0xff stays and 0xfe goes.
  for (const Case& c : cases) {
    FakeClock clock;
    SnapTable t(clock);
    Snap s;
    s.mac = "m";
    s.hostname = c.posted;
    s.playing = c.posted;
    t.Record(s);
    const SnapTable::Board board = t.Walk(nullptr, 60s, clock.Steady());
    // WriteString yields the quoted, escaped JSON text, since the kept text becomes both a key and
    // a value of the board.
    const std::string kept = json::WriteString(c.kept);
    EXPECT_EQ(board.live, "{" + kept + R"(:{"online":true,"playing":)" + kept + "}}") << c.name;
  }
}

TEST(SeatmapSnaps, LongMacsShareTheirCutKey) {
  FakeClock clock;
  SnapTable t(clock);
  Snap s;
  s.hostname = "PC";
  for (const char last : {'x', 'y'}) {
    // Both MACs are a megabyte of 'm' plus a different last character, so the difference lies
    // beyond the 256-byte cut.
    s.mac = std::string(1 << 20, 'm') + last;
    t.Record(s);
  }
  EXPECT_EQ(t.Size(), 1u);  // both MACs cut to the same 256 bytes: one row, not two megabytes of keys
}

TEST(SeatmapSnaps, OfOneNameTheLastPostedShows) {
  FakeClock clock;
  SnapTable t(clock);
  const auto post = [&t](std::string mac, std::string host, std::string playing) {
    Snap s;
    s.mac = std::move(mac);
    s.hostname = std::move(host);
    s.playing = std::move(playing);
    t.Record(s);
  };
  const auto board = [&] { return t.Walk(nullptr, 120s, clock.Steady()); };
  post("m1", "PC", "csgo");
  clock.Advance(200s);
  post("m2", "PC", "dota2");
  // m1 posted 200 s ago, outside the 120 s window, so the name shows m2's game.
  EXPECT_EQ(board().live, R"({"PC":{"online":true,"playing":"dota2"}})");
  post("m1", "PC", "lol");
  SnapTable::Board b = board();
  EXPECT_EQ(b.live, R"({"PC":{"online":true,"playing":"lol"}})");
  // Games counts only PCs inside the window, here both MACs, one game each, listed by name on a
  // tie.
  EXPECT_EQ(b.games, R"([{"count":1,"name":"dota2"},{"count":1,"name":"lol"}])");
  post("m1", "Other", "lol");  // renamed: m2 shows under the old name
  b = board();
  EXPECT_EQ(b.live, R"({"Other":{"online":true,"playing":"lol"},"PC":{"online":true,"playing":"dota2"}})");
  // Both last posts are now exactly 120 s old and show off line, so a post at the window's edge is
  // outside. Off-line rows carry no game, and the game list is empty.
  clock.Advance(120s);
  b = board();
  EXPECT_EQ(b.live, R"({"Other":{"online":false},"PC":{"online":false}})");
  EXPECT_EQ(b.games, "[]");
}

TEST(SeatmapSnaps, GameNamesStayBoundedWhatAPcPosts) {
  FakeClock clock;
  SnapTable t(clock);
  Snap s;
  s.mac = "m";
  s.hostname = "PC";
  for (int i = 0; i < 1000; ++i) {
    s.playing = "game" + std::to_string(i);
    t.Record(s);
    ASSERT_EQ(t.Walk(nullptr, 60s, clock.Steady()).games, R"([{"count":1,"name":")" + s.playing + R"("}])");
    // Each post replaces the PC's game. Across 1000 distinct names, the stored game names must
    // stay within kMaxGames plus a small constant.
    ASSERT_LE(t.GameNamesForTesting(), 2 + SnapTable::kMaxGames + 1) << i;
  }
}

// ---- Data answer ----------------------------------------------------------------------------------

TEST(SeatmapData, OnlineWindowTable) {
  struct Case {
    std::string metrics;  // "-": no getter
    int seconds;
  } cases[] = {{"-", 120},
               {"null", 120},
               {R"({"interval":10})", 90},
               {R"({"interval":30})", 120},
               {R"({"interval":60})", 210},
               {R"({"interval":200})", 600},
               {R"({"interval":0})", 120},
               {R"({"interval":-5})", 120},
               {R"({"interval":9000000000000000000})", 600},
               {R"({"interval":"60"})", 120}};
  // Worked rows: an interval of 10 gives 90 s, 30 gives 120, 60 gives 210, and 200 is capped at
  // 600. A missing getter, null, zero, negative or text interval gives the 120 s default. 9e18 is
  // capped at 600 too.
  for (const Case& c : cases) {
    std::function<json::Value()> fn;
    // The value is parsed once and captured by copy, so each call returns the same metrics.
    if (c.metrics != "-") fn = [v = parse(c.metrics)] { return v; };
    EXPECT_EQ(OnlineWindow(fn).count(), c.seconds) << c.metrics;
  }
}

TEST(SeatmapData, ExeNames) {
  struct Case {
    std::string in, out;
  } cases[] = {{"D:\\Games\\LOL\\League of Legends.EXE", "league of legends"},
               {" C:/x/y/Dota2.exe ", "dota2"},
               {"csgo", "csgo"},
               {"dir\\ name .exe", "name"},
               {"ＡＢＣ.exe", "ａｂｃ"},
               {std::string(100, 'a') + ".exe", std::string(96, 'a')}};
  for (const Case& c : cases) EXPECT_EQ(normExe(c.in), c.out) << c.in;
}

class SeatmapDataTest : public ::testing::Test {
 protected:
  // "-" leaves a getter unset. The settings getter hands out one pointer made here, so every call
  // returns the same pointer.
  Seatmap make(std::string settings, std::string metrics = "-") {
    SeatmapDeps d;
    d.cafeId = kCafe;
    d.clock = &clock_;
    if (settings != "-") d.settings = [v = shared(parse(settings))] { return v; };
    if (metrics != "-") d.metrics = [v = parse(metrics)] { return v; };
    return Seatmap(std::move(d));
  }
  void snap(Seatmap& m, std::string mac, std::string host, std::string playing) {
    Snap s;
    s.mac = std::move(mac);
    s.hostname = std::move(host);
    s.playing = std::move(playing);
    m.RecordSnap(s);
  }
  std::string head() const { return "{\"boot\":" + std::to_string(BootTime()); }
  // Reads the fake clock when called, so it must be built after the last Advance to match the
  // body's "ts".
  std::string tail(std::int64_t rev) const {
    return ",\"rev\":" + std::to_string(rev) + ",\"ts\":" + std::to_string(unix(clock_)) + "}\n";
  }
  FakeClock clock_;
};

TEST_F(SeatmapDataTest, ExactBytesOfAnAnswer) {
  Seatmap m = make(R"({"rev":5,"gameDict":{"league of legends":"英雄联盟","dota2":""},
      "layout":{"z":1,"components":[{"type":"machine","hostname":"A01","x":10.50,"y":1e2}],
                "big":12345678901234567890,"small":0.0000001,"text":"<b>&","A":[true,null,-0.5]}})",
                   R"({"interval":60})");
  // The host name is trimmed, and the game path reduces to "league of legends", which the
  // dictionary maps.
  snap(m, "m1", " A01 ", "D:\\Games\\LOL\\League of Legends.EXE");
  snap(m, "m2", "A02", " dota2.exe ");  // an empty display name: the text as posted
  // This name carries <, > and =; the body must escape the angle brackets rather than pass them
  // through.
  snap(m, "m3", "<img src=x onerror=alert(1)>", "");
  snap(m, "m4", "   ", "hidden");  // no host name: not shown
  clock_.Advance(200s);
  snap(m, "m5", "B01", "csgo");
  clock_.Advance(10s);  // m1 to m3 are now 210 s old: off line
  snap(m, "m6", "B02", "csgo");
  EXPECT_EQ(
      *m.DataBody(),
      head() + R"(,"enabled":true,"games":[{"count":2,"name":"csgo"}],)" +
          R"("layout":{"A":[true,null,-0.5],"big":12345678901234567000,"components":[{"hostname":"A01",)" +
          R"("type":"machine","x":10.5,"y":100}],"small":1e-7,"text":"\u003cb\u003e\u0026","z":1},)" +
          R"("live":{"\u003cimg src=x onerror=alert(1)\u003e":{"online":false},"A01":{"online":false},)" +
          R"("A02":{"online":false},"B01":{"online":true,"playing":"csgo"},"B02":{"online":true,"playing":"csgo"}})" +
          tail(5));

  // Newer snapshots of the first PCs: their games through the dictionary.
  snap(m, "m1", "A01", "D:\\Games\\LOL\\League of Legends.EXE");
  snap(m, "m2", "A02", " dota2.exe ");
  const std::string body = *m.DataBody();
  // Posted again, A01 is online and its game maps through the dictionary.
  EXPECT_NE(body.find(R"("A01":{"online":true,"playing":"英雄联盟"})"), std::string::npos) << body;
  // dota2 maps to an empty display name, so the posted text shows, trimmed of its blanks.
  EXPECT_NE(body.find(R"("A02":{"online":true,"playing":"dota2.exe"})"), std::string::npos) << body;
}

TEST_F(SeatmapDataTest, SettingsAndLayoutsTable) {
  json::Value deep = json::Value(1);
  // Wraps the value in 1200 nested arrays for the "too deep" row.
  for (int i = 0; i < 1200; ++i) deep = json::Array{deep};
  struct Case {
    std::string name;
    std::function<json::Value()> settings;  // empty: no getter
    std::string middle;                     // from "enabled" to before "live"
    std::int64_t rev;
  } cases[] = {
      {"no getter", {}, R"(,"enabled":false,"games":[],"layout":null)", 0},
      {"getter gives none", [] { return json::Value(); }, R"(,"enabled":false,"games":[],"layout":null)", 0},
      {"not an object", [] { return json::Value("x"); }, R"(,"enabled":false,"games":[],"layout":null)", 0},
      {"no layout", [] { return parse(R"({"rev":3})"); }, R"(,"enabled":false,"games":[])", 3},
      {"null layout", [] { return parse(R"({"rev":3,"layout":null})"); }, R"(,"enabled":true,"games":[],"layout":null)",
       3},
      {"empty object", [] { return parse(R"({"layout":{}})"); }, R"(,"enabled":true,"games":[],"layout":{})", 0},
      {"text layout", [] { return parse(R"({"layout":"{\"a\":1}"})"); },
       R"(,"enabled":true,"games":[],"layout":"{\"a\":1}")", 0},
      {"too deep",
       [deep] {
         return json::Value(json::Object{{"layout", deep}});
       },
       R"(,"enabled":true,"games":[])", 0},
      {"not finite",
       [] {
         return json::Value(json::Object{{"layout", json::Array{std::nan("")}}});
       },
       R"(,"enabled":true,"games":[])", 0},
      {"rev of the wrong type", [] { return parse(R"({"rev":"s1","layout":[1]})"); },
       R"(,"enabled":true,"games":[],"layout":[1])", 0},
  };
  // The rows show that enabled follows the presence of a "layout" member, even a null or text one.
  // Without that member the body has no layout member at all. A layout too deep or holding a
  // non-finite number is dropped while enabled stays true. A rev that is not an integer counts as
  // 0. No getter, an empty value or a non-object gives enabled false and layout null.
  for (const Case& c : cases) {
    SeatmapDeps d;
    d.clock = &clock_;
    // Each call wraps the case's value in a new shared pointer.
    if (c.settings) d.settings = [get = c.settings] { return shared(get()); };
    Seatmap m(std::move(d));
    EXPECT_EQ(*m.DataBody(), head() + c.middle + R"(,"live":{})" + tail(c.rev)) << c.name;
  }
  SeatmapDeps d;
  d.clock = &clock_;
  // A getter returning a null pointer is answered as if there were no settings.
  d.settings = [] { return std::shared_ptr<const json::Value>(); };
  EXPECT_EQ(*Seatmap(std::move(d)).DataBody(),
            head() + R"(,"enabled":false,"games":[],"layout":null,"live":{})" + tail(0));
}

TEST_F(SeatmapDataTest, TwentyGamesTiesByName) {
  Seatmap m = make(R"({"layout":{}})");
  for (int g = 0; g < 25; ++g) {
    // Game g gets (g % 3) + 1 PCs, so counts run 1, 2, 3 from a and repeat.
    for (int n = 0; n < (g % 3) + 1; ++n) {
      const std::string id = std::to_string(g) + "-" + std::to_string(n);
      snap(m, "mac" + id, "PC" + id, "game" + std::string(1, static_cast<char>('a' + g)));
    }
  }
  const json::Value v = parse(*m.DataBody());
  const json::Array& games = v.at("games").as_array();
  // Twenty of the 25 games are listed. Among the nine games seen once, only a, d, g and j fit, so
  // m, p, s, v and y are cut.
  ASSERT_EQ(games.size(), 20u);
  std::string order;
  for (const json::Value& g : games) {
    // substr(4) drops the "game" prefix, leaving the letter that is then followed by the count.
    order += std::string(g.at("name").as_string()).substr(4) + std::to_string(g.at("count").as_int64()) + " ";
  }
  // Counts 3 (c f i l o r u x), then 2 (b e h k n q t w), then 1 from a.
  EXPECT_EQ(order, "c3 f3 i3 l3 o3 r3 u3 x3 b2 e2 h2 k2 n2 q2 t2 w2 a1 d1 g1 j1 ");
}

TEST_F(SeatmapDataTest, LayoutRewriteIsCachedAndStable) {
  const auto settings = [](std::int64_t rev, json::Value layout) {
    // These settings are built as a SeatmapCfg with only rev and layout set.
    return std::make_shared<const SeatmapCfg>(SeatmapCfg{.rev = rev, .layout = std::move(layout)});
  };
  json::Object layout;
  json::Array comps;
  for (int i = 0; i < 2000; ++i)
    comps.push_back(json::Object{{"type", "machine"}, {"x", i * 1.5}, {"hostname", "PC" + std::to_string(i)}});
  layout["components"] = std::move(comps);
  const json::Value big = layout;
  LayoutCache cache;
  const auto bigSettings = settings(1, big);
  const auto first = cache.Get(bigSettings);
  ASSERT_TRUE(*first);
  // Equal pointers show a cached result rather than a new rewrite.
  EXPECT_EQ(cache.Get(bigSettings), first);       // the same text, not a rewrite
  // New settings objects with the same rev and an equal layout still hit the cache, so it does not
  // depend on the settings pointer alone.
  EXPECT_EQ(cache.Get(settings(1, big)), first);  // new settings, the same rev and layout
  // The cached text must equal a direct RewriteLayout of the same layout.
  EXPECT_EQ(**first, *RewriteLayout(big));
  json::Value changed = big;
  changed.as_object()["bg"] = "x";
  const auto second = cache.Get(settings(1, changed));
  EXPECT_NE(second, first);
  EXPECT_NE((*second)->find(R"("bg":"x")"), std::string::npos);
  // The same layout under rev 2 gets a new result rather than the rev 1 one.
  EXPECT_NE(cache.Get(settings(2, changed)), second);  // a new rev is written anew

  // The same members in another order: written anew, to the same text.
  const auto fromA = cache.Get(settings(3, parse(R"({"x":1,"y":{"p":[1,2],"q":"s"}})")));
  const auto fromB = cache.Get(settings(3, parse(R"({"y":{"q":"s","p":[1,2]},"x":1})")));
  EXPECT_NE(fromA, fromB);
  // The two layouts give separate cache entries, but the rewrite sorts object members, so the
  // texts match.
  EXPECT_EQ(**fromA, **fromB);
  EXPECT_EQ(**fromA, R"({"x":1,"y":{"p":[1,2],"q":"s"}})");
  // A changed array element gives different text.
  EXPECT_NE(**cache.Get(settings(3, parse(R"({"y":{"q":"s","p":[1,3]},"x":1})"))), **fromB);
}

TEST_F(SeatmapDataTest, ReusedAnswerIsTheFreshAnswer) {
  std::shared_ptr<const json::Value> settings =
      shared(parse(R"({"rev":1,"layout":{"z":[1,2.50]},"gameDict":{"lol":"英雄联盟"}})"));
  json::Value metrics = parse(R"({"interval":30})");  // a 120 s window
  const auto deps = [&](bool fresh) {
    SeatmapDeps d;
    d.clock = &clock_;
    // The reference gets a new value at every call: it reads the settings and builds its answer anew.
    d.settings = [&settings, fresh] { return fresh && settings ? shared(*settings) : settings; };
    d.metrics = [&metrics] { return metrics; };
    return d;
  };
  // reused sees the same settings pointer until setSettings replaces it, while fresh gets a new
  // pointer on every call and so cannot match a cached answer by pointer.
  Seatmap reused(deps(false));
  Seatmap fresh(deps(true));
  const auto post = [&](std::string mac, std::string host, std::string playing) {
    snap(reused, mac, host, playing);
    snap(fresh, mac, host, playing);
  };
  const auto setSettings = [&](std::string_view text) { settings = shared(parse(text)); };
  struct Step {
    std::string name;
    std::function<void()> change;
  } steps[] = {
      {"first answer",
       [&] {
         post("m1", "A01", "LOL.exe");
         post("m2", "A02", "dota2");
       }},
      {"a second later", [&] { clock_.Advance(1s); }},
      {"another PC",
       [&] {
         // m1 and m2 were posted at t0, so m3 and the later m2 post come at t0 + 61. After 58 s
         // more, A01 is 119 s old and still inside the 120 s window. One more second puts it at
         // 120 s and out. 61 s later A02 and B01 are 120 s old and out. The 210 s window brings
         // B01 back.
         clock_.Advance(60s);
         post("m3", "B01", "csgo");
       }},
      {"another game", [&] { post("m2", "A02", "pubg"); }},
      {"just inside the window", [&] { clock_.Advance(58s); }},
      {"A01's window ends", [&] { clock_.Advance(1s); }},
      {"the others' windows end", [&] { clock_.Advance(61s); }},
      {"a PC back on line", [&] { post("m1", "A01", "LOL.exe"); }},
      {"another display name", [&] { setSettings(R"({"rev":1,"layout":{"z":[1,2.50]},"gameDict":{"lol":"LoL"}})"); }},
      {"a new rev", [&] { setSettings(R"({"rev":2,"layout":{"z":[1,2.50]},"gameDict":{"lol":"LoL"}})"); }},
      {"a new layout", [&] { setSettings(R"({"rev":2,"layout":{"z":[3]},"gameDict":{"lol":"LoL"}})"); }},
      {"a wider window", [&] { metrics = parse(R"({"interval":60})"); }},  // 210 s: B01 is back
      {"no settings", [&] { settings = nullptr; }},
      {"settings again", [&] { setSettings(R"({"rev":3})"); }},
  };
  // Each step must change the body. The cached body must equal one built from scratch, and asking
  // again must return the same Body pointer.
  for (const Step& step : steps) {
    const std::string before = *reused.DataBody();
    step.change();
    const Seatmap::Body now = reused.DataBody();
    EXPECT_EQ(*now, *fresh.DataBody()) << step.name;
    EXPECT_EQ(reused.DataBody(), now) << step.name;  // asked again: the same body, not a copy
    EXPECT_NE(*now, before) << step.name;
  }
}

TEST_F(SeatmapDataTest, AnswersWhileSnapshotsAndSettingsChange) {
  std::mutex mu;
  std::shared_ptr<const json::Value> settings = shared(parse(R"({"rev":1,"layout":{"a":1}})"));
  SeatmapDeps d;
  d.clock = &clock_;
  // The writer thread swaps the settings pointer, so reads and writes both take mu.
  d.settings = [&] {
    const std::lock_guard lock(mu);
    return settings;
  };
  Seatmap m(std::move(d));
  constexpr int kRounds = 200;
  // jthread joins on destruction, so clearing the vector waits for every thread to finish.
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      snap(m, "mac" + std::to_string(i % 7), "PC" + std::to_string(i % 7), "game" + std::to_string(i % 3));
      if (i % 20 == 0) {
        auto next = shared(parse(R"({"rev":)" + std::to_string(i) + R"(,"layout":{"a":1}})"));
        const std::lock_guard lock(mu);
        settings = std::move(next);
      }
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // Each body must be well-formed JSON even while snapshots and settings change underneath.
      for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(json::Parse(*m.DataBody())) << i;
    });
  }
  threads.clear();
  SeatmapDeps fresh;
  fresh.clock = &clock_;
  // All threads have ended, so the settings are read without the lock. The reference copies them
  // on each call.
  fresh.settings = [&] { return shared(*settings); };
  Seatmap reference(std::move(fresh));
  // Posting the same final snapshot for each of the 7 MACs to both maps leaves equal states. Each
  // MAC keeps the host name it had throughout, and the last settings have rev 180.
  for (int i = 0; i < 7; ++i) {
    snap(m, "mac" + std::to_string(i), "PC" + std::to_string(i), "last");
    snap(reference, "mac" + std::to_string(i), "PC" + std::to_string(i), "last");
  }
  EXPECT_EQ(*m.DataBody(), *reference.DataBody());
}

TEST_F(SeatmapDataTest, HugeSnapshotTextsKeepTheAnswerSmall) {
  Seatmap m = make(R"({"layout":{}})");
  constexpr int kPcs = 50;
  constexpr std::size_t kPosted = 64 * 1024;
  for (int i = 0; i < kPcs; ++i) {
    // The first two characters are i % 10 and i / 10, unique for i below 50, so the 50 names stay
    // distinct after the cut.
    snap(m, "mac" + std::to_string(i), std::to_string(i % 10) + std::to_string(i / 10) + std::string(kPosted, 'h'),
         std::string(kPosted, 'g'));
  }
  const std::string body = *m.DataBody();
  // 50 rows must stay below 600 bytes each, despite 64 KiB posted per text.
  EXPECT_LT(body.size(), std::size_t{kPcs} * 600) << body.size();
  const json::Value v = parse(body);
  const json::Object& live = v.at("live").as_object();
  EXPECT_EQ(live.size(), std::size_t{kPcs});
  for (const auto& row : live) {
    EXPECT_EQ(row.key().size(), SnapTable::kTextLimit);
    EXPECT_EQ(row.value().at("playing").as_string(), std::string(SnapTable::kTextLimit, 'g'));
  }
  ASSERT_EQ(v.at("games").as_array().size(), 1u);
  // Every PC's game is cut to the same text, so one game is counted 50 times.
  EXPECT_EQ(v.at("games").as_array()[0].at("count").as_int64(), kPcs);
}

// ---- Routes ---------------------------------------------------------------------------------------

std::string cookieHeader(const Answer& a) {
  const auto it = a.headers.find("set-cookie");
  return it == a.headers.end() ? "" : it->second;
}

// "Cookie: ly_sm_ticket=..." from a Set-Cookie header.
std::string cookieFrom(const Answer& a) {
  const std::string set = cookieHeader(a);
  // Keeps the text up to the first ';', the name=value pair, and drops the attributes.
  return set.empty() ? "" : "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
}

class SeatmapRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::detail::ResetForTests();
    ASSERT_FALSE(logx::Init(false).has_value());
    ASSERT_TRUE(files::MkdirAll(fileDir_, 0755));
    Options o;
    o.CafeID = kCafe;
    // Port 0 lets the system choose a free port, read back through Port().
    o.Listen = "127.0.0.1:0";
    o.DataDir = data_.Path();
    o.FileDir = fileDir_;
    o.clock = &clock_;
    o.threads = 2;
    // The netsh hook succeeds without running anything.
    o.netsh = [](const std::vector<std::string>&) -> Result<void> { return {}; };
    o.Seatmap = [this] {
      const std::lock_guard lock(mu_);
      return settings_;
    };  // one value per set(), as the policy bridge hands out one per policy
    Result<std::shared_ptr<Running>> gw = Start(std::move(o));
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = *gw;
  }
  void TearDown() override {
    // Close runs before the pointer is dropped.
    if (gw_) gw_->Close();
    gw_.reset();
    logx::detail::ResetForTests();
  }
  void set(std::string_view settings) {
    // Parses outside the lock, then only the pointer swap is guarded.
    auto value = std::make_shared<const json::Value>(parse(settings));
    const std::lock_guard lock(mu_);
    settings_ = std::move(value);
  }
  // Access on with the code 123456 at rev 1, plus extra members of `access`.
  void lock(std::string extra = {}) {
    set(R"({"rev":1,"layout":{},"access":{"enabled":true,"code":"123456","rev":1)" + extra + "}}");
  }
  // Each call opens a new connection, so requests share no keep-alive state.
  Answer ask(const std::string& raw) {
    RawClient c(gw_->Port());
    EXPECT_TRUE(c.Send(raw));
    std::optional<Answer> a = c.Read();
    EXPECT_TRUE(a) << raw;
    return a.value_or(Answer{});
  }
  Answer unlock(std::string_view body, std::string_view headers = {}) {
    return ask(Request("POST", "/seatmap/unlock", headers, body));
  }
  static std::string header(const Answer& a, const std::string& name) {
    const auto it = a.headers.find(name);
    return it == a.headers.end() ? "<none>" : it->second;
  }

  TempDir data_;
  // Members start in declaration order, so data_ exists before these read its path.
  ScopedEnv dataEnv_{"OV_AGENT_DATA_DIR", data_.Path()};
  ScopedEnv platformEnv_{"OV_PLATFORM_DIR", data_.Join("platform")};
  std::string fileDir_ = data_.Join("files");
  FakeClock clock_;
  std::mutex mu_;
  std::shared_ptr<const json::Value> settings_;
  std::shared_ptr<Running> gw_;
};

// Answer bodies are compact JSON with sorted members and end with a newline.
const std::string kNeedCode = R"({"need_code":true,"ok":false,"reason":"need_code"})"
                              "\n";
const std::string kIpBlocked = R"({"need_code":false,"ok":false,"reason":"ip_blocked"})"
                               "\n";
const std::string kBadCode = R"({"ok":false,"reason":"bad_code"})"
                             "\n";
const std::string kTooMany = R"({"ok":false,"reason":"too_many"})"
                             "\n";
const std::string kOk = R"({"ok":true})"
                        "\n";

TEST_F(SeatmapRoutes, AccessStateTable) {
  struct Case {
    std::string name, settings, raw;
    int status;
    std::string body;  // "" : not compared
  } cases[] = {
      {"open data", R"({"layout":{}})", Request("GET", "/seatmap/data"), 200, ""},
      {"disabled access", R"({"access":{"enabled":false,"code":"123456"}})", Request("GET", "/seatmap/data"), 200, ""},
      {"open unlock", R"({})", Request("POST", "/seatmap/unlock", {}, "{}"), 200, kOk},
      {"unlock by GET", R"({})", Request("GET", "/seatmap/unlock"), 405, "method\n"},
      {"locked data", R"({"access":{"enabled":true,"code":"123456"}})", Request("GET", "/seatmap/data"), 401,
       kNeedCode},
      {"locked icon", R"({"access":{"enabled":true,"code":"123456"}})", Request("GET", "/seatmap/builtin/smoke"), 401,
       kNeedCode},
      {"locked asset", R"({"access":{"enabled":true,"code":"123456"}})",
       Request("GET", "/seatmap/asset/" + std::string(64, 'a')), 401, kNeedCode},
      {"locked page", R"({"access":{"enabled":true,"code":"123456"}})", Request("GET", "/seatmap"), 200,
       std::string(SeatmapPage())},
      {"forged cookie", R"({"access":{"enabled":true,"code":"123456"}})",
       Request("GET", "/seatmap/data", "Cookie: ly_sm_ticket=eyJjIjo0Mn0.AAAA\r\n"), 401, kNeedCode},
      {"whitelist refuses", R"({"access":{"enabled":true,"ipMode":"whitelist","allowIps":["192.168.1.0/24"]}})",
       Request("GET", "/seatmap/data"), 401, kIpBlocked},
      {"whitelist refuses icons", R"({"access":{"enabled":true,"ipMode":"whitelist","allowIps":["192.168.1.0/24"]}})",
       Request("GET", "/seatmap/builtin/smoke.png"), 401, kIpBlocked},
      {"whitelist refuses unlock",
       R"({"access":{"enabled":true,"code":"123456","ipMode":"whitelist","allowIps":["192.168.1.0/24"]}})",
       Request("POST", "/seatmap/unlock", {}, R"({"code":"123456"})"), 401, kIpBlocked},
      {"whitelist allows loopback", R"({"access":{"enabled":true,"ipMode":"whitelist","allowIps":["127.0.0.0/8"]}})",
       Request("GET", "/seatmap/data"), 401, kNeedCode},
      {"empty whitelist allows all", R"({"access":{"enabled":true,"ipMode":"whitelist","allowIps":[]}})",
       Request("GET", "/seatmap/data"), 401, kNeedCode},
      {"other mode ignores the list", R"({"access":{"enabled":true,"ipMode":"all","allowIps":["10.0.0.1"]}})",
       Request("GET", "/seatmap/data"), 401, kNeedCode},
      {"access of the wrong shape locks", R"({"access":{"enabled":"yes","code":123456}})",
       Request("GET", "/seatmap/data"), 401, kNeedCode},
  };
  for (const Case& c : cases) {
    set(c.settings);
    const Answer a = ask(c.raw);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    // JSON answers carry the JSON content type and must not be cached.
    if (c.body.starts_with("{")) {
      EXPECT_EQ(header(a, "content-type"), "application/json; charset=utf-8") << c.name;
      EXPECT_EQ(header(a, "cache-control"), "no-store") << c.name;
    }
  }
  // None of these requests may leave a poll parked in the gateway.
  EXPECT_EQ(gw_->ParkedPolls(), 0u);
}

TEST_F(SeatmapRoutes, CodeUnlocksUntilTheAccessRevChanges) {
  lock();
  // Blanks around the code are trimmed before the check.
  const Answer u = unlock(R"({"code":" 123456 "})");
  EXPECT_EQ(u.status, 200);
  EXPECT_EQ(u.body, kOk);
  const std::string setCookie = cookieHeader(u);
  EXPECT_TRUE(setCookie.starts_with("ly_sm_ticket=")) << setCookie;
  EXPECT_TRUE(setCookie.ends_with("; Path=/seatmap; Max-Age=31536000; HttpOnly; SameSite=Lax")) << setCookie;
  const std::string cookie = cookieFrom(u);

  const Answer data = ask(Request("GET", "/seatmap/data", cookie));
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(header(data, "cache-control"), "no-store");
  EXPECT_TRUE(data.body.starts_with("{\"boot\":")) << data.body;
  EXPECT_EQ(ask(Request("GET", "/seatmap/builtin/smoke", cookie)).status, 200);

  clock_.Advance(std::chrono::seconds(kTicketLifetime - 1));
  EXPECT_EQ(ask(Request("GET", "/seatmap/data", cookie)).status, 200);
  clock_.Advance(1s);
  // After kTicketLifetime seconds the ticket no longer counts.
  EXPECT_EQ(ask(Request("GET", "/seatmap/data", cookie)).body, kNeedCode);  // a year later

  const std::string fresh = cookieFrom(unlock(R"({"code":"123456"})"));
  EXPECT_EQ(ask(Request("GET", "/seatmap/data", fresh)).status, 200);
  set(R"({"access":{"enabled":true,"code":"123456","rev":2}})");
  EXPECT_EQ(ask(Request("GET", "/seatmap/data", fresh)).body, kNeedCode);
  set(R"({"access":{"enabled":false,"code":"123456","rev":2}})");
  EXPECT_EQ(ask(Request("GET", "/seatmap/data")).status, 200);
}

TEST_F(SeatmapRoutes, CodeTable) {
  lock();
  struct Case {
    std::string name, body;
    bool ok;
  } cases[] = {
      {"six digits with blanks", R"({"code":"  123456\t"})", true},
      {"five digits", R"({"code":"12345"})", false},
      {"five digits and a letter", R"({"code":"12345a"})", false},
      {"seven digits", R"({"code":"1234567"})", false},
      {"full-width digits", R"({"code":"１２３４５６"})", false},
      {"a number", R"({"code":123456})", false},
      {"not JSON", "code=123456", false},
      {"over 4096 bytes", R"({"code":"123456","pad":")" + std::string(5000, 'x') + "\"}", false},
      {"first value only", R"({"code":"123456"} trailing)", true},
  };
  // The seven failing rows make seven failures for this address, fewer than ten, so the last row
  // is still judged and passes. Text after the first JSON value is ignored. Only a pass sets a
  // cookie.
  for (const Case& c : cases) {
    const Answer a = unlock(c.body);
    EXPECT_EQ(a.status, c.ok ? 200 : 401) << c.name;
    EXPECT_EQ(a.body, c.ok ? kOk : kBadCode) << c.name;
    EXPECT_EQ(cookieHeader(a).empty(), !c.ok) << c.name;
  }
}

TEST_F(SeatmapRoutes, ElevenWrongCodesAreTooMany) {
  lock();
  for (int i = 1; i <= 10; ++i) {
    const Answer a = unlock(R"({"code":"000000"})");
    // Each of the ten wrong codes is judged and answered bad_code.
    EXPECT_EQ(a.body, kBadCode) << i;
  }
  const Answer eleventh = unlock(R"({"code":"123456"})");  // even the right code
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.body, kTooMany);
  EXPECT_EQ(cookieHeader(eleventh), "");

  // During the block a code in the query is not checked: the page, no cookie.
  const Answer page = ask(Request("GET", "/seatmap?k=123456"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(cookieHeader(page), "");

  // After five minutes the block is over and the count restarts.
  clock_.Advance(5min);
  EXPECT_EQ(unlock(R"({"code":"000000"})").body, kBadCode);  // a new count
  for (int i = 0; i < 8; ++i) unlock(R"({"code":"000000"})");
  EXPECT_EQ(unlock(R"({"code":"123456"})").body, kOk);  // the ninth failure, then the right code clears
  for (int i = 0; i < 9; ++i) unlock(R"({"code":"000000"})");
  EXPECT_EQ(unlock(R"({"code":"000000"})").body, kBadCode);
  // Nine failures, then a tenth answered bad_code, then an eleventh refused as too many.
  EXPECT_EQ(unlock(R"({"code":"000000"})").body, kTooMany);
}

TEST_F(SeatmapRoutes, FailureLimitHoldsForRequestsInFlight) {
  lock();
  constexpr int kWrong = 40;
  const std::string wrong = R"({"code":"000000"})";
  const std::string right = R"({"code":"123456"})";
  const auto headers = [](const std::string& body) {
    // Expect: 100-continue makes the server answer 100 before it reads a body, which holds every
    // request open at the same point.
    return "POST /seatmap/unlock HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  };
  // Every request sends its headers first; the last one carries the right code.
  std::vector<std::unique_ptr<RawClient>> clients;
  // kWrong + 1 clients: 40 with wrong codes, and the last with the right one.
  for (int i = 0; i <= kWrong; ++i) {
    clients.push_back(std::make_unique<RawClient>(gw_->Port()));
    ASSERT_TRUE(clients.back()->Send(headers(i < kWrong ? wrong : right)));
  }
  // The server asks each for its body: every request is in flight past the early block check.
  for (const auto& c : clients) {
    const std::optional<Answer> a = c->Read();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 100);
  }
  // Only the wrong bodies are sent now; the right one waits.
  for (int i = 0; i < kWrong; ++i) ASSERT_TRUE(clients[i]->Send(wrong));
  int badCode = 0;
  int tooMany = 0;
  for (int i = 0; i < kWrong; ++i) {
    const std::optional<Answer> a = clients[i]->Read();
    ASSERT_TRUE(a) << i;
    badCode += a->body == kBadCode;
    tooMany += a->status == 429 && a->body == kTooMany;
  }
  EXPECT_EQ(badCode, UnlockLimiter::kBlockAfter);  // at most ten wrong codes were judged
  // Of 40 wrong codes, 10 were judged and 30 were refused.
  EXPECT_EQ(tooMany, kWrong - UnlockLimiter::kBlockAfter);

  // The right code, sent after them, is refused while the block lasts.
  ASSERT_TRUE(clients[kWrong]->Send(right));
  const std::optional<Answer> last = clients[kWrong]->Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 429);
  EXPECT_EQ(last->body, kTooMany);
  EXPECT_EQ(cookieHeader(*last), "");
  // After kBlockFor the right code passes again.
  clock_.Advance(UnlockLimiter::kBlockFor);
  EXPECT_EQ(unlock(right).body, kOk);
}

TEST_F(SeatmapRoutes, CodeInTheQuery) {
  lock();
  // %20 decodes to a blank that is trimmed. A right code redirects to /seatmap with a cookie,
  // which takes the code out of the address.
  const Answer right = ask(Request("GET", "/seatmap?k=%20123456%20"));
  EXPECT_EQ(right.status, 302);
  EXPECT_EQ(header(right, "location"), "/seatmap");
  const std::string cookie = cookieFrom(right);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(ask(Request("GET", "/seatmap/data", cookie)).status, 200);

  // Each wrong query code still gets the page but counts as a failure: nine here.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ask(Request("GET", "/seatmap?k=99999" + std::to_string(i))).status, 200);
  EXPECT_EQ(ask(Request("GET", "/seatmap?k=")).status, 200);  // empty: not a try
  EXPECT_EQ(unlock(R"({"code":"000000"})").body, kBadCode);   // the tenth failure
  EXPECT_EQ(unlock(R"({"code":"123456"})").body, kTooMany);

  // The code given in the query never reaches the log.
  EXPECT_EQ(testutil::LogText().find("99999"), std::string::npos);
  EXPECT_EQ(testutil::LogText().find("123456"), std::string::npos);

  set(R"({"access":{"enabled":false}})");
  // With access disabled the k parameter is not checked, and the page is served directly.
  const Answer open = ask(Request("GET", "/seatmap?k=123456"));
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(header(open, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(open, "cache-control"), "no-store");
}

TEST_F(SeatmapRoutes, WhitelistCountsNoFailure) {
  lock(R"(,"ipMode":"whitelist","allowIps":["192.168.1.0/24"])");
  // Twelve attempts are refused by the whitelist, more than ten, yet none is counted.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(unlock(R"({"code":"000000"})").body, kIpBlocked);
  // A query code from outside the whitelist gets the page and counts nothing either.
  EXPECT_EQ(ask(Request("GET", "/seatmap?k=000000")).status, 200);
  lock();
  EXPECT_EQ(unlock(R"({"code":"123456"})").body, kOk);  // nothing was counted
}

TEST_F(SeatmapRoutes, AssetAndIconRoutes) {
  // A 64-character lower-case hex name for a file stored in the file directory.
  const std::string sha = std::string(63, 'a') + "b";
  std::ofstream(files::Join(fileDir_, sha), std::ios::binary) << "GIF89a-picture-bytes";
  // A directory with an asset-like name must not be served.
  ASSERT_TRUE(files::MkdirAll(files::Join(fileDir_, std::string(64, 'c')), 0755));
  set(R"({"layout":{}})");
  struct Case {
    std::string target;
    int status;
    std::string type, body;
  } cases[] = {
      {"/seatmap/asset/" + sha, 200, "image/gif", "GIF89a-picture-bytes"},
      {"/seatmap/asset/" + std::string(63, 'A') + "B", 200, "image/gif", "GIF89a-picture-bytes"},
      {"/seatmap/asset/" + std::string(64, 'd'), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/seatmap/asset/" + std::string(64, 'c'), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/seatmap/asset/" + std::string(63, 'a'), 400, "text/plain; charset=utf-8", "bad sha\n"},
      {"/seatmap/asset/" + std::string(63, 'a') + "g", 400, "text/plain; charset=utf-8", "bad sha\n"},
      {"/seatmap/asset/%20" + sha, 400, "text/plain; charset=utf-8", "bad sha\n"},
      {"/seatmap/asset/", 400, "text/plain; charset=utf-8", "bad sha\n"},
      {"/seatmap/builtin/smoke", 200, "image/png", std::string(*BuiltinIcon("smoke"))},
      {"/seatmap/builtin/myPositon.png?v=123", 200, "image/png", std::string(*BuiltinIcon("myPositon"))},
      {"/seatmap/builtin/Smoke", 400, "text/plain; charset=utf-8", "bad icon\n"},
      {"/seatmap/builtin/smoke.png.png", 400, "text/plain; charset=utf-8", "bad icon\n"},
      {"/seatmap/builtin/", 400, "text/plain; charset=utf-8", "bad icon\n"},
  };
  // An asset name must be 64 hex digits; upper case finds the lower-case file. A short name, a
  // non-hex digit or a leading blank gives 400. The files have no extension, so image/gif comes
  // from their bytes. Icon names may carry .png and a query but must otherwise match exactly.
  for (const Case& c : cases) {
    const Answer a = ask(Request("GET", c.target));
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(header(a, "content-type"), c.type) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    if (c.target.starts_with("/seatmap/builtin/") && c.status == 200) {
      // Built-in icons may be cached publicly for 86400 seconds, one day.
      EXPECT_EQ(header(a, "cache-control"), "public, max-age=86400");
    }
  }
  // bytes=0-5 asks for six bytes, giving a 206 with "GIF89a".
  const Answer range = ask(Request("GET", "/seatmap/asset/" + sha, "Range: bytes=0-5\r\n"));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "GIF89a");
  const std::string modified = header(ask(Request("GET", "/seatmap/asset/" + sha)), "last-modified");
  // Sending back the Last-Modified value gives 304 with no body.
  EXPECT_EQ(ask(Request("GET", "/seatmap/asset/" + sha, "If-Modified-Since: " + modified + "\r\n")).status, 304);
}

TEST_F(SeatmapRoutes, SnapshotsFeedTheData) {
  set(R"({"rev":9,"layout":{"components":[]},"gameDict":{"lol":"英雄联盟"}})");
  const std::string snap = R"({"mac":"AA-BB","hostname":"A01","playing":"C:\\g\\LOL.exe","client_ver":"1"})";
  EXPECT_EQ(ask(Request("POST", "/api/snap", {}, snap)).status, 204);
  // A snapshot without a MAC is still answered 204, but the data below shows it was not kept.
  EXPECT_EQ(ask(Request("POST", "/api/snap", {}, R"({"hostname":"NOMAC","playing":"x"})")).status, 204);
  const Answer a = ask(Request("GET", "/seatmap/data"));
  EXPECT_EQ(a.status, 200);
  // The posted path reduces to "lol", which the dictionary maps to the display name shown both in
  // games and in the row.
  EXPECT_EQ(a.body, "{\"boot\":" + std::to_string(BootTime()) +
                        R"(,"enabled":true,"games":[{"count":1,"name":"英雄联盟"}],"layout":{"components":[]},)" +
                        R"("live":{"A01":{"online":true,"playing":"英雄联盟"}},"rev":9,"ts":)" +
                        std::to_string(unix(clock_)) + "}\n");
}

// A body shared by repeated answers gives the same bytes and headers each time, on one connection kept
// alive, for HEAD and for pipelined requests too; a new snapshot makes a new body.
TEST_F(SeatmapRoutes, RepeatedAnswersAreTheSameBytes) {
  set(R"({"rev":2,"layout":{"components":[]}})");
  const auto post = [&](std::string_view host) {
    const std::string snap = R"({"mac":"AA-BB","hostname":")" + std::string(host) + R"(","playing":"csgo"})";
    EXPECT_EQ(ask(Request("POST", "/api/snap", {}, snap)).status, 204);
  };
  const auto expected = [&](std::string_view host) {
    return "{\"boot\":" + std::to_string(BootTime()) + R"(,"enabled":true,"games":[{"count":1,"name":"csgo"}],)" +
           R"("layout":{"components":[]},"live":{")" + std::string(host) + R"(":{"online":true,"playing":"csgo"}},)" +
           R"("rev":2,"ts":)" + std::to_string(unix(clock_)) + "}\n";
  };
  // One connection is reused for every request below.
  RawClient c(gw_->Port());
  for (const std::string_view host : {"A01", "B02"}) {
    post(host);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Send(Request("GET", "/seatmap/data")));
      const std::optional<Answer> a = c.Read();
      ASSERT_TRUE(a) << host << " " << i;
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->body, expected(host)) << host << " " << i;
      EXPECT_EQ(header(*a, "content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(header(*a, "cache-control"), "no-store");
      EXPECT_EQ(header(*a, "content-length"), std::to_string(expected(host).size()));
      // No Connection header is sent, so the connection stays open by HTTP/1.1 default.
      EXPECT_EQ(header(*a, "connection"), "<none>");
    }
    // headOnly keeps the client from waiting for a body after a HEAD answer.
    c.headOnly = true;
    ASSERT_TRUE(c.Send(Request("HEAD", "/seatmap/data")));
    const std::optional<Answer> head = c.Read();
    c.headOnly = false;
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // HEAD reports the same Content-Length as GET but sends no body.
    EXPECT_EQ(header(*head, "content-length"), std::to_string(expected(host).size()));
    EXPECT_EQ(head->body, "");
    const std::string get = Request("GET", "/seatmap/data");
    // Three requests go out in one write, and the answers must come back in order with equal
    // bodies.
    ASSERT_TRUE(c.Send(get + get + get));  // pipelined
    for (int i = 0; i < 3; ++i) {
      const std::optional<Answer> a = c.Read();
      ASSERT_TRUE(a) << host << " pipelined " << i;
      EXPECT_EQ(a->body, expected(host)) << host << " pipelined " << i;
    }
  }
}

}  // namespace
}  // namespace ov::clientgw
