/*
 * Tests Post, an HTTPS POST client, against a local test server whose certificates come from a
 * freshly generated CA. The tests cover the request's shape and its Host and SNI, a body cut at a
 * byte limit, refusal and scheme errors, certificate and protocol failures with their exact texts
 * and kinds, pinning by key, client certificates, timeouts and cancellation. Each failure reads as
 * Post "url": followed by the cause. The last two tests drive detail::Steps directly on an
 * io_context. Steps runs an asynchronous step under a deadline and a stop token, and calls its
 * abort callback when it is interrupted.
 */
#include "netx/netx.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/gotext.h"
#include "netx/dial.h"
#include "testutil/httpserver.h"
#include "testutil/tls.h"

namespace ov::netx {
namespace {

using namespace std::chrono_literals;
using testutil::CertKey;
using testutil::HttpRequest;
using testutil::HttpServer;

// 256 × 1024 bytes, the body limit PostTo passes unless a test gives its own.
constexpr std::size_t kLimit = 262144;

struct Pki {
  CertKey ca = testutil::MakeCa("Test Root");
  CertKey leaf = testutil::MakeCert("center", &ca, false, "IP:127.0.0.1,DNS:localhost");
  std::shared_ptr<SSL_CTX> Tls(testutil::ServerTlsOptions opts = {}) const {
    return testutil::ServerTls(leaf, ca, opts);
  }
};

// A handler answering every request with the JSON body.
HttpServer::Handler Json(std::string body, int status = 200) {
  return [body = std::move(body), status](HttpServer::Conn& c) { c.Reply(status, body); };
}

// A handler that never answers: it keeps the connection until the client leaves.
void NeverAnswer(HttpServer::Conn& c) { c.WaitUntilClientLeaves(); }

// The client trusts only this CA, with no system roots.
TlsOptions RootsOf(const CertKey& ca) {
  TlsOptions tls;
  tls.roots = testutil::StoreOf({&ca});
  return tls;
}

// Sends fixed headers and a fixed JSON body, so the server-side checks can compare them exactly.
Result<PostResult> PostTo(const std::string& url, const TlsOptions& tls, Timeouts t = {}, const Context& ctx = {},
                          std::size_t limit = kLimit) {
  return Post(ctx, url, {{"Content-Type", "application/json"}, {"User-Agent", "ov-agent/test"}}, R"({"a":1})", tls, t,
              limit);
}

TEST(NetxPost, SendsTheRequestAndReturnsStatusBodyAndPin) {
  Pki pki;
  HttpServer server(Json(R"({"ok":true})", 201), pki.Tls());
  std::string url = server.Url("") + "/api/agent/verify-code?x=1";
  Result<PostResult> r = PostTo(url, RootsOf(pki.ca));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->response.status, 201);
  EXPECT_EQ(r->response.body, R"({"ok":true})");
  EXPECT_FALSE(r->response.bodyError);
  // The pin Post reports is the one computed from the server's leaf certificate, 64 characters
  // long.
  EXPECT_EQ(r->serverPin, pki.leaf.Pin());
  EXPECT_EQ(r->serverPin.size(), 64u);

  std::vector<HttpRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/agent/verify-code?x=1");
  // The Host header keeps the port even for an IP literal.
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "ov-agent/test");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // SNI is sent only for a DNS name, as the next test shows.
  EXPECT_EQ(seen[0].sni, "") << "no server name for an IP literal";
}

TEST(NetxPost, SendsTheServerNameForADnsHost) {
  Pki pki;
  HttpServer server(Json("{}"), pki.Tls());
  std::string url = "https://localhost:" + std::to_string(server.Port()) + "/x";
  Result<PostResult> r = PostTo(url, RootsOf(pki.ca));
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<HttpRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sni, "localhost");
  EXPECT_EQ(seen[0].headers["host"], "localhost:" + std::to_string(server.Port()));
}

// A body beyond the limit is cut silently: the call succeeds, bodyError stays false and exactly
// kLimit bytes are kept.
TEST(NetxPost, CutsALongBodyAtTheLimit) {
  Pki pki;
  std::string big(kLimit + 40000, 'x');
  HttpServer server(Json(big), pki.Tls());
  Result<PostResult> r = PostTo(server.Url("") + "/x", RootsOf(pki.ca));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->response.body.size(), kLimit);
  EXPECT_FALSE(r->response.bodyError);

  // With a limit of 10, only the first ten bytes of the same body come back.
  Result<PostResult> small = PostTo(server.Url("") + "/x", RootsOf(pki.ca), {}, {}, 10);
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->response.body, "xxxxxxxxxx");
}

