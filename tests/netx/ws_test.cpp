#include "netx/ws.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "netx/proxy.h"
#include "netx/ws_testserver.h"
#include "testutil/httpserver.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::netx {
namespace {

using namespace std::chrono_literals;
using testnet::ConnectProxy;
using testnet::WsFrameMessage;
using testnet::WsPeer;
using testnet::WsServer;
using testutil::CertKey;

constexpr char kPinMismatch[] = "中心证书公钥与首次接入时不一致，已中止连接（可能被中间人劫持）";

struct Pki {
  CertKey ca = testutil::MakeCa("Center Root");
  CertKey leaf = testutil::MakeCert("center", &ca, false, "IP:127.0.0.1,DNS:localhost,DNS:center.test");
  CertKey deviceCa = testutil::MakeCa("Device CA");
  CertKey device = testutil::MakeCert("device-1", &deviceCa, false, "");
};

WsDialOptions OptionsFor(const Pki& pki, const std::string& url) {
  WsDialOptions o;
  o.url = url;
  o.expectedPin = pki.leaf.Pin();
  o.clientChain = {pki.device.cert, pki.deviceCa.cert};
  o.clientKey = pki.device.key;
  o.userAgent = "ov-agent/2.0";
  return o;
}

std::string Url(int port, const std::string& path = "/ws/agent", const std::string& host = "127.0.0.1") {
  return "wss://" + host + ":" + std::to_string(port) + path;
}

std::shared_ptr<WsConn> MustDial(const WsDialOptions& o) {
  Result<std::shared_ptr<WsConn>> c = DialWebSocket(Context{}, o);
  if (!c) ADD_FAILURE() << c.error().Message();
  return c ? *c : nullptr;
}

// Echoes every text and binary message until the client closes.
void Echo(WsPeer& peer) {
  while (std::optional<WsFrameMessage> m = peer.ReadMessage()) {
    if (m->opcode == 8) {
      peer.WriteClose(m->CloseCode(), m->CloseReason());
      return;
    }
    peer.WriteFrame(m->opcode, m->data);
  }
}

TEST(WsDial, EchoesTextWithTheAgreedUpgradeRequest) {
  Pki pki;
  std::size_t largestFrame = 0;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [&](WsPeer& peer) {
    std::optional<WsFrameMessage> big = peer.ReadMessage();
    if (!big) return;
    largestFrame = big->largestFrame;
    peer.WriteText(big->data);
    Echo(peer);
  });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port(), "/ws/agent?v=2")));
  ASSERT_TRUE(conn);
  std::string big(10000, 'x');
  ASSERT_TRUE(conn->WriteText(big, 5s));
  Result<WsMessage> m = conn->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->kind, WsKind::Text);
  EXPECT_EQ(m->data, big);
  ASSERT_TRUE(conn->WriteText("{\"type\":\"ping\"}", 5s));
  m = conn->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "{\"type\":\"ping\"}");
  conn.reset();

  server.Stop();  // the server records a connection once it is done with it
  std::vector<testnet::WsSeen> seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ws/agent?v=2");
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(seen[0].headers["user-agent"], "ov-agent/2.0");
  EXPECT_EQ(seen[0].headers.count("sec-websocket-extensions"), 0u) << "no per-message compression";
  EXPECT_EQ(seen[0].headers.count("sec-websocket-protocol"), 0u);
  EXPECT_EQ(seen[0].sni, "") << "no server name for an IP literal";
  EXPECT_EQ(seen[0].clientCn, "device-1");
  EXPECT_LE(largestFrame, 4096u) << "frames are cut at the 4096-byte write buffer";
}

TEST(WsDial, SendsTheServerNameForADnsHost) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port(), "/ws", "localhost")));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteText("a", 5s));
  ASSERT_TRUE(conn->Read());
  conn.reset();
  server.Stop();  // the server records a connection once it is done with it
  std::vector<testnet::WsSeen> seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sni, "localhost");
  EXPECT_EQ(seen[0].headers["host"], "localhost:" + std::to_string(server.Port()));
}

TEST(WsDial, PinMismatchIsRefusedBeforeAnyHttpByte) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  WsDialOptions o = OptionsFor(pki, Url(server.Port()));
  o.expectedPin = pki.ca.Pin();
  Result<std::shared_ptr<WsConn>> c = DialWebSocket(Context{}, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), kPinMismatch);
  EXPECT_EQ(c.error().Kind(), ErrKind::Certificate);
  server.Stop();
  EXPECT_EQ(server.Accepted(), 1);
  std::vector<testnet::WsSeen> seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytesAfterTls, 0u) << "no byte of the upgrade request reached the server";
  EXPECT_EQ(seen[0].target, "");
}

