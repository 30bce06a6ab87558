/*
 * Runs the real Curl transport against local HttpServer instances that send scripted raw HTTP, and
 * checks what Get hands to its head and chunk callbacks and what error it returns. Fetch records
 * each call in a Received, merging back-to-back chunks into one "chunk" event, so the order can be
 * checked without depending on how the bytes were split. The tests cover response framing,
 * redirects, truncated bodies, callback errors, cancellation, deadlines, stall detection driven by
 * FakeClock, error texts that keep only scheme and host, extra CA trust, proxy variables,
 * close-on-exec sockets and concurrent Gets. ScopedEnv restores each environment change when its
 * scope ends.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "download/transport.h"
#include "testutil/httpserver.h"
#include "testutil/testutil.h"
#include "testutil/tls.h"  // the test CA and certificates

namespace ov::download {
namespace {

using namespace std::chrono_literals;
using testutil::HttpServer;
using testutil::ScopedEnv;

// What a Get delivered, in order: "head <status> <length>" and the chunks.
struct Received {
  // "head <status> <length>" followed by at most one "chunk" marker for the whole body.
  std::vector<std::string> events;
  // Concatenation of every chunk, in the order received.
  std::string body;
  // Size of the biggest single chunk, compared against GetOptions::chunkSize.
  std::size_t largestChunk = 0;
};

// Each call builds a new Curl. The chunk callback adds "chunk" only when the last event is not
// already "chunk", so a body split into 300 pieces still gives the events {"head …", "chunk"}.
Result<Head> Fetch(const std::string& url, Received& got, GetOptions opts = {}, const Context& ctx = {}) {
  return Curl().Get(
      ctx, url, opts,
      [&](const Head& h) -> Result<void> {
        got.events.push_back("head " + std::to_string(h.status) + " " + std::to_string(h.contentLength));
        return {};
      },
      [&](std::string_view chunk) -> Result<void> {
        if (got.events.empty() || got.events.back() != "chunk") got.events.push_back("chunk");
        got.body += chunk;
        got.largestChunk = std::max(got.largestChunk, chunk.size());
        return {};
      });
}

// A server answering every request with the same raw bytes.
HttpServer::Handler Reply(std::string raw) {
  // The raw text is captured by value, so the handler stays valid after Reply returns. It is
  // written whatever the request was.
  return [raw](HttpServer::Conn& c) { c.Write(raw); };
}

// Builds text of exactly n bytes from "0,1,2,…" cut at n; for example, Pattern(5) is "0,1,2".
// Since no stretch repeats, a chunk delivered twice or out of order changes the result.
std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

// A 300000-byte body must arrive whole, after the head, and in pieces no larger than the requested
// chunkSize, for both sizes tried.
TEST(CurlGet, BodyArrivesInBoundedChunksAfterTheHead) {
  const std::string body = Pattern(300000);
  HttpServer server(Reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body));
  // Below libcurl's smallest buffer, so the split is ours.
  for (std::size_t chunkSize : {std::size_t{1000}, std::size_t{16384}}) {
    Received got;
    Result<Head> head = Fetch(server.Url("/pkg.zip"), got, {.chunkSize = chunkSize});
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->contentLength, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(got.events, (std::vector<std::string>{"head 200 300000", "chunk"}));
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two 300000-byte strings.
    EXPECT_TRUE(got.body == body);
    EXPECT_LE(got.largestChunk, chunkSize);
  }
  // The server records each request, so the test can check that the method and path sent were
  // those of the URL.
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].target, "/pkg.zip");
}

// Chunked and close-delimited bodies have no known length and report -1. A 204 without a length
// reports 0. A 404 is a normal head, not an error. An interim 100 is skipped, so only the final
// 200 is seen. An empty body produces no chunk event.
TEST(CurlGet, HeadShapes) {
  struct Case {
    std::string name, raw;
    long status;
    std::int64_t length;
    std::string body;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
       -1, "hello world"},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", 200, -1, "until the end"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", 404, 7, "missing"},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, 0, ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, 0, ""},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, 2, "ok"},
  };
  for (const Case& c : cases) {
    HttpServer server(Reply(c.raw));
    Received got;
    Result<Head> head = Fetch(server.Url("/x"), got);
    ASSERT_TRUE(head) << c.name << ": " << head.error().Message();
    EXPECT_EQ(head->status, c.status) << c.name;
    EXPECT_EQ(head->contentLength, c.length) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    ASSERT_FALSE(got.events.empty()) << c.name;
    EXPECT_EQ(got.events[0], "head " + std::to_string(c.status) + " " + std::to_string(c.length)) << c.name;
    EXPECT_EQ(got.events.size(), c.body.empty() ? 1u : 2u) << c.name;
  }
}

// A 302 with a relative Location is resolved against the origin and keeps its query, and a 301
// then leads to a second server. The bodies of redirect responses never reach the callbacks.
TEST(CurlGet, RedirectsAreFollowedAndOnlyTheFinalResponseIsDelivered) {
  HttpServer target(Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfinal"));
  HttpServer origin([&](HttpServer::Conn& c) {
    const std::string& path = c.Request().target;
    if (path == "/start") {
      c.Write("HTTP/1.1 302 Found\r\nLocation: /next?x=1\r\nContent-Length: 8\r\nConnection: close\r\n\r\nredirect");
    } else if (path == "/next?x=1") {
      c.Write("HTTP/1.1 301 Moved\r\nLocation: " + target.Url("/file") + "\r\nConnection: close\r\n\r\n");
    } else {  // /loop/<n>: one more hop every time
      // substr(6) skips "/loop/", leaving the hop number.
      const int n = std::stoi(path.substr(6));
      c.Write("HTTP/1.1 307 Again\r\nLocation: /loop/" + std::to_string(n + 1) +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  });
  Received got;
  Result<Head> head = Fetch(origin.Url("/start"), got);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(got.events, (std::vector<std::string>{"head 200 5", "chunk"}));
  EXPECT_EQ(got.body, "final");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].target, "/file");

  Received loop;
  head = Fetch(origin.Url("/loop/0"), loop);
  ASSERT_FALSE(head);
  // Get fails after 10 redirects, so eleven requests are made, from /loop/0 to /loop/10, as the
  // last target below confirms. The message names only the origin's scheme, host and port.
  EXPECT_EQ(head.error().Message(), "Get \"" + origin.Url("") + "\": stopped after 10 redirects");
  // No head or chunk callback runs for a redirect chain that never ends.
  EXPECT_TRUE(loop.events.empty());
  EXPECT_EQ(origin.Requests().back().target, "/loop/10");
}

// One body is shorter than its Content-Length. The other announces a chunk of 64 (hex, so 100
// bytes) and stops early. Both fail as "unexpected EOF" with kind Closed, after the bytes that did
// arrive have been delivered.
TEST(CurlGet, ABodyCutShortIsAnError) {
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nonly part of it",
  };
  for (const std::string& raw : cases) {
    HttpServer server(Reply(raw));
    Received got;
    Result<Head> head = Fetch(server.Url("/x"), got);
    ASSERT_FALSE(head) << raw;
    EXPECT_TRUE(head.error().Message().starts_with("Get \"" + server.Url("") + "\": unexpected EOF"))
        << head.error().Message();
    EXPECT_EQ(head.error().Kind(), ErrKind::Closed);
    EXPECT_EQ(got.body, "only part of it");
  }
}

TEST(CurlGet, ACallbackErrorAbortsAndIsReturnedUnchanged) {
  const std::string body = Pattern(200000);
  HttpServer server(Reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // A sentinel, so Is(stop) can recognise the very error the callback returned.
  const Error stop = Error::Sentinel("磁盘已满", ErrKind::Other);
  // A callback's error comes back as is, without the "Get …" prefix. A failure in the head
  // callback means no chunk callback runs, and a failure in the chunk callback stops after exactly
  // one call.
  for (bool inHead : {true, false}) {
    int chunks = 0;
    Result<Head> head = Curl().Get(
        Context{}, server.Url("/x"), {.chunkSize = 1024},
        [&](const Head&) -> Result<void> {
          if (inHead) return Fail(stop);
          return {};
        },
        [&](std::string_view) -> Result<void> {
          ++chunks;
          return Fail(stop);
        });
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().Message(), "磁盘已满");
    EXPECT_TRUE(head.error().Is(stop));
    EXPECT_EQ(chunks, inHead ? 0 : 1);
  }
}

// Sends the head and a first part of the body, then nothing until the client leaves.
HttpServer::Handler Stall() {
  // Promises 1000 bytes, sends the five bytes of "first", then keeps the connection open until the
  // client closes it. Only cancellation, a timeout or the stall check can end such a transfer.
  return [](HttpServer::Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
    c.WaitUntilClientLeaves();
  };
}

// Cancellation is requested only after the first chunk arrives, so it hits a transfer that is
// already under way. A null head callback is accepted.
TEST(CurlGet, ACancelledContextAbortsTheTransfer) {
  HttpServer server(Stall());
  std::stop_source stop;
  std::promise<void> firstChunk;
  // The future is moved into the thread, which jthread joins when the test leaves its scope.
  std::jthread canceller([&, seen = firstChunk.get_future()]() mutable {
    seen.wait();
    stop.request_stop();
  });
  bool signalled = false;
  Result<Head> head =
      Curl().Get(Context(stop.get_token()), server.Url("/x"), {}, nullptr, [&](std::string_view) -> Result<void> {
        // exchange makes sure set_value runs only once, since a second call on the same promise
        // throws.
        if (!std::exchange(signalled, true)) firstChunk.set_value();
        return {};
      });
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().Is(Context::ErrCanceled())) << head.error().Message();
  EXPECT_EQ(head.error().Message(), "Get \"" + server.Url("") + "\": context canceled");
}

// A context deadline fails with ErrDeadlineExceeded, and the option timeout fails with the text
// "timeout". Both have kind Timeout.
TEST(CurlGet, DeadlinesAbortAStalledTransfer) {
  // The deadlines leave the first part of the body ample time to arrive, even on a loaded machine under
  // the sanitizers, so that each one ends a transfer that has begun and then stalled.
  HttpServer server(Stall());
  Received got;
  Result<Head> head = Fetch(server.Url("/x"), got, {}, Context{}.WithTimeout(1s));
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().Is(Context::ErrDeadlineExceeded())) << head.error().Message();
  EXPECT_EQ(head.error().Kind(), ErrKind::Timeout);

  head = Fetch(server.Url("/x"), got, {.timeout = 1s});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Message(), "Get \"" + server.Url("") + "\": timeout");
  EXPECT_EQ(head.error().Kind(), ErrKind::Timeout);
  // got is reused without clearing, so "firstfirst" shows that both transfers received the first
  // part before their deadline hit.
  EXPECT_EQ(got.body, "firstfirst");
}

// Moving the fake clock by a full minute in the chunk callback reaches the 60 s limit with no real
// wait. The message has a fixed text with no URL, so the query never appears in it.
TEST(CurlGet, NoByteWithinTheStallLimitEndsTheTransfer) {
  // The server sends the head and a first part, then nothing; the clock moves a minute on once that
  // part has arrived.
  HttpServer server(Stall());
  FakeClock clock;
  Received got;
  Result<Head> head = Curl().Get(
      Context{}, server.Url("/x?sig=secret"), {.stallLimit = 60s, .clock = &clock},
      [&](const Head& h) -> Result<void> {
        got.events.push_back("head " + std::to_string(h.status));
        return {};
      },
      [&](std::string_view chunk) -> Result<void> {
        got.body += chunk;
        clock.Advance(60s);
        return {};
      });
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Message(), "下载停滞：60 秒没有收到数据");
  EXPECT_TRUE(head.error().Is(ErrStalled()));
  EXPECT_EQ(head.error().Kind(), ErrKind::Timeout);
  EXPECT_EQ(got.body, "first");
}

// The limit is measured from the last byte, not from the start of the transfer.
TEST(CurlGet, ASlowBodyThatKeepsComingIsNoStall) {
  // Each byte is sent only once the client has seen the one before, and the clock moves 59 s per byte:
  // three minutes in all, but never a minute without a byte.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t seen = 0;
  HttpServer server([&](HttpServer::Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
    for (std::size_t i = 0; i < 3; ++i) {
      std::unique_lock lock(mu);
      // Byte i is sent only once the client has counted i bytes, so byte 0 goes at once. If 10 s
      // pass without progress, the handler returns and the body comes up short.
      if (!cv.wait_for(lock, 10s, [&] { return seen >= i; })) return;
      lock.unlock();
      c.Write(std::string(1, static_cast<char>('a' + i)));
    }
  });
  FakeClock clock;
  std::string body;
  Result<Head> head = Curl().Get(Context{}, server.Url("/x"), {.stallLimit = 60s, .clock = &clock}, nullptr,
                                 [&](std::string_view chunk) -> Result<void> {
                                   body += chunk;
                                   clock.Advance(59s);
                                   // seen is shared with the server thread, so it is updated under
                                   // mu before waking it.
                                   const std::lock_guard lock(mu);
                                   seen += chunk.size();
                                   cv.notify_all();
                                   return {};
                                 });
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(body, "abc");
}

// The head never comes. The clock moves 61 s only once the request has reached the server, which
// shows that the wait for the head also counts toward the stall limit. Both callbacks are null.
TEST(CurlGet, AServerThatNeverAnswersStallsToo) {
  std::promise<void> arrived;
  HttpServer server([&](HttpServer::Conn& c) {
    arrived.set_value();
    c.WaitUntilClientLeaves();
  });
  FakeClock clock;
  std::jthread mover([&, ready = arrived.get_future()]() mutable {
    if (ready.wait_for(10s) == std::future_status::ready) clock.Advance(61s);
  });
  Result<Head> head = Curl().Get(Context{}, server.Url("/x"), {.stallLimit = 60s, .clock = &clock}, nullptr, nullptr);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().Is(ErrStalled())) << head.error().Message();
}

// A refused connection to a URL with spaces, a path, a query and a fragment is reported with only
// scheme, host and port, with kind Refused and no events. An ftp URL is refused, and the message
// names its scheme.
TEST(CurlGet, ErrorTextsNameOnlyTheSource) {
  const int port = testutil::ClosedPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Received got;
  Result<Head> head = Fetch(" " + base + "/private/pkg.zip?sig=topsecret#frag ", got);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Message(), "Get \"" + base + "\": connect: connection refused");
  EXPECT_EQ(head.error().Kind(), ErrKind::Refused);
  EXPECT_TRUE(got.events.empty());

  head = Fetch("ftp://127.0.0.1/x?sig=topsecret", got);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Message(), "Get \"ftp://127.0.0.1\": unsupported protocol scheme \"ftp\"");
}

// Base trims spaces, lowercases the scheme, keeps the host's case, drops user info, and keeps the
// port and IPv6 brackets. It returns "" when there is no scheme or no host.
TEST(CurlGet, BaseIsSchemeAndHost) {
  const std::pair<std::string, std::string> cases[] = {
      {" https://a.b:8443/x?y ", "https://a.b:8443"},
      {"HTTP://user:pw@Host.example/p", "http://Host.example"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"a.b/x", ""},
      {"http:///x", ""},
      {"", ""},
      {"/only/a/path", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(Base(url), want) << url;
}

struct TlsPki {
  testutil::CertKey ca = testutil::MakeCa("Download Test Root");
  testutil::CertKey leaf = testutil::MakeCert("downloads", &ca, false, "IP:127.0.0.1,DNS:localhost");
  // Builds a server SSL_CTX with the leaf's certificate and key. The shared_ptr frees it with
  // SSL_CTX_free once the server lets go of it.
  std::shared_ptr<SSL_CTX> Context() const {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), leaf.key.Get());
    return ctx;
  }
};

// The extra CA can come from the option or from the kExtraCAEnv variable. In the fourth case the
// option's wrong CA fails even though the variable names the right one, so the option overrides
// the variable. Without either, the test CA is not trusted. A missing file fails with its open
// error. No message includes the "sig" query.
TEST(CurlGet, HttpsTrustsTheExtraCaFile) {
  TlsPki pki;
  testutil::TempDir tmp;
  const std::string caFile = tmp.Join("ca.pem");
  testutil::WriteAll(caFile, pki.ca.Pem());
  testutil::WriteAll(tmp.Join("other.pem"), testutil::MakeCa("Other Root").Pem());
  HttpServer server(Reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure"), pki.Context());
  struct Case {
    std::string option;
    std::optional<std::string> env;
    std::string error;  // "" for success
  } cases[] = {
      {caFile, std::nullopt, ""},
      {"", caFile, ""},
      {"", std::nullopt, "certificate verify failed"},
      {tmp.Join("other.pem"), caFile, "certificate verify failed"},
      {tmp.Join("missing.pem"), std::nullopt, "extra CA file: open " + tmp.Join("missing.pem")},
  };
  for (const Case& c : cases) {
    // A nullopt value unsets the variable for this case only.
    ScopedEnv env(std::string(kExtraCAEnv), c.env);
    Received got;
    Result<Head> head = Fetch(server.Url("/x?sig=1"), got, {.extraCAFile = c.option});
    if (c.error.empty()) {
      ASSERT_TRUE(head) << c.option << ": " << head.error().Message();
      EXPECT_EQ(got.body, "secure");
      continue;
    }
    ASSERT_FALSE(head) << c.option;
    EXPECT_TRUE(head.error().Message().starts_with("Get \"" + server.Url("") + "\": " + c.error))
        << head.error().Message();
    EXPECT_EQ(head.error().Message().find("sig"), std::string::npos);
    if (c.error.starts_with("certificate")) {
      EXPECT_EQ(head.error().Kind(), ErrKind::Certificate);
    }
  }
}

// Either spelling of HTTP_PROXY, set alone, sends plain http through the proxy with the full URL
// as target. Loopback hosts, by address or by name, still go direct. Two proxied requests in all
// means one per spelling.
TEST(CurlGet, TheProxyComesFromTheEnvironmentButNeverForLoopback) {
  HttpServer proxy([](HttpServer::Conn& c) {
    if (c.Request().method == "CONNECT") {
      c.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    } else {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    }
  });
  HttpServer direct(Reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndirect"));
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // NO_PROXY is unset in both spellings, so going direct to loopback cannot come from the
  // environment.
  ScopedEnv noUpper("NO_PROXY", std::nullopt), noLower("no_proxy", std::nullopt);
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    // Both spellings are cleared, then only the one under test is set.
    ScopedEnv a("HTTP_PROXY", std::nullopt), b("http_proxy", std::nullopt), c(name, proxyUrl);
    Received got;
    Result<Head> head = Fetch("http://downloads.example.invalid/pkg.zip?sig=1", got);
    ASSERT_TRUE(head) << name << ": " << head.error().Message();
    EXPECT_EQ(got.body, "proxied");
    EXPECT_EQ(proxy.Requests().back().target, "http://downloads.example.invalid/pkg.zip?sig=1");
    for (const char* host : {"127.0.0.1", "localhost"}) {
      Received local;
      head = Fetch(direct.Url("/x", host), local);
      ASSERT_TRUE(head) << host << ": " << head.error().Message();
      EXPECT_EQ(local.body, "direct") << host;
    }
  }
  EXPECT_EQ(proxy.Requests().size(), 2u);

  // https goes through HTTPS_PROXY with CONNECT; the proxy's refusal names only the source.
  ScopedEnv a("HTTPS_PROXY", proxyUrl), b("HTTP_PROXY", std::nullopt), c("http_proxy", std::nullopt);
  Received got;
  Result<Head> head = Fetch("https://downloads.example.invalid/pkg.zip?sig=1", got);
  ASSERT_FALSE(head);
  EXPECT_EQ(proxy.Requests().back().method, "CONNECT");
  EXPECT_EQ(proxy.Requests().back().target, "downloads.example.invalid:443");
  EXPECT_TRUE(head.error().Message().starts_with("Get \"https://downloads.example.invalid\": "))
      << head.error().Message();
  EXPECT_EQ(head.error().Message().find("sig"), std::string::npos) << head.error().Message();
}

// Sockets above 2 that a child process would inherit.
std::vector<int> InheritableSockets() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // readlink does not add a terminator, so the buffer starts zeroed and at most 63 bytes are
    // read, which keeps the text terminated.
    char link[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (fd > 2 && fd != ::dirfd(dir) && ::readlink(path.c_str(), link, sizeof link - 1) > 0 &&
        std::string_view(link).starts_with("socket:") && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      out.push_back(fd);
    }
  }
  ::closedir(dir);
  return out;
}

TEST(CurlGet, ConnectionSocketsAreCloseOnExec) {
  HttpServer server(Stall());
  // Starts with one entry, so if the chunk callback never runs, the emptiness check fails.
  std::vector<int> leaked{-1};
  Result<Head> head =
      Curl().Get(Context{}, server.Url("/x"), {.timeout = 2s}, nullptr, [&](std::string_view) -> Result<void> {
        // The snapshot is taken while the connection is still open. The callback then fails to end
        // the transfer, and the 2 s timeout bounds the test.
        leaked = InheritableSockets();
        return Fail("seen");
      });
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Message(), "seen");
  EXPECT_TRUE(leaked.empty()) << "socket " << leaked.front() << " lacks close-on-exec";
}

// Four threads, each with its own Curl and a body of a different length chosen by index. Each
// thread appends only to its own got[i], so the strings need no lock. The threads are joined when
// the inner block ends, before the check.
TEST(CurlGet, ConcurrentGetsAreIndependent) {
  std::string bodies[4];
  for (std::size_t i = 0; i < 4; ++i) bodies[i] = Pattern(50000 + i * 1000);
  HttpServer server([&](HttpServer::Conn& c) {
    // The target "/<i>" chooses the body with index i.
    const std::string& body = bodies[std::stoul(c.Request().target.substr(1))];
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            body);
  });
  std::string got[4];
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        Result<Head> head = Curl().Get(Context{}, server.Url("/" + std::to_string(i)), {.chunkSize = 4096}, nullptr,
                                       [&, i](std::string_view chunk) -> Result<void> {
                                         got[i] += chunk;
                                         return {};
                                       });
        EXPECT_TRUE(head) << head.error().Message();
      });
    }
  }
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(got[i] == bodies[i]) << i;
}

}  // namespace
}  // namespace ov::download