TEST(NetxPost, RefusedConnection) {
  int port = testutil::ClosedPort();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/agent/verify-code";
  Result<PostResult> r = PostTo(url, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(r.error().Kind(), ErrKind::Refused);
  // The errno stays available as SysCode next to the derived kind.
  EXPECT_EQ(r.error().SysCode(), ECONNREFUSED);
}

TEST(NetxErrors, SocketErrorsTakeTheKindsOfBasesErrnoTable) {
  for (int err : {ECONNREFUSED, ETIMEDOUT, EACCES, EPERM, ENOENT, ECANCELED, ECONNRESET}) {
    const detail::error_code ec(err, boost::system::system_category());
    // Socket errors go through KindOfErrno, so each errno gets the same kind in KindOfSys and in
    // an IoError.
    EXPECT_EQ(detail::KindOfSys(ec), KindOfErrno(err)) << err;
    EXPECT_EQ(detail::IoError("write", "", ec).Kind(), KindOfErrno(err)) << err;
  }
  EXPECT_EQ(detail::KindOfSys(detail::error_code(EACCES, boost::system::system_category())), ErrKind::Permission);
  // End-of-file belongs to asio's own category, not the system one, so it maps to Other.
  EXPECT_EQ(detail::KindOfSys(boost::asio::error::eof), ErrKind::Other) << "not a system error";
}

TEST(NetxPost, RefusesOtherSchemes) {
  Result<PostResult> r = PostTo("http://127.0.0.1:1/x", {});
  ASSERT_FALSE(r);
  // Only https is accepted; the scheme is refused before any dial.
  EXPECT_EQ(r.error().Message(), "Post \"http://127.0.0.1:1/x\": unsupported protocol scheme \"http\"");
}

// Certificate and protocol failures of the handshake: the text the operator's hint is chosen by.
struct HandshakeCase {
  const char* name;
  const char* sans;  // of the server's certificate
  bool otherRoots;   // the client trusts another CA
  // Caps the server's TLS version; a TLS 1.2 server makes the client fail with a remote protocol
  // error of kind Other.
  int serverMaxVersion;
  const char* text;  // expected text after the Post prefix
  ErrKind kind;
};

class NetxHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(NetxHandshake, FailsWithGoText) {
  const HandshakeCase& c = GetParam();
  CertKey ca = testutil::MakeCa("Test Root");
  CertKey other = testutil::MakeCa("Other Root");
  CertKey leaf = testutil::MakeCert("center", &ca, false, c.sans);
  HttpServer server(Json("{}"), testutil::ServerTls(leaf, ca, {.maxVersion = c.serverMaxVersion}));
  std::string url = server.Url("") + "/x";
  Result<PostResult> r = PostTo(url, RootsOf(c.otherRoots ? other : ca));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Post \"" + url + "\": " + c.text);
  EXPECT_EQ(r.error().Kind(), c.kind);
  // A failed handshake sends no request, so the server records none.
  EXPECT_TRUE(server.Requests().empty()) << "nothing is sent to a server that failed the checks";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetxHandshake,
    ::testing::Values(
        HandshakeCase{"UnknownAuthority", "IP:127.0.0.1", true, TLS1_3_VERSION,
                      "tls: failed to verify certificate: x509: certificate signed by unknown authority",
                      ErrKind::Certificate},
        HandshakeCase{"NoIpSan", "DNS:center.example", false, TLS1_3_VERSION,
                      "tls: failed to verify certificate: x509: cannot validate certificate for 127.0.0.1 "
                      "because it doesn't contain any IP SANs",
                      ErrKind::Certificate},
        HandshakeCase{"OtherIp", "IP:10.1.2.3", false, TLS1_3_VERSION,
                      "tls: failed to verify certificate: x509: certificate is valid for 10.1.2.3, not 127.0.0.1",
                      ErrKind::Certificate},
        HandshakeCase{"Tls12Server", "IP:127.0.0.1", false, TLS1_2_VERSION,
                      "remote error: tls: protocol version not supported", ErrKind::Other}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetxPost, HostnameCheckCanBeTurnedOff) {
  CertKey ca = testutil::MakeCa("Test Root");
  CertKey leaf = testutil::MakeCert("center", &ca, false, "DNS:center.example");
  HttpServer server(Json("{}"), testutil::ServerTls(leaf, ca));
  TlsOptions tls = RootsOf(ca);
  // The certificate still chains to the trusted CA; only the name check is skipped, so an IP URL
  // matches a DNS-only certificate.
  tls.verifyHostname = false;
  Result<PostResult> r = PostTo(server.Url("") + "/x", tls);
  EXPECT_TRUE(r) << r.error().Message();
}

TEST(NetxPin, AcceptsTheServerByItsPinAloneAndRefusesAnother) {
  CertKey ca = testutil::MakeCa("Unknown Root");
  CertKey leaf = testutil::MakeCert("center", &ca, false, "DNS:center.example");
  HttpServer server(Json("{}"), testutil::ServerTls(leaf, ca));

  TlsOptions pinned;
  // The pin alone accepts the server even though its CA isn't trusted, and upper-case hex still
  // matches.
  pinned.expectedPin = gotext::ToUpperASCII(leaf.Pin());  // compared without regard to case
  Result<PostResult> ok = PostTo(server.Url("") + "/x", pinned);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->serverPin, leaf.Pin());

  TlsOptions wrong;
  wrong.expectedPin = std::string(64, 'a');
  // On a pin mismatch the error text is this caller-given text, and the kind is Certificate.
  wrong.pinMismatchText = "中心证书公钥与首次接入时不一致，已中止续期";
  Result<PostResult> bad = PostTo(server.Url("") + "/x", wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Post \"" + server.Url("") + "/x\": 中心证书公钥与首次接入时不一致，已中止续期");
  EXPECT_EQ(bad.error().Kind(), ErrKind::Certificate);
  // The single request recorded is the earlier successful one; the mismatched call adds none.
  EXPECT_EQ(server.Requests().size(), 1u) << "the request after a pin mismatch never reaches the server";
}