TEST(WsDial, PinIsComparedWithoutRegardToCase) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  WsDialOptions o = OptionsFor(pki, Url(server.Port()));
  std::string upper = o.expectedPin;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  o.expectedPin = upper;
  EXPECT_TRUE(DialWebSocket(Context{}, o));
}

TEST(WsDial, UpgradeAnsweredWithAStatusIsRejected) {
  Pki pki;
  for (int status : {401, 503}) {
    WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo, testnet::WsServerOptions{status});
    Result<std::shared_ptr<WsConn>> c = DialWebSocket(Context{}, OptionsFor(pki, Url(server.Port())));
    ASSERT_FALSE(c) << status;
    EXPECT_EQ(c.error().Kind(), ErrKind::Rejected) << status;
    EXPECT_EQ(c.error().SysCode(), status);
    EXPECT_EQ(c.error().Message(), "websocket: bad handshake (HTTP " + std::to_string(status) + ")");
  }
}

// The agent offers no extension, so a 101 answer that names one is a bad handshake: the dial fails
// there, not at the first frame that uses it. An empty header names none.
TEST(WsDial, AnAnswerNamingAnExtensionNotOfferedFailsTheDial) {
  Pki pki;
  struct Case {
    std::string name, headers;
    bool dials;
  } cases[] = {
      {"per-message compression", "Sec-WebSocket-Extensions: permessage-deflate\r\n", false},
      {"with parameters", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=10\r\n", false},
      {"another extension", "sec-websocket-extensions: x-webkit-deflate-frame\r\n", false},
      {"in the second header", "Sec-WebSocket-Extensions: \r\nSec-WebSocket-Extensions: permessage-deflate\r\n", false},
      {"empty", "Sec-WebSocket-Extensions:  \r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testnet::WsServerOptions answer;
    answer.answerHeaders = [&c](int) { return c.headers; };
    WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo, answer);
    Result<std::shared_ptr<WsConn>> conn = DialWebSocket(Context{}, OptionsFor(pki, Url(server.Port())));
    if (c.dials) {
      ASSERT_TRUE(conn) << conn.error().Message();
      ASSERT_TRUE((*conn)->WriteText("a", 5s));
      EXPECT_TRUE((*conn)->Read());
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "websocket: bad handshake");
    EXPECT_NE(conn.error().Kind(), ErrKind::Rejected) << "the answer was a 101, not a refusal";
  }
}

TEST(WsDial, ClientCertificateRefusedByTheServerFailsTheUpgrade) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  WsDialOptions o = OptionsFor(pki, Url(server.Port()));
  CertKey stranger = testutil::MakeCert("stranger", &pki.ca, false, "");  // not signed by the device CA
  o.clientChain = {stranger.cert};
  o.clientKey = stranger.key;
  Result<std::shared_ptr<WsConn>> c = DialWebSocket(Context{}, o);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Kind(), ErrKind::Rejected);
  EXPECT_EQ(c.error().Message(), "remote error: tls: unknown certificate authority");
}

TEST(WsDial, FailuresBeforeTheUpgrade) {
  Pki pki;
  testutil::HttpServer silent(testutil::HttpServer::Silent{});
  int closed = testutil::ClosedPort();
  struct Case {
    std::string name, url;
    std::chrono::milliseconds handshake;
    ErrKind kind;
    std::string text;  // the whole text, or a part of it when it ends with "…"
  } cases[] = {
      {"refused", Url(closed), 12000ms, ErrKind::Refused,
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {"not wss", "ws://127.0.0.1:1/ws", 12000ms, ErrKind::Invalid, "unsupported protocol scheme \"ws\""},
      {"port not a number", "wss://127.0.0.1:port/ws", 12000ms, ErrKind::Invalid,
       "parse \"wss://127.0.0.1:port/ws\": invalid port \":port\" after host"},
      {"port out of range", "wss://127.0.0.1:70000/ws", 12000ms, ErrKind::Invalid,
       "parse \"wss://127.0.0.1:70000/ws\": invalid port \":70000\" after host"},
      {"handshake time-out", Url(silent.Port()), 50ms, ErrKind::Timeout, "i/o timeout…"},
  };
  for (const Case& c : cases) {
    WsDialOptions o = OptionsFor(pki, c.url);
    o.handshake = c.handshake;
    Result<std::shared_ptr<WsConn>> r = DialWebSocket(Context{}, o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Kind(), c.kind) << c.name << ": " << r.error().Message();
    if (c.text.ends_with("…")) {
      EXPECT_NE(r.error().Message().find(c.text.substr(0, c.text.size() - std::string("…").size())), std::string::npos)
          << c.name << ": " << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.text) << c.name;
    }
  }
}

