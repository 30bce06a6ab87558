// The handshakes with a center on the loopback interface, through the real WebSocket client: an
// upgrade answer that names an extension the agent did not offer, a close frame without a code in
// place of hello.ack, a hello.ack above the ack's bound, or a failure on the connection's network
// thread, fails that handshake only; the link backs off, dials again and takes the next connection's
// ack.
#include <atomic>
#include <memory>
#include <new>
#include <ostream>
#include <string>

#include "link/fixture.h"
#include "netx/ws_testserver.h"
#include "testutil/tls.h"

namespace ov::link::testing {
namespace {

struct CenterPki {
  testutil::CertKey ca = testutil::MakeCa("Center Root");
  testutil::CertKey leaf = testutil::MakeCert("center", &ca, false, "IP:127.0.0.1");
  testutil::CertKey deviceCa = testutil::MakeCa("Device CA");
  testutil::CertKey device = testutil::MakeCert("AG-0001", &deviceCa, false, "");
};

const CenterPki& Pki() {
  static const CenterPki pki;
  return pki;
}

// How the center answers the first connection's hello; later connections get a good ack.
enum class FirstAnswer {
  NamesAnExtension,    // the upgrade's 101 answer names permessage-deflate
  ClosesWithoutCode,   // a close frame without a status code
  DeclaresHugeFrame,   // a text frame header that declares 2^63-1 bytes, and nothing after it
  Sends17MiB,          // a whole text frame of 17 MiB
  GoodAckButNoMemory,  // a good ack, read on a network thread whose allocation fails
};

struct AckLimitCase {
  std::string name;
  FirstAnswer first;
  std::string error;  // the first session's error
};

void PrintTo(const AckLimitCase& c, std::ostream* os) { *os << c.name; }

class LinkAckLimit : public LinkFixture, public ::testing::WithParamInterface<AckLimitCase> {
 protected:
  // One connection of the center: answers hello, then reads until the agent closes, answering its
  // close frame; counts the connections whose session sent a report.
  void Serve(testnet::WsPeer& peer, int connection) {
    if (!peer.ReadMessage()) return;
    if (connection == 1 && GetParam().first == FirstAnswer::ClosesWithoutCode) {
      peer.WriteFrame(8, "");
      peer.DrainUntilClosed();
      return;
    }
    if (connection == 1 && GetParam().first == FirstAnswer::DeclaresHugeFrame) {
      peer.WriteFrameHeader(1, 0x7fffffffffffffffull);
      peer.DrainUntilClosed();
      return;
    }
    if (connection == 1 && GetParam().first == FirstAnswer::Sends17MiB) {
      peer.WriteText(hugeAck_);
      peer.DrainUntilClosed();
      return;
    }
    peer.WriteText(R"({"type":"hello.ack","nonce":""})");
    while (std::optional<testnet::WsFrameMessage> m = peer.ReadMessage()) {
      if (m->opcode == 8) {
        peer.WriteClose(m->CloseCode(), m->CloseReason());
        return;
      }
      if (m->opcode == 1 && m->data.find(R"("type":"report.server")") != std::string::npos) reported_.Inc();
    }
  }

  // The real dial, with the first connection's allocation failure where the case asks for one.
  Dialer RealDialer() {
    return [this](const Context& ctx, const netx::WsDialOptions& opts) -> Result<std::shared_ptr<netx::WsConn>> {
      netx::WsDialOptions o = opts;
      if (++dials_ == 1 && GetParam().first == FirstAnswer::GoodAckButNoMemory) {
        auto thrown = std::make_shared<std::atomic<bool>>(false);
        o.networkStepForTesting = [thrown](std::string_view step) {
          if (step == "read" && !thrown->exchange(true)) throw std::bad_alloc();
        };
      }
      return netx::DialWebSocket(ctx, o);
    };
  }

  Counter reported_;
  std::atomic<int> served_{0}, dials_{0};
  std::string hugeAck_;  // the 17 MiB answer, made before the link starts
};

TEST_P(LinkAckLimit, FailsThatHandshakeOnlyAndTheNextDialSucceeds) {
  const CenterPki& pki = Pki();
  if (GetParam().first == FirstAnswer::Sends17MiB) {
    hugeAck_ = R"({"type":"hello.ack","nonce":"","policy":{"detect":{"pad":")" + std::string(17 << 20, 'x') + R"("}}})";
  }
  testnet::WsServerOptions answer;
  answer.answerHeaders = [this](int connection) -> std::string {
    if (connection != 1 || GetParam().first != FirstAnswer::NamesAnExtension) return "";
    return "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  };
  testnet::WsServer center(
      pki.leaf, pki.ca, pki.deviceCa, [this](testnet::WsPeer& peer) { Serve(peer, ++served_); }, answer);
  identity_.record.wsUrl = "wss://127.0.0.1:" + std::to_string(center.Port()) + "/ws/agent";
  identity_.record.serverPin = pki.leaf.Pin();
  identity_.certChain = {pki.device.cert, pki.deviceCa.cert};
  identity_.key = pki.device.key;
  Options opts = MakeOptions();
  opts.dial = RealDialer();
  client_ = Client::New(identity_, opts);
  StartRun();

  clock_.WaitSleep(800ms);  // the back-off after the failed handshake (random bytes 0: factor 0.8)
  EXPECT_TRUE(Logged("[WARN] 连接中断，稍后重连 err=" + GetParam().error + " retry_in=800ms")) << GetParam().error;
  EXPECT_FALSE(Logged("已连接中心"));
  clock_.Advance(800ms);
  reported_.WaitAtLeast(1);
  EXPECT_EQ(served_.load(), 2);
  EXPECT_EQ(Count("已连接中心"), 1);
  EXPECT_TRUE(runner_->Stop());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LinkAckLimit,
    ::testing::Values(AckLimitCase{"NamesAnExtension", FirstAnswer::NamesAnExtension,
                                   "无法连接 中心服务器。请检查本机网络、代理设置与防火墙（技术细节："
                                   "bad handshake）"},
                      AckLimitCase{"ClosesWithoutCode", FirstAnswer::ClosesWithoutCode, "连接被关闭（1005 ）"},
                      AckLimitCase{"DeclaresHugeFrame", FirstAnswer::DeclaresHugeFrame,
                                   "等待中心确认超时：websocket: read limit exceeded"},
                      AckLimitCase{"Sends17MiB", FirstAnswer::Sends17MiB,
                                   "等待中心确认超时：websocket: read limit exceeded"},
                      AckLimitCase{"GoodAckButNoMemory", FirstAnswer::GoodAckButNoMemory,
                                   "等待中心确认超时：websocket: out of memory"}),
    [](const ::testing::TestParamInfo<AckLimitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ov::link::testing