TEST(NetxPost, PresentsTheClientCertificate) {
  Pki pki;
  CertKey device = testutil::MakeCert("AGT-0001", &pki.ca, false, "");
  // The server demands a client certificate signed by pki.ca.
  HttpServer server(Json("{}"), pki.Tls({.clientCa = &pki.ca}));
  TlsOptions tls;
  tls.expectedPin = pki.leaf.Pin();
  // The chain sends the device certificate followed by its CA; the pin stands in for roots to
  // trust the server.
  tls.clientChain = {device.cert, pki.ca.cert};
  tls.clientKey = device.key;
  Result<PostResult> r = PostTo(server.Url("") + "/x", tls);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].clientCn, "AGT-0001");
}

// Each limit ends the call with its own text; the server never answers.
struct LimitCase {
  const char* name;
  bool speakTls;
  Timeouts timeouts;
  std::chrono::milliseconds contextTimeout;  // 0: none
  const char* text;
};

class NetxLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(NetxLimit, EndsTheCall) {
  const LimitCase& c = GetParam();
  Pki pki;
  // A Silent server accepts connections but never speaks TLS, so the handshake stalls. With TLS,
  // the handshake completes and the handler never answers.
  std::unique_ptr<HttpServer> server = c.speakTls ? std::make_unique<HttpServer>(NeverAnswer, pki.Tls())
                                                  : std::make_unique<HttpServer>(HttpServer::Silent{});
  Context ctx;
  if (c.contextTimeout.count() > 0) ctx = ctx.WithTimeout(c.contextTimeout);
  std::string url = "https://127.0.0.1:" + std::to_string(server->Port()) + "/x";
  // Every limit, whether a timer or the context's deadline, ends the call with kind Timeout.
  Result<PostResult> r = PostTo(url, RootsOf(pki.ca), c.timeouts, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Post \"" + url + "\": " + c.text);
  EXPECT_EQ(r.error().Kind(), ErrKind::Timeout);
}