TEST(WsDial, CancelledContextDialsNothing) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  std::stop_source stop;
  stop.request_stop();
  Result<std::shared_ptr<WsConn>> c = DialWebSocket(Context(stop.get_token()), OptionsFor(pki, Url(server.Port())));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Kind(), ErrKind::Cancelled);
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(WsRead, ReturnsFrameKindsAndTheCloseFrame) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [](WsPeer& peer) {
    peer.WriteFrame(2, std::string("\x00\x01", 2));
    peer.WriteText("hi");
    peer.WriteClose(4403, "revoked");
    peer.DrainUntilClosed();
  });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  Result<WsMessage> m = conn->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->kind, WsKind::Binary);
  EXPECT_EQ(m->data, std::string("\x00\x01", 2));
  m = conn->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->kind, WsKind::Text);
  EXPECT_EQ(m->data, "hi");
  m = conn->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->kind, WsKind::Close);
  EXPECT_EQ(m->closeCode, 4403);
  EXPECT_EQ(m->closeReason, "revoked");
}

// The close frame's code and reason; a close frame without a status code reads as 1005 ("no status
// received"), never as 0.
TEST(WsRead, ACloseFrameGivesItsCodeOr1005) {
  Pki pki;
  struct Case {
    std::string name, payload;
    int code;
    std::string reason;
  } cases[] = {
      {"code and reason", std::string("\x0f\xa0", 2) + "bye", 4000, "bye"},
      {"code alone", std::string("\x03\xe8", 2), 1000, ""},
      {"no code", "", 1005, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server(pki.leaf, pki.ca, pki.deviceCa, [&c](WsPeer& peer) {
      peer.WriteFrame(8, c.payload);
      peer.DrainUntilClosed();
    });
    std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
    ASSERT_TRUE(conn);
    Result<WsMessage> m = conn->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->kind, WsKind::Close);
    EXPECT_EQ(m->closeCode, c.code);
    EXPECT_EQ(m->closeReason, c.reason);
  }
}

TEST(WsRead, LimitAdmitsExactlyTheLimit) {
  Pki pki;
  constexpr std::size_t kMiB = 1 << 20;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [](WsPeer& peer) {
    peer.WriteText(std::string(kMiB, 'a'));
    peer.WriteText(std::string(kMiB + 1, 'b'));
    peer.DrainUntilClosed();
  });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  conn->SetReadLimit(kMiB);
  Result<WsMessage> m = conn->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data.size(), kMiB);
  m = conn->Read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket: read limit exceeded");
}

TEST(WsRead, ADeclaredLengthAboveTheLimitFailsAtTheHeader) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [](WsPeer& peer) {
    peer.WriteFrameHeader(1, 0x7fffffffffffffffull);  // no payload follows: the read must not wait for it
    peer.DrainUntilClosed();
  });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  conn->SetReadLimit(16 << 20);
  Result<WsMessage> m = conn->Read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket: read limit exceeded");
}

TEST(WsRead, WithoutALimitALargeMessageArrives) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [](WsPeer& peer) {
    peer.WriteText(std::string((1 << 20) + 1, 'c'));
    peer.DrainUntilClosed();
  });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  Result<WsMessage> m = conn->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data.size(), (1u << 20) + 1);
}

TEST(WsRead, PassedDeadlineFailsWithTimeout) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [](WsPeer& peer) { peer.DrainUntilClosed(); });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  conn->SetReadDeadline(20ms);
  Result<WsMessage> m = conn->Read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Kind(), ErrKind::Timeout);
  EXPECT_NE(m.error().Message().find("i/o timeout"), std::string::npos) << m.error().Message();
  EXPECT_TRUE(m.error().Message().starts_with("read tcp 127.0.0.1:")) << m.error().Message();
}

TEST(WsRead, DeadlineMovedByAnotherThreadEndsAPendingRead) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [](WsPeer& peer) { peer.DrainUntilClosed(); });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  conn->SetReadDeadline(1h);
  std::future<Result<WsMessage>> read = std::async(std::launch::async, [&] { return conn->Read(); });
  // Give the read a moment to be under way (it still ends the same way if it is not yet).
  EXPECT_EQ(read.wait_for(10ms), std::future_status::timeout);
  std::thread mover([&] { conn->SetReadDeadline(0ms); });
  mover.join();
  Result<WsMessage> m = read.get();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Kind(), ErrKind::Timeout) << m.error().Message();
}