Timeouts With(std::chrono::milliseconds handshake, std::chrono::milliseconds request) {
  Timeouts t;
  t.handshake = handshake;
  t.request = request;
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetxLimit,
    ::testing::Values(LimitCase{"Handshake", false, With(200ms, 25s), 0ms, "net/http: TLS handshake timeout"},
                      LimitCase{"Request", true, With(10s, 300ms), 0ms,
                                "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
                      LimitCase{"ContextDuringHandshake", false, With(10s, 25s), 200ms, "context deadline exceeded"},
                      LimitCase{"ContextAwaitingAnswer", true, With(10s, 25s), 300ms, "context deadline exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetxCancel, AStopRequestEndsTheWaitingCall) {
  Pki pki;
  std::promise<void> arrived;
  HttpServer server(
      [&](HttpServer::Conn& c) {
        arrived.set_value();
        NeverAnswer(c);
      },
      pki.Tls());
  std::stop_source stop;
  // The stop is requested only once the handler runs, so it reaches a call that is waiting for the
  // answer.
  std::jthread canceller([&] {
    arrived.get_future().wait();
    stop.request_stop();
  });
  std::string url = server.Url("") + "/x";
  Result<PostResult> r = PostTo(url, RootsOf(pki.ca), {}, Context(stop.get_token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Post \"" + url + "\": context canceled");
  EXPECT_EQ(r.error().Kind(), ErrKind::Cancelled);
  // The cancellation error is still recognised as Context::ErrCanceled through the Post wrapping.
  EXPECT_TRUE(r.error().Is(Context::ErrCanceled()));
}

TEST(NetxCancel, ACancelledContextMakesNoConnection) {
  Pki pki;
  HttpServer server(Json("{}"), pki.Tls());
  std::stop_source stop;
  stop.request_stop();
  Result<PostResult> r = PostTo(server.Url("") + "/x", RootsOf(pki.ca), {}, Context(stop.get_token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrKind::Cancelled);
  // A context already stopped makes the call fail before it dials, so the server accepts nothing.
  EXPECT_EQ(server.Accepted(), 0);
}

// A stop request that comes as a dial finishes, after its last step and before its Steps are gone,
// leaves its handler in the io_context, which lives on (the WebSocket connection's network thread
// runs what its dial left). Run then, the handler must touch neither the Steps nor what their abort
// closes.
TEST(NetxSteps, AStopAfterTheLastStepNeverReachesTheStepsOnceGone) {
  boost::asio::io_context ioc;
  std::stop_source stop;
  const Context ctx(stop.get_token());
  int aborts = 0;
  auto steps = std::make_unique<detail::Steps>(ioc, ctx, [&aborts] { ++aborts; });
  // The step completes through a posted handler, so Run returns success with nothing left pending.
  const boost::system::error_code ec = steps->Run(steps->For(std::chrono::steady_clock::now() + 10s),
                                                  [&](auto done) { boost::asio::post(ioc, [done] { done({}); }); });
  EXPECT_FALSE(ec);
  // The stop comes after Run has returned and just before the Steps are destroyed, which leaves
  // its handler queued.
  stop.request_stop();
  steps.reset();
  ioc.restart();
  // Exactly one handler, the stop's, runs after the Steps are gone, and it must not call the abort
  // callback.
  EXPECT_EQ(ioc.run(), 1u) << "the stop's handler ran";
  EXPECT_EQ(aborts, 0);
}

// A stop request during a step still aborts it at once.
TEST(NetxSteps, AStopDuringAStepAbortsIt) {
  boost::asio::io_context ioc;
  std::stop_source stop;
  const Context ctx(stop.get_token());
  boost::asio::steady_timer never(ioc);
  int aborts = 0;
  detail::Steps steps(ioc, ctx, [&] {
    ++aborts;
    never.cancel();
  });
  // The step waits an hour on the timer and posts a stop request; the abort callback cancels the
  // timer, so done gets operation_aborted.
  const boost::system::error_code ec = steps.Run(steps.For(std::chrono::steady_clock::now() + 1h), [&](auto done) {
    never.expires_after(1h);
    never.async_wait(done);
    boost::asio::post(ioc, [&stop] { stop.request_stop(); });
  });
  EXPECT_EQ(ec, boost::asio::error::operation_aborted);
  EXPECT_EQ(aborts, 1);
  EXPECT_TRUE(steps.Cancelled());
  ASSERT_TRUE(steps.Interruption("step timed out"));
  // The interruption is reported as Cancelled even though a timeout text is offered, because the
  // stop token caused it.
  EXPECT_EQ(steps.Interruption("step timed out")->Kind(), ErrKind::Cancelled);
}

}  // namespace
}  // namespace ov::netx