// The deadline is moved later while a read waits, before the first deadline passes; once the first
// one has passed (the timer armed for it finds the later one), the message that comes is read. The
// read is known to wait when the client answers the server's ping (only a read answers pings), and
// whether the move came before the first deadline is measured: a move after it (a stalled test
// thread) proves nothing, as the read may then rightly time out, so that round is run again with a
// wider margin. No round can fail for want of time.
TEST(WsRead, DeadlineMovedLaterKeepsThePendingReadGoing) {
  Pki pki;
  for (std::chrono::milliseconds margin = 100ms;; margin *= 2) {
    SCOPED_TRACE("margin " + std::to_string(margin.count()) + " ms");
    std::promise<void> readWaits, sendNow;
    std::shared_future<void> go = sendNow.get_future().share();
    WsServer server(pki.leaf, pki.ca, pki.deviceCa, [&readWaits, go](WsPeer& peer) {
      peer.WriteFrame(9, "sync");
      std::optional<WsFrameMessage> pong = peer.ReadMessage();
      readWaits.set_value();
      if (!pong || pong->opcode != 10) return;
      go.wait();
      peer.WriteText("late");
      peer.DrainUntilClosed();
    });
    std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
    ASSERT_TRUE(conn);
    // The first deadline lies between these two bounds.
    const auto earliest = std::chrono::steady_clock::now() + margin;
    conn->SetReadDeadline(margin);
    const auto latest = std::chrono::steady_clock::now() + margin;
    std::future<Result<WsMessage>> read = std::async(std::launch::async, [&] { return conn->Read(); });
    readWaits.get_future().wait();
    conn->SetReadDeadline(1h);
    const bool movedInTime = std::chrono::steady_clock::now() < earliest;
    std::this_thread::sleep_until(latest + 20ms);
    sendNow.set_value();
    Result<WsMessage> m = read.get();
    if (!movedInTime) continue;
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->data, "late");
    return;
  }
}

// Writers queue their frames on the network thread while it answers the center's pings with pongs.
// Every frame must stay whole, every writer's messages in its own order. kThreads writers at once: as
// many as the CPUs, then far more, so that most of them wait for their turn.
void ConcurrentWritersKeepMessagesWholeAndInOrderAmidPongs(const int kThreads) {
  Pki pki;
  constexpr int kEach = 25, kPingEvery = 20;
  std::vector<std::string> got, pongs;
  // Set once the server has read the client's last word: stopping the server before that would end
  // its reads with frames still unread.
  std::promise<void> lastWordRead;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [&](WsPeer& peer) {
    int pings = 0;
    while (got.size() < static_cast<std::size_t>(kThreads * kEach)) {
      std::optional<WsFrameMessage> m = peer.ReadMessage();
      if (!m) return;
      if (m->opcode == 10) {
        pongs.push_back(m->data);
        continue;
      }
      got.push_back(m->data);
      if (got.size() % kPingEvery == 0) peer.WriteFrame(9, "p" + std::to_string(pings++));
    }
    peer.WriteText("all read");
    // Up to the client's last word, which it writes after the pongs of every ping.
    while (std::optional<WsFrameMessage> m = peer.ReadMessage()) {
      if (m->opcode == 10) pongs.push_back(m->data);
      if (m->opcode == 1) {
        lastWordRead.set_value();
        break;
      }
    }
    peer.DrainUntilClosed();
  });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  // The pongs are written while a read is in progress.
  std::future<Result<WsMessage>> allRead = std::async(std::launch::async, [&] { return conn->Read(); });
  // Message t/i: a header and a run of one letter long enough to span several frames now and then.
  auto message = [](int t, int i) {
    std::string head = std::to_string(t) + "/" + std::to_string(i) + ":";
    return head + std::string(static_cast<std::size_t>((t * 977 + i * 1553) % 9000), static_cast<char>('a' + t % 26));
  };
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!conn->WriteText(message(t, i), 10s)) ++failures;
      }
    });
  }
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(allRead.wait_for(10s), std::future_status::ready);
  Result<WsMessage> last = allRead.get();
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->data, "all read");
  ASSERT_TRUE(conn->WriteText("done", 10s));
  ASSERT_EQ(lastWordRead.get_future().wait_for(10s), std::future_status::ready) << "the server read the last word";
  conn.reset();
  server.Stop();

  std::set<std::string> expected, arrived(got.begin(), got.end());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) expected.insert(message(t, i));
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(arrived == expected) << "every message arrived whole and once";
  std::vector<int> next(kThreads, 0);
  for (const std::string& m : got) {
    const std::size_t slash = m.find('/');
    const int t = std::stoi(m.substr(0, slash)), i = std::stoi(m.substr(slash + 1));
    EXPECT_EQ(i, next[t]) << "writer " << t << " out of order";
    next[t] = i + 1;
  }
  ASSERT_EQ(pongs.size(), got.size() / kPingEvery) << "every ping answered";
  for (std::size_t i = 0; i < pongs.size(); ++i) EXPECT_EQ(pongs[i], "p" + std::to_string(i));
}

TEST(WsWrite, ConcurrentWritersKeepMessagesWholeAndInOrderAmidPongs) {
  for (const int threads : {8, 64}) {
    SCOPED_TRACE(std::to_string(threads) + " writers");
    ConcurrentWritersKeepMessagesWholeAndInOrderAmidPongs(threads);
  }
}

// A frame larger than the socket buffers: the network thread writes it as the peer reads, and the
// frames of the writers that come meanwhile wait in the queue behind it. The peer gets every frame
// whole and in each writer's order.
TEST(WsWrite, AFrameTheSocketTakesInPartsArrivesWholeAndAheadOfTheFramesBehindIt) {
  Pki pki;
  constexpr int kWriters = 4, kEach = 10;
  // Twice the most a socket's send buffer holds here (net.ipv4.tcp_wmem): no send takes it at once.
  const std::string large(8 << 20, 'L');
  std::vector<std::string> got;
  std::promise<void> allRead;  // stopping the server before would end its reads with frames unread
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [&](WsPeer& peer) {
    while (got.size() < static_cast<std::size_t>(1 + kWriters * kEach)) {
      std::optional<WsFrameMessage> m = peer.ReadMessage();
      if (!m) return;
      got.push_back(std::move(m->data));
    }
    allRead.set_value();
    peer.DrainUntilClosed();
  });
  WsDialOptions o = OptionsFor(pki, Url(server.Port()));
  std::promise<void> largeWriting;
  std::atomic<bool> first{true};
  o.networkStepForTesting = [&](std::string_view step) {
    if (step == "write" && first.exchange(false)) largeWriting.set_value();
  };
  std::shared_ptr<WsConn> conn = MustDial(o);
  ASSERT_TRUE(conn);
  // Deadlines far beyond the test's run, even under a sanitizer on a busy machine: this test is not
  // about time-outs.
  std::future<Result<void>> largeWrite = std::async(std::launch::async, [&] { return conn->WriteText(large, 10min); });
  // The others start once the large frame's write began: their frames come after it.
  largeWriting.get_future().wait();
  auto message = [](int t, int i) {
    return std::to_string(t) + "/" + std::to_string(i) + ":" +
           std::string(static_cast<std::size_t>(i * 4001 % 20000), 's');
  };
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) failures += !conn->WriteText(message(t, i), 10min);
      });
    }
  }
  Result<void> w = largeWrite.get();
  EXPECT_TRUE(w) << w.error().Message();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(allRead.get_future().wait_for(10min), std::future_status::ready) << "the server read every frame";
  conn.reset();
  server.Stop();

  ASSERT_EQ(got.size(), 1u + kWriters * kEach);
  EXPECT_TRUE(got[0] == large) << "the large frame came first and whole (" << got[0].size() << " bytes)";
  std::vector<int> next(kWriters, 0);
  for (std::size_t k = 1; k < got.size(); ++k) {
    const std::size_t slash = got[k].find('/');
    const int t = std::stoi(got[k].substr(0, slash)), i = std::stoi(got[k].substr(slash + 1));
    EXPECT_EQ(got[k], message(t, i)) << "whole";
    EXPECT_EQ(i, next[t]) << "writer " << t << " out of order";
    next[t] = i + 1;
  }
}

// A frame's time-out counts from the start of its own write, not from its writer's call: a frame that
// waits behind a large one for twice its time-out still goes out, and the connection stays open. The
// times are measured, not assumed: the frame's write starts (the network step) and ends (its writer
// returns) at known moments, so a time-out after less than its time of its own is a fault, and one
// after more (a stalled machine) proves nothing and runs the round again with a longer time-out.
TEST(WsWrite, ATimeOutCountsFromTheStartOfTheFramesOwnWrite) {
  using SteadyClock = std::chrono::steady_clock;
  Pki pki;
  // More than the socket buffers of both ends hold: its write lasts until the peer reads.
  const std::string large(40 << 20, 'L');
  for (std::chrono::milliseconds timeout = 100ms;; timeout *= 2) {
    SCOPED_TRACE("time-out " + std::to_string(timeout.count()) + " ms");
    std::promise<void> readNow;
    std::shared_future<void> go = readNow.get_future().share();
    std::vector<std::string> got;
    std::promise<void> allRead;  // stopping the server before would end its reads with frames unread
    WsServer server(pki.leaf, pki.ca, pki.deviceCa, [&got, &allRead, go](WsPeer& peer) {
      go.wait();
      while (std::optional<WsFrameMessage> m = peer.ReadMessage()) {
        got.push_back(std::move(m->data));
        if (got.size() == 3) allRead.set_value();
      }
    });
    WsDialOptions o = OptionsFor(pki, Url(server.Port()));
    std::mutex mu;
    std::vector<SteadyClock::time_point> writeStarts;  // of each frame, in queue order
    std::promise<void> largeWriting;
    o.networkStepForTesting = [&](std::string_view step) {
      if (step != "write") return;
      std::lock_guard lock(mu);
      writeStarts.push_back(SteadyClock::now());
      if (writeStarts.size() == 1) largeWriting.set_value();
    };
    std::shared_ptr<WsConn> conn = MustDial(o);
    ASSERT_TRUE(conn);
    std::future<Result<void>> largeWrite =
        std::async(std::launch::async, [&] { return conn->WriteText(large, 10min); });
    largeWriting.get_future().wait();
    std::promise<SteadyClock::time_point> called;
    SteadyClock::time_point returned;
    std::future<Result<void>> smallWrite = std::async(std::launch::async, [&] {
      called.set_value(SteadyClock::now());
      Result<void> r = conn->WriteText("behind", timeout);
      returned = SteadyClock::now();
      return r;
    });
    const SteadyClock::time_point calledAt = called.get_future().get();
    std::this_thread::sleep_until(calledAt + 2 * timeout);
    readNow.set_value();
    Result<void> small = smallWrite.get();
    Result<void> first = largeWrite.get();
    std::vector<SteadyClock::time_point> starts;
    {
      std::lock_guard lock(mu);
      starts = writeStarts;
    }
    if (!small) {
      ASSERT_EQ(small.error().Kind(), ErrKind::Timeout) << small.error().Message();
      ASSERT_EQ(starts.size(), 2u) << "the frame timed out before its write started";
      ASSERT_GE(returned - starts[1], timeout) << "the frame timed out before its own time was up";
      conn.reset();
      server.Stop();
      continue;  // its own write took longer than its time-out: a stalled machine, not a fault
    }
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_GT(starts[1] - calledAt, timeout) << "the frame did not wait behind the large one";
    Result<void> after = conn->WriteText("after", 10min);
    ASSERT_TRUE(after) << "the connection stays open: " << after.error().Message();
    ASSERT_EQ(allRead.get_future().wait_for(10min), std::future_status::ready) << "the server read every frame";
    conn.reset();
    server.Stop();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0] == large);
    EXPECT_EQ(got[1], "behind");
    EXPECT_EQ(got[2], "after");
    return;
  }
}

// A peer that stops reading: every writer gets an answer; the first failures are time-outs, and later
// writes find the connection closed.
TEST(WsWrite, EveryWriterBehindAStalledPeerIsAnswered) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [](WsPeer& peer) { peer.StopReading(); });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  constexpr int kThreads = 8;
  const std::string chunk(512 * 1024, 'z');
  std::vector<std::vector<Result<void>>> results(kThreads);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 32; ++i) {  // 128 MiB in all: more than the socket buffers take
          results[t].push_back(conn->WriteText(chunk, 300ms));
          if (!results[t].back()) break;
        }
      });
    }
  }
  int timeouts = 0;
  for (const std::vector<Result<void>>& r : results) {
    ASSERT_FALSE(r.back()) << "a write went through to a peer that never reads";
    const Error& e = r.back().error();
    EXPECT_TRUE(e.Kind() == ErrKind::Timeout || e.Kind() == ErrKind::Closed) << e.Message();
    timeouts += e.Kind() == ErrKind::Timeout;
  }
  EXPECT_GE(timeouts, 1);
  Result<void> after = conn->WriteText("x", 1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Kind(), ErrKind::Closed) << after.error().Message();
}

TEST(WsWrite, TimesOutWhenThePeerStopsReadingAndClosesTheConnection) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [](WsPeer& peer) { peer.StopReading(); });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  // A write with a long deadline first: the later, shorter deadlines must still be kept.
  ASSERT_TRUE(conn->WriteText("warm-up", 60s));
  std::string chunk(256 * 1024, 'z');
  Result<void> w;
  for (int i = 0; i < 256 && w; ++i) w = conn->WriteText(chunk, 200ms);  // at most 64 MiB
  ASSERT_FALSE(w) << "the socket buffers never filled";
  EXPECT_EQ(w.error().Kind(), ErrKind::Timeout) << w.error().Message();
  EXPECT_NE(w.error().Message().find("i/o timeout"), std::string::npos) << w.error().Message();
  Result<void> after = conn->WriteText("x", 1s);
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().Kind(), ErrKind::Timeout) << "the connection is closed: " << after.error().Message();
  Result<WsMessage> m = conn->Read();
  EXPECT_FALSE(m);
}

// The peer answers the close frame with its code, or with a close frame that carries none.
TEST(WsWrite, WriteCloseCompletesTheClosingHandshakeWhileAReadIsPending) {
  Pki pki;
  for (const bool echoed : {true, false}) {
    SCOPED_TRACE(echoed ? "answered with the code" : "answered without a code");
    int code = 0;
    std::string reason;
    WsServer server(pki.leaf, pki.ca, pki.deviceCa, [&](WsPeer& peer) {
      std::optional<WsFrameMessage> m = peer.ReadMessage();
      if (!m || m->opcode != 8) return;
      code = m->CloseCode();
      reason = m->CloseReason();
      if (echoed) {
        peer.WriteClose(code, reason);
      } else {
        peer.WriteFrame(8, "");
      }
      peer.DrainUntilClosed();
    });
    std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
    ASSERT_TRUE(conn);
    std::future<Result<WsMessage>> read = std::async(std::launch::async, [&] { return conn->Read(); });
    Result<void> w = conn->WriteClose(1000, "shutdown", 2s);
    EXPECT_TRUE(w) << w.error().Message();
    Result<WsMessage> m = read.get();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->kind, WsKind::Close);
    EXPECT_EQ(m->closeCode, echoed ? 1000 : 1005);
    conn.reset();
    server.Stop();
    EXPECT_EQ(code, 1000);
    EXPECT_EQ(reason, "shutdown");
  }
}

TEST(WsConnClose, UnblocksAPendingReadAndLaterCalls) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, [](WsPeer& peer) { peer.DrainUntilClosed(); });
  std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
  ASSERT_TRUE(conn);
  std::future<Result<WsMessage>> read = std::async(std::launch::async, [&] { return conn->Read(); });
  EXPECT_EQ(read.wait_for(10ms), std::future_status::timeout);
  conn->Close();
  Result<WsMessage> m = read.get();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Kind(), ErrKind::Closed) << m.error().Message();
  EXPECT_NE(m.error().Message().find("use of closed network connection"), std::string::npos);
  Result<void> w = conn->WriteText("x", 1s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Kind(), ErrKind::Closed);
  conn->Close();  // twice is harmless
}

// A failure of the connection's work on its network thread (here the test's bad_alloc where a read
// completes, or where the write of a queued frame starts) fails what is in progress on that connection
// and every later call, with the text of the failure; another connection goes on, and so does the
// process.
TEST(WsConnFault, AFailureOnTheNetworkThreadBreaksOnlyThatConnection) {
  Pki pki;
  for (const std::string step : {"read", "write"}) {
    SCOPED_TRACE(step);
    WsServer broken(pki.leaf, pki.ca, pki.deviceCa, Echo), healthy(pki.leaf, pki.ca, pki.deviceCa, Echo);
    WsDialOptions o = OptionsFor(pki, Url(broken.Port()));
    std::atomic<bool> thrown{false};
    o.networkStepForTesting = [&](std::string_view at) {
      if (at == step && !thrown.exchange(true)) throw std::bad_alloc();
    };
    std::shared_ptr<WsConn> conn = MustDial(o);
    std::shared_ptr<WsConn> other = MustDial(OptionsFor(pki, Url(healthy.Port())));
    ASSERT_TRUE(conn && other);
    std::future<Result<WsMessage>> read = std::async(std::launch::async, [&] { return conn->Read(); });
    Result<void> w = conn->WriteText(std::string(7, 'e'), 10min);
    Result<WsMessage> m = read.get();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "websocket: out of memory");
    if (step == "read") {
      EXPECT_TRUE(w) << "the write went out before the echo was read: " << w.error().Message();
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Message(), "websocket: out of memory");
    }
    Result<void> after = conn->WriteText("x", 1s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Message(), "websocket: out of memory");
    m = conn->Read();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "websocket: out of memory");
    conn.reset();  // the broken connection's thread still ends

    ASSERT_TRUE(other->WriteText("still here", 5s));
    m = other->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->data, "still here");
  }
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The names of the process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

TEST(WsConnClose, TheNetworkThreadCarriesTheGivenName) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  WsDialOptions o = OptionsFor(pki, Url(server.Port()));
  o.threadName = "test.ws.net";
  std::shared_ptr<WsConn> conn = MustDial(o);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(testutil::WaitUntil([] {
    std::vector<std::string> names = ThreadNames();
    return std::find(names.begin(), names.end(), "test.ws.net") != names.end();
  }));
}

TEST(WsConnClose, DestroyedConnectionsLeaveNoThread) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  std::size_t before = ThreadCount();
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<WsConn> conn = MustDial(OptionsFor(pki, Url(server.Port())));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->WriteText("a", 5s));
    ASSERT_TRUE(conn->Read());
    if (i == 1) conn->Close();
  }
  // A joined thread leaves the process's task list a moment after the join returns.
  EXPECT_TRUE(testutil::WaitUntil([&] { return ThreadCount() == before; }))
      << ThreadCount() << " threads, " << before << " before";
}

// --- the proxy ---

TEST(WsProxy, TunnelsThroughConnectWithCredentials) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  ConnectProxy proxy;
  std::string hostPort = "center.test:" + std::to_string(server.Port());
  WsDialOptions o = OptionsFor(pki, "wss://" + hostPort + "/ws/agent");
  o.proxy.https = "http://agent:s%40cret@127.0.0.1:" + std::to_string(proxy.Port());
  std::shared_ptr<WsConn> conn = MustDial(o);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteText("through", 5s));
  Result<WsMessage> m = conn->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "through");
  conn.reset();

  std::vector<ConnectProxy::Request> asked = proxy.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].line, "CONNECT " + hostPort + " HTTP/1.1");
  EXPECT_EQ(asked[0].headers["host"], hostPort);
  EXPECT_EQ(asked[0].headers["proxy-authorization"], "Basic " + encoding::Base64Encode("agent:s@cret"));
  server.Stop();  // the server records a connection once it is done with it
  std::vector<testnet::WsSeen> seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sni, "center.test");
  EXPECT_EQ(seen[0].headers["host"], hostPort);
}

TEST(WsProxy, RefusedConnectNamesTheStatusAndNotTheCredentials) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  ConnectProxy proxy(407);
  WsDialOptions o = OptionsFor(pki, "wss://center.test:" + std::to_string(server.Port()) + "/ws");
  o.proxy.https = "http://agent:topsecret@127.0.0.1:" + std::to_string(proxy.Port());
  Result<std::shared_ptr<WsConn>> c = DialWebSocket(Context{}, o);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("407"), std::string::npos) << c.error().Message();
  EXPECT_EQ(c.error().Message().find("topsecret"), std::string::npos) << c.error().Message();
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(WsProxy, LoopbackAndLocalhostAreNeverProxied) {
  Pki pki;
  WsServer server(pki.leaf, pki.ca, pki.deviceCa, Echo);
  ConnectProxy proxy;
  for (std::string host : {"127.0.0.1", "localhost"}) {
    WsDialOptions o = OptionsFor(pki, Url(server.Port(), "/ws", host));
    o.proxy.https = "http://127.0.0.1:" + std::to_string(proxy.Port());
    std::shared_ptr<WsConn> conn = MustDial(o);
    ASSERT_TRUE(conn) << host;
    ASSERT_TRUE(conn->WriteText("direct", 5s));
    EXPECT_TRUE(conn->Read()) << host;
  }
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(WsProxy, ProxyAddressForms) {
  Result<std::optional<detail::ProxyServer>> p = detail::ProxyFor({"proxy.lan:3128", ""}, "center.example.com", 443);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "proxy.lan");
  EXPECT_EQ((*p)->port, 3128);
  EXPECT_EQ((*p)->authorization, "");

  p = detail::ProxyFor({"http://[fd00::5]", ""}, "center.example.com", 443);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "fd00::5");
  EXPECT_EQ((*p)->port, 80);

  p = detail::ProxyFor({"http://proxy.lan:3128", "example.com"}, "center.example.com", 443);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p) << "NO_PROXY wins";

  p = detail::ProxyFor({"socks5://user:hidden@proxy.lan:1080", ""}, "center.example.com", 443);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message().find("hidden"), std::string::npos);
}

TEST(WsProxy, SettingsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> upper, lower, noUpper, noLower;
    std::string https, noProxy;
  } cases[] = {
      {"http://a:1", "http://b:2", "x.org", "y.org", "http://a:1", "x.org"},
      {std::nullopt, "http://b:2", std::nullopt, "y.org", "http://b:2", "y.org"},
      {"", "http://b:2", "", "y.org", "http://b:2", "y.org"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv a("HTTPS_PROXY", c.upper), b("https_proxy", c.lower), d("NO_PROXY", c.noUpper),
        e("no_proxy", c.noLower);
    ProxySettings s = ProxyFromEnvironment();
    EXPECT_EQ(s.https, c.https);
    EXPECT_EQ(s.noProxy, c.noProxy);
  }
}

}  // namespace
}  // namespace ov::netx
