#include "httpd/httpd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/threadname.h"
#include "httpd/alloc_fault.h"
#include "httpd/client.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::httpd {
namespace {

using httpdtest::Get;
using httpdtest::RawClient;
using namespace std::chrono_literals;

std::unique_ptr<Server> Start(Handler h, Options o = {}) {
  o.listen = "127.0.0.1:0";
  o.threads = 2;
  Result<std::unique_ptr<Server>> s = Listen(o, std::move(h));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

// A file in /tmp that holds content; its path, "" when it could not be written.
// n bytes of the alphabet over and over: a body whose every range is told apart from its neighbours.
std::string Alphabet(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

std::string TempFile(const std::string& content) {
  char path[] = "/tmp/httpd_test_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return whole ? path : "";
}

// Exchanges a handler kept, handed over to the test's thread.
class Parked {
 public:
  void Put(const ExchangePtr& ex) {
    const std::lock_guard lock(mu_);
    list_.push_back(ex);
    cv_.notify_all();
  }
  ExchangePtr Take() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return !list_.empty(); })) return nullptr;
    ExchangePtr ex = list_.front();
    list_.erase(list_.begin());
    return ex;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ExchangePtr> list_;
};

TEST(Mux, RoutesByExactPathAndLongestPrefix) {
  Mux mux;
  const auto says = [](std::string what) {
    return [what](const ExchangePtr& ex) { ex->Reply({200, {}, what + " " + ex->request().path}); };
  };
  mux.Handle("/api/cfg", says("cfg"));
  mux.Handle("/api/file/", says("file"));
  mux.Handle("/api/file/x/", says("deeper"));
  auto server = Start([&mux](const ExchangePtr& ex) { mux(ex); });
  ASSERT_TRUE(server);

  struct Case {
    std::string target;
    int status;
    std::string body, location;
  } cases[] = {
      {"/api/cfg?mac=1", 200, "cfg /api/cfg", ""},
      {"/api/file/abc", 200, "file /api/file/abc", ""},
      {"/api/file/x/y", 200, "deeper /api/file/x/y", ""},
      {"/api/file/%41b", 200, "file /api/file/Ab", ""},
      {"/api/cfg/", 404, "404 page not found\n", ""},
      {"/nothing", 404, "404 page not found\n", ""},
      {"/api/file", 301, "<a href=\"/api/file/\">Moved Permanently</a>.\n\n", "/api/file/"},
      {"/api/file/../cfg?a=1", 301, "<a href=\"/api/cfg?a=1\">Moved Permanently</a>.\n\n", "/api/cfg?a=1"},
      {"/api/file/%2e%2e/%2e%2e/etc", 301, "<a href=\"/etc\">Moved Permanently</a>.\n\n", "/etc"},
      {"//api/cfg", 301, "<a href=\"/api/cfg\">Moved Permanently</a>.\n\n", "/api/cfg"},
      {"/api/%zz", 400, "400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(Get(c.target)));
    auto a = client.Read();
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, c.status) << c.target;
    EXPECT_EQ(a->body, c.body) << c.target;
    if (!c.location.empty()) {
      EXPECT_EQ(a->headers["location"], c.location) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(a->headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(a->headers["x-content-type-options"], "nosniff");
    }
  }
}

TEST(Request, QueryAndCleanPath) {
  Request r;
  r.rawQuery = "mac=aa%3Abb&x=1&mac=second&sp=a+b&bad=%zz&semi=1;2&empty=&k%3D=v";
  EXPECT_EQ(r.Query("mac"), "aa:bb");
  EXPECT_EQ(r.Query("sp"), "a b");
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_EQ(r.Query("semi"), "");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("k="), "v");
  EXPECT_EQ(r.Query("none"), "");
  r.headers = {{"X-LY-Token", "t1"}, {"x-ly-token", "t2"}};
  EXPECT_EQ(r.HeaderValue("x-ly-TOKEN"), "t1");

  const std::pair<std::string, std::string> paths[] = {
      {"", "/"},       {"/", "/"},  {"/a/b/", "/a/b/"}, {"/a//b", "/a/b"},   {"/a/./b/../c", "/a/c"},
      {"/../..", "/"}, {"a", "/a"}, {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(Server, AnswersLaterFromAnotherThreadAndKeepsTheConnection) {
  Parked parked;
  auto server = Start([&](const ExchangePtr& ex) { parked.Put(ex); });
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send(Get("/wait?n=" + std::to_string(i))));
    ExchangePtr ex = parked.Take();
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->request().Query("n"), std::to_string(i));
    EXPECT_EQ(ex->request().remote.rfind("127.0.0.1:", 0), 0u);
    std::thread([ex, i] {
      ex->Reply({200, {{"Content-Type", "application/json"}}, "{\"n\":" + std::to_string(i) + "}\n"});
      ex->Reply({500, {}, "second answer is ignored"});
    }).join();
    auto a = client.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{\"n\":" + std::to_string(i) + "}\n");
    EXPECT_EQ(a->headers.count("connection"), 0u);
    EXPECT_TRUE(ex->Ended());
  }
}

// The pool's threads carry the name the owner gave, and the accepting thread that name with ".accept",
// so the gateway's and the loopback channel's threads are told apart in top -H and gdb.
TEST(Server, ThePoolAndTheAcceptingThreadCarryTheGivenName) {
  struct Case {
    std::string given, pool, accepting;
  } cases[] = {
      {"t.pool", "t.pool", "t.pool.accept"},
      {"test.pool.name.cut", "test.pool.name.", "test.pool.name."},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::string accepting;
    Options o;
    o.threadName = c.given;
    o.acceptFaultForTesting = [&] {  // asked on the accepting thread
      const std::lock_guard lock(mu);
      accepting = CurrentThreadName();
      return 0;
    };
    auto server = Start([](const ExchangePtr& ex) { ex->Reply({200, {}, CurrentThreadName()}); }, o);
    ASSERT_TRUE(server);
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(Get("/name")));
    auto a = client.Read();
    ASSERT_TRUE(a) << c.given;
    EXPECT_EQ(a->body, c.pool);
    const std::lock_guard lock(mu);
    EXPECT_EQ(accepting, c.accepting);
  }
}

TEST(Server, NoticesAClientThatGoesAwayWhileItsExchangeWaits) {
  Parked parked;
  std::promise<void> gone;
  auto server = Start([&](const ExchangePtr& ex) {
    ex->OnGone([&gone] { gone.set_value(); });
    parked.Put(ex);
  });
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  ASSERT_TRUE(client.Send(Get("/poll")));
  ExchangePtr ex = parked.Take();
  ASSERT_TRUE(ex);
  client.Reset();
  ASSERT_EQ(gone.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ex->Ended());
  ex->Reply({200, {}, "too late"});  // does nothing
  // A gone callback set afterwards runs at once.
  std::promise<void> late;
  ex->OnGone([&late] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(30s), std::future_status::ready);
}

// A client that shut its sending side down (here with the request, so the server mostly reads the end
// while the exchange waits) is not gone: it gets its answer, and then the connection ends.
TEST(Server, AnswersAClientThatHalfClosedAndThenCloses) {
  Parked parked;
  std::atomic<bool> gone{false};
  auto server = Start([&](const ExchangePtr& ex) {
    ex->OnGone([&gone] { gone = true; });
    parked.Put(ex);
  });
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  ASSERT_TRUE(client.Send(Get("/poll")));
  client.HalfClose();
  ExchangePtr ex = parked.Take();
  ASSERT_TRUE(ex);
  ex->Reply({200, {}, "still here"});
  auto a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "still here");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_FALSE(gone.load());
}

// An exchange that asked is told once when its client's sending side ends, whether the client still
// reads (a half-close) or not (an orderly close, a reset); a reset also tells it gone. An exchange
// answered before is told nothing, and one asking after the end is told at once.
TEST(Server, AParkedExchangeIsToldWhenItsClientsSendingSideEnds) {
  Parked parked;
  auto server = Start([&](const ExchangePtr& ex) { parked.Put(ex); });
  ASSERT_TRUE(server);
  enum class End { kHalfClose, kClose, kReset };
  struct Case {
    const char* name;
    End end;
    bool gone;
  } cases[] = {{"half-close", End::kHalfClose, false}, {"close", End::kClose, false}, {"reset", End::kReset, true}};
  for (const Case& c : cases) {
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(Get("/poll")));
    const ExchangePtr ex = parked.Take();
    ASSERT_TRUE(ex) << c.name;
    std::atomic<int> ended{0}, gone{0};
    ex->OnSendingEnd([&ended] { ++ended; });
    ex->OnGone([&gone] { ++gone; });
    if (c.end == End::kHalfClose) client.HalfClose();
    if (c.end == End::kClose) client.Close();
    if (c.end == End::kReset) client.Reset();
    ASSERT_TRUE(testutil::WaitUntil([&] { return ended.load() == 1; })) << c.name;
    std::promise<void> late;
    ex->OnSendingEnd([&late] { late.set_value(); });
    EXPECT_EQ(late.get_future().wait_for(30s), std::future_status::ready) << c.name;
    ex->Drop();
    EXPECT_EQ(ended.load(), 1) << c.name;
    EXPECT_EQ(gone.load(), c.gone ? 1 : 0) << c.name;
  }
  RawClient answered(server->Port());
  ASSERT_TRUE(answered.Send(Get("/poll")));
  const ExchangePtr ex = parked.Take();
  ASSERT_TRUE(ex);
  std::atomic<int> ended{0};
  ex->OnSendingEnd([&ended] { ++ended; });
  ex->Reply({204, {}, ""});
  ASSERT_TRUE(answered.Read());
  answered.Close();
  server->Close();
  EXPECT_EQ(ended.load(), 0);
}

// done(true) once the system took the whole answer, from a client that reads (and that resets right
// after it read the answer: what was told stands). done(false) when it was not written: the client's
// sending side had ended before it (a half-close, an orderly close, one that came behind pipelined bytes
// the watch left unread), when the answer was not given (the client had gone, another answer came
// first, the server closed first) and when the system did not take the bytes (the client stopped
// reading, then reset, while a long answer was still being written). A client whose sending side had
// ended gets the answer given instead, or the connection's end.
TEST(Server, AnAnswerTellsWhetherTheSystemTookItsBytes) {
  Parked parked;
  auto server = Start([&](const ExchangePtr& ex) { parked.Put(ex); });
  ASSERT_TRUE(server);
  const auto written = [](const ExchangePtr& ex, Response r, std::optional<Response> instead = std::nullopt) {
    auto told = std::make_shared<std::promise<bool>>();
    ex->ReplyWritten(std::move(r), std::move(instead), [told](bool taken) { told->set_value(taken); });
    return told->get_future();
  };
  const auto told = [](std::future<bool>& f) {
    return f.wait_for(30s) == std::future_status::ready ? std::optional<bool>(f.get()) : std::nullopt;
  };
  enum class Before { Nothing, HalfClose, Close, CloseBehindBytes, Gone, Answered };
  struct Case {
    const char* name;
    Before before;
    bool instead;  // an answer is given to write in its place
    bool written;
  } cases[] = {
      {"reading", Before::Nothing, true, true},
      {"half-closed", Before::HalfClose, true, false},
      {"half-closed, nothing instead", Before::HalfClose, false, false},
      {"closed in order", Before::Close, true, false},
      {"closed behind pipelined bytes", Before::CloseBehindBytes, false, false},
      {"reset and seen gone", Before::Gone, true, false},
      {"answered already", Before::Answered, true, false},
  };
  for (const Case& c : cases) {
    RawClient client(server->Port());
    const int port = client.LocalPort();
    ASSERT_TRUE(client.Send(Get("/cmd") + (c.before == Before::CloseBehindBytes ? std::string(100u << 10, 'p') : "")));
    ExchangePtr ex = parked.Take();
    ASSERT_TRUE(ex) << c.name;
    std::promise<void> gone;
    if (c.before == Before::Gone) ex->OnGone([&gone] { gone.set_value(); });
    if (c.before == Before::HalfClose) client.HalfClose();
    if (c.before == Before::Close || c.before == Before::CloseBehindBytes) client.Close();
    if (c.before == Before::Gone) {
      client.Reset();
      ASSERT_EQ(gone.get_future().wait_for(30s), std::future_status::ready) << c.name;
    }
    if (c.before == Before::HalfClose || c.before == Before::Close || c.before == Before::CloseBehindBytes) {
      ASSERT_TRUE(testutil::WaitUntil([&] {
        return httpdtest::ServerEndState(server->Port(), port) == TCP_CLOSE_WAIT;
      })) << c.name;
    }
    if (c.before == Before::Answered) ex->Reply({204, {}, ""});
    std::future<bool> f =
        written(ex, {200, {}, "{\"cmd\":1}"}, c.instead ? std::optional<Response>({200, {}, "none"}) : std::nullopt);
    EXPECT_EQ(told(f), c.written) << c.name;
    if (c.before == Before::HalfClose) {
      if (c.instead) {
        auto a = client.Read();
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->body, "none") << c.name;
      }
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
    if (c.before == Before::Nothing) {
      auto a = client.Read();
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->body, "{\"cmd\":1}") << c.name;
      // The connection serves on after the answer.
      ASSERT_TRUE(client.Send(Get("/next")));
      ExchangePtr next = parked.Take();
      ASSERT_TRUE(next);
      next->Reply({200, {}, "next"});
      a = client.Read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "next");
      client.Reset();  // after it read the answer: what was told stands
    }
  }

  // The client reads nothing and resets while the answer is still on its way: far more bytes than the
  // socket's buffers hold.
  {
    RawClient client(server->Port(), 4096);
    ASSERT_TRUE(client.Send(Get("/big")));
    ExchangePtr ex = parked.Take();
    ASSERT_TRUE(ex);
    std::future<bool> f = written(ex, {200, {}, std::string(64u << 20, 'x')});
    ASSERT_TRUE(client.WaitReadable());  // the write has begun
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    client.Reset();
    EXPECT_EQ(told(f), false);
  }

  RawClient late(server->Port());
  ASSERT_TRUE(late.Send(Get("/cmd")));
  ExchangePtr ex = parked.Take();
  ASSERT_TRUE(ex);
  server->Close();
  std::future<bool> f = written(ex, {200, {}, "x"});
  EXPECT_EQ(told(f), false);
}

// A client that reads the head of a long answer and then nothing more (its window full, as a PC whose
// program stopped reading; an Ethernet segment size, so that the system's buffers hold little of the
// answer): the answer waits for it, looked at a quarter of the time-out apart, and once the client
// has taken nothing for the whole time-out (on the server's clock, which the test moves) the
// connection ends with a reset and the answer lets go of what it held: a whole answer's report tells
// false, a file answer's file closes. The time a growing file's answer waits for its file to grow does
// not count.
TEST(Server, AnAnswerItsClientStopsTakingEndsWithAResetAndLetsGoOfItsFile) {
  constexpr auto kTimeout = 40ms;
  const std::string content = Alphabet(8u << 20);  // more than the system buffers of one connection
  enum class Kind { kWhole, kFile, kGrowing };
  const std::pair<const char*, Kind> cases[] = {
      {"whole", Kind::kWhole}, {"file", Kind::kFile}, {"growing file", Kind::kGrowing}};
  for (const auto& [name, kind] : cases) {
    const std::string path = TempFile(kind == Kind::kGrowing ? "" : content);
    ASSERT_FALSE(path.empty());
    FakeClock clock;
    std::atomic<int> looks{0};
    Options o;
    o.progressTimeout = kTimeout;
    o.clock = &clock;
    o.progressCheckForTesting = [&looks](bool) { ++looks; };
    auto growing = std::make_shared<GrowingFile>();
    auto told = std::make_shared<std::promise<bool>>();
    auto server = Start(
        [&, kind = kind](const ExchangePtr& ex) {
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (kind == Kind::kWhole) {
            ::close(fd);
            ex->ReplyWritten({200, {}, content}, std::nullopt, [told](bool written) { told->set_value(written); });
          } else if (kind == Kind::kFile) {
            ex->ReplyFile(200, {}, fd, {{.offset = 0, .length = content.size()}});
          } else {
            ex->ReplyGrowingFile(200, {}, fd, growing);
          }
        },
        o);
    ASSERT_TRUE(server) << name;
    RawClient client(server->Port(), 4096, 1400);
    ASSERT_TRUE(client.Send(Get("/long"))) << name;
    ASSERT_TRUE(client.ReadUntil([](std::string_view got) { return got.find("\r\n\r\n") != got.npos; })) << name;
    if (kind == Kind::kGrowing) {
      ASSERT_TRUE(testutil::WaitUntil([&] { return growing->Waiting() == 1; })) << name;
      clock.Advance(10 * kTimeout);
      testutil::WriteAll(path, content);
      growing->Grew(content.size());
      growing->Finish();
    }
    // Looked at twice, and not ended at the first look: the clock has not moved while it waited.
    ASSERT_TRUE(testutil::WaitUntil([&] { return looks.load() >= 2; })) << name;
    std::future<bool> report = told->get_future();
    if (kind == Kind::kWhole) {
      EXPECT_EQ(report.wait_for(0s), std::future_status::timeout) << name;
    } else {
      EXPECT_EQ(httpdtest::OpenDescriptors(path), 1) << name;
    }
    ASSERT_TRUE(testutil::WaitUntil([&] {
      clock.Advance(kTimeout);
      return kind == Kind::kWhole ? report.wait_for(0s) == std::future_status::ready
                                  : httpdtest::OpenDescriptors(path) == 0;
    })) << name;
    if (kind == Kind::kWhole) {
      EXPECT_FALSE(report.get()) << name;
    }
    EXPECT_FALSE(client.Read()) << name;
    EXPECT_TRUE(client.WasReset()) << name;
    ::unlink(path.c_str());
  }
}

// A client that takes the answer slowly, a little at a time, is never cut, however long the whole
// answer takes: the test moves the server's clock on by a third of the time-out each time the server
// has seen bytes taken, to many times the time-out in all.
TEST(Server, AClientThatTakesBytesHoweverSlowlyIsNotCut) {
  constexpr auto kTimeout = 30ms;
  constexpr std::size_t kStep = 128u << 10;
  const std::string content = Alphabet(4u << 20);
  FakeClock clock;
  std::atomic<int> took{0};
  Options o;
  o.progressTimeout = kTimeout;
  o.clock = &clock;
  o.progressCheckForTesting = [&took](bool bytes) {
    if (bytes) ++took;
  };
  auto told = std::make_shared<std::promise<bool>>();
  auto server = Start(
      [&](const ExchangePtr& ex) {
        ex->ReplyWritten({200, {}, content}, std::nullopt, [told](bool written) { told->set_value(written); });
      },
      o);
  ASSERT_TRUE(server);
  std::future<bool> report = told->get_future();
  RawClient client(server->Port(), 4096, 1400);
  ASSERT_TRUE(client.Send(Get("/slow")));
  const auto whole = [&](std::string_view got) {
    const std::size_t head = got.find("\r\n\r\n");
    return head != got.npos && got.size() - head - 4 >= content.size();
  };
  std::chrono::milliseconds moved(0);
  for (std::size_t want = kStep; report.wait_for(0s) != std::future_status::ready; want += kStep) {
    const int seen = took.load();
    ASSERT_TRUE(client.ReadUntil([&](std::string_view got) { return got.size() >= want || whole(got); }));
    ASSERT_TRUE(
        testutil::WaitUntil([&] { return took.load() > seen || report.wait_for(0s) == std::future_status::ready; }));
    clock.Advance(kTimeout / 3);
    moved += kTimeout / 3;
  }
  EXPECT_TRUE(report.get());
  EXPECT_GT(moved, 3 * kTimeout);
  const std::optional<httpdtest::Answer> a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->body == content);
}

TEST(Server, ASharedBodyGoesOutAsItIsToEveryAnswer) {
  const std::string text = Alphabet(300000);
  auto shared = std::make_shared<const std::string>(text);
  auto server = Start([shared](const ExchangePtr& ex) {
    Response r{200, {{"Content-Type", "application/json"}}, "ignored"};
    r.sharedBody = shared;
    ex->Reply(std::move(r));
  });
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(Get("/s")));
    auto a = client.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->headers["content-length"], std::to_string(text.size()));
    EXPECT_TRUE(a->body == text);
  }
  client.headOnly = true;
  ASSERT_TRUE(client.Send("HEAD /s HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = client.Read();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-length"], std::to_string(text.size()));
  client.headOnly = false;
  ASSERT_TRUE(client.Send(Get("/s")));  // nothing of the body was sent after the HEAD's head
  auto a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->body == text);
  server.reset();
  EXPECT_EQ(shared.use_count(), 1);  // every answer let go of it
}

TEST(Server, AFileSentChunkedWithSendfile) {
  std::string content;
  for (std::size_t i = 0; i < (5u << 19) + 3; ++i) content.push_back(static_cast<char>('a' + i % 23));
  const std::string file = TempFile(content);
  ASSERT_FALSE(file.empty());
  const char* path = file.c_str();
  std::mutex mu;
  std::vector<std::string> cuts;  // what the answers were told of a cut
  auto server = Start([&](const ExchangePtr& ex) {
    const int f = ::open(path, O_RDONLY | O_CLOEXEC);
    ex->ReplyGrowingFile(200, {{"Content-Type", "application/zip"}}, f,
                         GrowingFile::Whole(std::stoull(ex->request().Query("n"))), [&](const Error& why) {
                           const std::lock_guard lock(mu);
                           cuts.push_back(why.Message());
                         });
  });
  ASSERT_TRUE(server);
  const std::string whole = std::to_string(content.size()), over = std::to_string(content.size() + 10);
  const auto http10 = [](const std::string& n) { return "GET /f?n=" + n + " HTTP/1.0\r\nHost: t\r\n\r\n"; };
  struct Case {
    std::string request;
    bool complete;  // false: the stream is cut, the client sees no end of the body
    std::string body;
    bool chunked;
  } cases[] = {
      {Get("/f?n=" + whole), true, content, true},
      {Get("/f?n=1000"), true, content.substr(0, 1000), true},
      {Get("/f?n=0"), true, "", true},
      {Get("/f?n=" + over), false, "", true},
      {http10(whole), true, content, false},
      // No chunks: the connection's end ends the body, so a cut one ends with a reset.
      {http10(over), false, "", false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.request.substr(0, c.request.find('\r'));
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(c.request)) << shown;
    auto a = client.Read();
    const std::lock_guard lock(mu);  // told before the connection closes
    EXPECT_EQ(client.WasReset(), !c.complete && !c.chunked) << shown;
    if (!c.complete) {
      // Chunked: no last chunk, so no whole answer; HTTP/1.0: whatever came, then the reset.
      if (c.chunked) {
        EXPECT_FALSE(a) << shown;
      }
      EXPECT_EQ(cuts, std::vector<std::string>{"the file ended at byte " + whole}) << shown;
      cuts.clear();
      continue;
    }
    EXPECT_EQ(cuts, std::vector<std::string>{}) << shown;
    ASSERT_TRUE(a) << shown;
    EXPECT_EQ(a->headers.count("content-length"), 0u) << shown;
    EXPECT_EQ(a->chunked, c.chunked) << shown;
    EXPECT_TRUE(a->body == c.body) << shown << ": " << a->body.size() << " bytes";
  }
  RawClient head(server->Port());
  head.headOnly = true;
  ASSERT_TRUE(head.Send("HEAD /f?n=" + whole + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = head.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headers["transfer-encoding"], "chunked");
  ::unlink(path);
}

TEST(GrowingFile, WakesAReaderWhenTheSizeItAskedForIsThereOrTheFileEnds) {
  GrowingFile file;
  std::vector<std::string> woken;
  const auto waiter = [&](std::string name) { return [&woken, name] { woken.push_back(name); }; };
  EXPECT_FALSE(file.Await(1, waiter("one byte")));
  EXPECT_FALSE(file.Await(100, waiter("100 bytes")));
  EXPECT_EQ(file.Waiting(), 2u);
  file.Grew(50);
  EXPECT_EQ(woken, std::vector<std::string>{"one byte"});
  const std::optional<GrowingFile::State> now = file.Await(50, waiter("never"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size, 50u);
  EXPECT_EQ(now->end, GrowingFile::End::kGrowing);
  file.Grew(20);  // never fewer bytes than told before
  EXPECT_EQ(file.Now().size, 50u);
  file.Cut();  // the end wakes every reader, whatever it asked for
  EXPECT_EQ(woken, (std::vector<std::string>{"one byte", "100 bytes"}));
  EXPECT_EQ(file.Waiting(), 0u);
  file.Grew(500);
  file.Finish();  // nothing changes once it has ended
  EXPECT_EQ(file.Now().size, 50u);
  EXPECT_EQ(file.Now().end, GrowingFile::End::kCut);
  EXPECT_EQ(GrowingFile::Whole(7)->Now().end, GrowingFile::End::kWhole);
}

// Answers follow a file while the test writes it: the head leaves before the file has a byte, the first
// bytes as soon as they are written, a client that comes later gets what is there at once, and all wait
// for more without a thread. How the file ends decides how every answer ends: whole, with its last
// chunk (HTTP/1.0: an orderly close); cut by its writer, or short of what the writer said, without it
// (HTTP/1.0: with a reset).
TEST(Server, AnswersFollowAFileAsItsWriterMakesIt) {
  enum class Ending { kWhole, kCut, kShort };
  struct Case {
    const char* what;
    bool http10;
    Ending ending;
  } cases[] = {
      {"whole", false, Ending::kWhole},     {"cut by the writer", false, Ending::kCut},
      {"short", false, Ending::kShort},     {"HTTP/1.0 whole", true, Ending::kWhole},
      {"HTTP/1.0 cut", true, Ending::kCut}, {"HTTP/1.0 short", true, Ending::kShort},
  };
  const std::string first = Alphabet(1000), rest = Alphabet(2u << 20).substr(7);
  for (const Case& c : cases) {
    const std::string path = TempFile("");
    ASSERT_FALSE(path.empty());
    const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto append = [&](const std::string& bytes) {
      ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    auto file = std::make_shared<GrowingFile>();
    std::mutex mu;
    std::vector<std::string> cuts;
    auto server = Start([&](const ExchangePtr& ex) {
      ex->ReplyGrowingFile(200, {{"Content-Type", "application/zip"}}, ::open(path.c_str(), O_RDONLY | O_CLOEXEC), file,
                           [&](const Error& why) {
                             const std::lock_guard lock(mu);
                             cuts.push_back(why.Message());
                           });
    });
    ASSERT_TRUE(server);
    const std::string request = c.http10 ? "GET /f HTTP/1.0\r\nHost: t\r\n\r\n" : "GET /f HTTP/1.1\r\nHost: t\r\n\r\n";
    const auto holds = [](const std::string& text) {
      return [text](std::string_view got) { return got.find(text) != std::string_view::npos; };
    };
    RawClient early(server->Port()), late(server->Port());
    ASSERT_TRUE(early.Send(request)) << c.what;
    ASSERT_TRUE(early.ReadUntil(holds("\r\n\r\n"))) << c.what;  // the head, while the file is empty
    ASSERT_TRUE(testutil::WaitUntil([&] { return file->Waiting() == 1; })) << c.what;
    append(first);
    file->Grew(first.size());
    ASSERT_TRUE(early.ReadUntil(holds(first))) << c.what;
    ASSERT_TRUE(late.Send(request)) << c.what;
    ASSERT_TRUE(late.ReadUntil(holds(first))) << c.what;
    ASSERT_TRUE(testutil::WaitUntil([&] { return file->Waiting() == 2; })) << c.what;
    append(rest);
    const std::uint64_t total = first.size() + rest.size();
    if (c.ending == Ending::kCut) {
      file->Grew(total);
      file->Cut();
    } else {
      file->Grew(c.ending == Ending::kShort ? total + 10 : total);
      file->Finish();
    }
    for (RawClient* client : {&early, &late}) {
      const std::optional<httpdtest::Answer> a = client->Read();
      EXPECT_EQ(client->WasReset(), c.http10 && c.ending != Ending::kWhole) << c.what;
      if (c.ending != Ending::kWhole) {
        if (!c.http10) {
          EXPECT_FALSE(a) << c.what;
        }
        continue;
      }
      ASSERT_TRUE(a) << c.what;
      EXPECT_EQ(a->status, 200) << c.what;
      EXPECT_EQ(a->chunked, !c.http10) << c.what;
      EXPECT_EQ(a->headers.count("content-length"), 0u) << c.what;
      EXPECT_TRUE(a->body == first + rest) << c.what << ": " << a->body.size() << " bytes";
    }
    const std::lock_guard lock(mu);  // told before the connections closed
    const std::vector<std::string> told(c.ending == Ending::kShort ? 2 : 0,
                                        "the file ended at byte " + std::to_string(total));
    EXPECT_EQ(cuts, told) << c.what;
    ::close(writer);
    ::unlink(path.c_str());
  }
}

TEST(Server, PipelinedRequestWaitsForTheParkedOne) {
  Parked parked;
  auto server = Start([&](const ExchangePtr& ex) { parked.Put(ex); });
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  ASSERT_TRUE(client.Send(Get("/one") + Get("/two")));
  ExchangePtr one = parked.Take();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->request().path, "/one");
  one->Reply({200, {}, "1"});
  ExchangePtr two = parked.Take();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->request().path, "/two");
  two->Reply({200, {}, "2"});
  EXPECT_EQ(client.Read()->body, "1");
  EXPECT_EQ(client.Read()->body, "2");
}

// Answers given at once, whole bodies and parts of a file in turn, to a long run of requests sent in
// one go and read only after the last was sent: each in its place, whichever way its bytes went out
// (taken by the socket at once, or waiting for the client to read).
TEST(Server, AnswersALongRunOfPipelinedRequestsInOrder) {
  const std::string content = Alphabet(5000);
  const std::string file = TempFile(content);
  ASSERT_FALSE(file.empty());
  const char* path = file.c_str();
  constexpr int kRequests = 2000, kPart = 1000;
  auto server = Start([&](const ExchangePtr& ex) {
    const int i = std::stoi(ex->request().path.substr(3));
    if (ex->request().path.starts_with("/w/")) {
      ex->Reply({200, {}, "whole " + std::to_string(i)});
      return;
    }
    ex->ReplyFile(200, {}, ::open(path, O_RDONLY | O_CLOEXEC),
                  {{.offset = static_cast<std::uint64_t>(i % 4000), .length = kPart}});
  });
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  std::string run;
  for (int i = 0; i < kRequests; ++i) run += Get((i % 2 == 0 ? "/w/" : "/f/") + std::to_string(i));
  ASSERT_TRUE(client.Send(run));
  for (int i = 0; i < kRequests; ++i) {
    auto a = client.Read();
    ASSERT_TRUE(a) << i;
    ASSERT_EQ(a->status, 200) << i;
    ASSERT_EQ(a->body, i % 2 == 0 ? "whole " + std::to_string(i) : content.substr(i % 4000, kPart)) << i;
  }
  ::unlink(path);
}

TEST(Server, TimersFireUnlessTheExchangeEnded) {
  std::atomic<int> fired{0};
  auto server = Start([&](const ExchangePtr& ex) {
    ex->After(20ms, [ex, &fired] {
      ++fired;
      ex->Reply({204, {}, ""});
    });
    ex->After(10min, [&fired] { fired += 100; });  // cancelled by the answer
  });
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  ASSERT_TRUE(client.Send(Get("/t")));
  auto a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
  EXPECT_EQ(a->headers.count("content-length"), 0u);
  EXPECT_EQ(fired.load(), 1);
}

TEST(Server, CutsASlowHeaderWithoutAnAnswer) {
  Options o;
  o.headerTimeout = 100ms;
  auto server = Start([](const ExchangePtr& ex) { ex->Reply({200, {}, "x"}); }, o);
  ASSERT_TRUE(server);
  RawClient silent(server->Port());
  RawClient slow(server->Port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(slow.WaitClosed());
}

TEST(Server, RefusesOversizedHeaders) {
  Options o;
  o.headerLimit = 1024;
  auto server = Start([](const ExchangePtr& ex) { ex->Reply({200, {}, "x"}); }, o);
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  ASSERT_TRUE(client.Send(Get("/", "X-Big: " + std::string(4000, 'a') + "\r\n")));
  auto a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_TRUE(client.WaitClosed());
}

TEST(Server, HeaderEdgeCases) {
  auto server = Start([](const ExchangePtr& ex) {
    ex->ReadBody(1 << 20, [ex](Result<std::string> body) {
      ex->Reply({200, {}, body ? "got " + *body : "bad: " + body.error().Message()});
    });
  });
  ASSERT_TRUE(server);
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      // One field longer than a field can be (65,533 bytes), well within the header limit.
      {Get("/", "X-Long: " + std::string(65534, 'v') + "\r\n"), 431, "431 Request Header Fields Too Large"},
      {Get("/", std::string(65534, 'n') + ": v\r\n"), 431, "431 Request Header Fields Too Large"},
      {Get("/", "X-Long: " + std::string(65533, 'v') + "\r\n"), 200, "got "},
      // Only "chunked", alone, is a transfer coding the server reads.
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks, 501, "Unsupported transfer encoding"},
      {post + "Transfer-Encoding: gzip\r\n\r\n" + chunks, 501, "Unsupported transfer encoding"},
      {post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunks, 501, "Unsupported transfer encoding"},
      {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 501,
       "Unsupported transfer encoding"},
      {post + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", 501, "Unsupported transfer encoding"},
      {post + "Transfer-Encoding: Chunked\r\n\r\n" + chunks, 200, "got abc"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.request.substr(0, 80);
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(c.request)) << shown;
    auto a = client.Read();
    ASSERT_TRUE(a) << shown;
    EXPECT_EQ(a->status, c.status) << shown;
    EXPECT_EQ(a->body, c.body) << shown;
    if (c.status != 200) {
      EXPECT_EQ(a->headers["connection"], "close") << shown;
      EXPECT_TRUE(client.WaitClosed()) << shown;
    }
  }
}

// The body as the handler read it, or the error's text.
struct BodyServer {
  explicit BodyServer(std::size_t limit, Options o = {}) {
    server = Start(
        [this, limit](const ExchangePtr& ex) {
          ex->ReadBody(limit, [ex](Result<std::string> body) {
            if (body) {
              ex->Reply({200, {}, "got " + std::to_string(body->size())});
            } else {
              ex->Reply(TextError(400, "bad: " + body.error().Message()));
            }
          });
        },
        o);
  }
  std::unique_ptr<Server> server;
};

TEST(Server, ReadsBodiesWithinTheLimit) {
  BodyServer s(100);
  ASSERT_TRUE(s.server);
  struct Case {
    std::string request, body;
    bool closes;
  } cases[] = {
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "got 5", false},
      {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "got 5",
       false},
      {"POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", "got 3", false},
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'),
       "bad: http: request body too large\n", true},
      {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'x') + "\r\n",
       "bad: http: request body too large\n", true},
  };
  for (const Case& c : cases) {
    RawClient client(s.server->Port());
    ASSERT_TRUE(client.Send(c.request));
    auto a = client.Read();
    if (a && a->status == 100) a = client.Read();
    ASSERT_TRUE(a) << c.request.substr(0, 60);
    EXPECT_EQ(a->body, c.body) << c.request.substr(0, 60);
    EXPECT_EQ(a->headers.count("connection") == 1, c.closes) << c.request.substr(0, 60);
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

// What a connection holds of a request stays within its bounds whatever the client sends (here 128
// MiB that never end a line): the headers within the header limit (431), a chunk-size line with its
// extensions and the trailer within a few KiB (400 from the server itself), a body within the
// handler's limit (the handler's own refusal). The answer comes early, while the client still sends.
TEST(Server, HoldsNoMoreOfARequestThanItsBoundsWhateverTheFraming) {
  constexpr std::size_t kTotal = 128u << 20;
  constexpr std::size_t kSmall = 128u << 10;  // a few KiB of framing and one read
  const std::string chunked = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    char filler;
    int status;
    std::string body;
    std::size_t held;  // the most the connection's read buffer may take
  } cases[] = {
      {"request line", "GET /", 'a', 431, "431 Request Header Fields Too Large", 1u << 20},
      {"header field", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ", 'a', 431, "431 Request Header Fields Too Large",
       1u << 20},
      {"chunk extension", chunked + "1;x=", 'a', 400, "400 Bad Request", kSmall},
      {"chunk-size line", chunked + "1", '0', 400, "400 Bad Request", kSmall},
      {"trailer", chunked + "1\r\nx\r\n0\r\nX-T: ", 'a', 400, "400 Bad Request", kSmall},
      {"trailer fields", chunked + "0\r\n", 'a', 400, "400 Bad Request", kSmall},
      {"chunk over the body limit", chunked + "8000000\r\n", 'b', 400, "bad: http: request body too large\n", kSmall},
  };
  for (const Case& c : cases) {
    BodyServer s(1 << 20);
    ASSERT_TRUE(s.server) << c.name;
    RawClient client(s.server->Port());
    std::size_t sent = 0;
    std::thread sender([&] { sent = client.SendUntilRefused(c.head, c.filler, kTotal); });
    auto a = client.Read();
    sender.join();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->body, c.body) << c.name;
    EXPECT_EQ(a->headers["connection"], "close") << c.name;
    EXPECT_LT(sent, kTotal) << c.name;
    EXPECT_LE(s.server->PeakReadBufferForTesting(), c.held) << c.name;
  }
}

// A connection that waits (for its answer, for its next request) holds a small read buffer, whatever
// its request took: a long head (512 KiB) or a body's reads are given back after them.
TEST(Server, AWaitingConnectionGivesBackWhatItsRequestTook) {
  constexpr std::size_t kKept = 16u << 10;
  std::string longHead;  // 512 KiB in fields of 32 KiB (the parser takes no field beyond 64 KiB)
  for (int i = 0; i < 16; ++i) longHead += "X-Big-" + std::to_string(i) + ": " + std::string(32u << 10, 'a') + "\r\n";
  const std::string body(256u << 10, 'b');
  struct Case {
    const char* name;
    std::string request;
    bool parked;  // the handler keeps the exchange and answers only once the test has looked
  } cases[] = {
      {"long head, answered", Get("/", longHead), false},
      {"long head, parked", Get("/park", longHead), true},
      {"body, answered", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + body, false},
      {"body, parked", "POST /park HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + body, true},
  };
  for (const Case& c : cases) {
    Parked parked;
    auto server = Start([&parked](const ExchangePtr& ex) {
      const bool park = ex->request().path == "/park";
      const auto answer = [ex, park, &parked](std::string text) {
        if (park) {
          parked.Put(ex);
        } else {
          ex->Reply({200, {}, std::move(text)});
        }
      };
      if (!ex->request().hasBody) return answer("ok");
      ex->ReadBody(1 << 20, [answer](Result<std::string> b) { answer(b ? std::to_string(b->size()) : "bad"); });
    });
    ASSERT_TRUE(server);
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    if (c.parked) {
      const ExchangePtr ex = parked.Take();
      ASSERT_TRUE(ex) << c.name;
      EXPECT_TRUE(testutil::WaitUntil([&] { return server->ReadBuffersForTesting() <= kKept; })) << c.name;
      ex->Reply({200, {}, "late"});
    }
    auto a = client.Read();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, 200) << c.name;
    EXPECT_GT(server->PeakReadBufferForTesting(), kKept) << c.name;
    EXPECT_TRUE(testutil::WaitUntil([&] { return server->ReadBuffersForTesting() <= kKept; })) << c.name;
    // The connection serves on with its small buffer.
    ASSERT_TRUE(client.Send(Get("/"))) << c.name;
    a = client.Read();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->body, "ok") << c.name;
    EXPECT_LE(server->ReadBuffersForTesting(), kKept) << c.name;
  }
}

TEST(Server, AHandlerWhoseLimitAllowsItReadsALongBody) {
  BodyServer roomy(3 << 20);
  ASSERT_TRUE(roomy.server);
  RawClient sender(roomy.server->Port());
  ASSERT_TRUE(
      sender.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + std::string(2 << 20, 'b')));
  auto a = sender.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "got 2097152");
}

TEST(Server, CutsASlowBody) {
  Options o;
  o.bodyTimeout = 100ms;
  std::promise<std::string> seen;
  auto server = Start(
      [&seen](const ExchangePtr& ex) {
        ex->ReadBody(100, [&seen](Result<std::string> body) { seen.set_value(body ? *body : body.error().Message()); });
      },
      o);
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), "i/o timeout");
  EXPECT_TRUE(client.WaitClosed());
}

TEST(Server, AnUnreadBodyClosesTheConnectionAfterTheAnswer) {
  auto server = Start([](const ExchangePtr& ex) { ex->Reply(TextError(403, "forbidden")); });
  ASSERT_TRUE(server);
  // Also a Content-Length beyond any limit of the server's own reaches the handler, which answers.
  for (const std::string request : {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
                                    "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5242880\r\n\r\n"}) {
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(request));
    auto a = client.Read();
    ASSERT_TRUE(a) << request;
    EXPECT_EQ(a->status, 403) << request;
    EXPECT_EQ(a->body, "forbidden\n");
    EXPECT_EQ(a->headers["connection"], "close");
    EXPECT_TRUE(client.WaitClosed());
  }
}

// A file answer is its pieces in their order, text and ranges of the file, with the length of their
// sum; a file that ends before its last piece cuts the answer short of that length.
TEST(Server, AFileAnswerSendsItsPiecesWithTheirLength) {
  const std::string content = Alphabet(300000);
  const std::string file = TempFile(content);
  ASSERT_FALSE(file.empty());
  const char* path = file.c_str();
  struct Case {
    std::string target;
    std::vector<FilePiece> pieces;
    std::string body;  // "": cut
  } cases[] = {
      {"/whole", {{.offset = 0, .length = content.size()}}, content},
      {"/range", {{.offset = 299990, .length = 10}}, content.substr(299990)},
      {"/parts",
       {{"<a>", 0, 3}, {"<b>", 100000, 150000}, {"<end>"}},
       "<a>abc<b>" + content.substr(100000, 150000) + "<end>"},
      {"/empty", {}, ""},
      {"/past-the-end", {{"x", 299000, 2000}, {"y"}}, ""},
  };
  std::map<std::string, std::vector<FilePiece>> byTarget;
  for (const Case& c : cases) byTarget[c.target] = c.pieces;
  auto server = Start([&](const ExchangePtr& ex) {
    ex->ReplyFile(200, {{"Content-Type", "application/octet-stream"}}, ::open(path, O_RDONLY | O_CLOEXEC),
                  byTarget.at(ex->request().path));
  });
  ASSERT_TRUE(server);
  RawClient client(server->Port());
  for (const Case& c : cases) {
    std::uint64_t length = 0;
    for (const FilePiece& p : c.pieces) length += p.text.size() + p.length;
    const bool cut = c.body.empty() && length > 0;
    if (cut) {
      RawClient own(server->Port());
      ASSERT_TRUE(own.Send(Get(c.target))) << c.target;
      EXPECT_FALSE(own.Read()) << c.target;
      continue;
    }
    ASSERT_TRUE(client.Send(Get(c.target))) << c.target;
    std::optional<httpdtest::Answer> a = client.Read();
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->headers["content-length"], std::to_string(length)) << c.target;
    EXPECT_TRUE(a->body == c.body) << c.target << ": " << a->body.size() << " bytes";
  }
  ::unlink(path);
}

TEST(Server, ListenFailureNamesTheAddress) {
  auto first = Start([](const ExchangePtr& ex) { ex->Drop(); });
  ASSERT_TRUE(first);
  Options o;
  o.listen = "127.0.0.1:" + std::to_string(first->Port());
  Result<std::unique_ptr<Server>> second = Listen(o, [](const ExchangePtr&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen tcp " + o.listen + ": bind: address already in use");
  o.listen = "127.0.0.1";
  EXPECT_FALSE(Listen(o, [](const ExchangePtr&) {}));
}

TEST(Server, AnEmptyHostListensOnEveryInterfaceIPv4Included) {
  Options o;
  o.listen = ":0";
  Result<std::unique_ptr<Server>> s = Listen(o, [](const ExchangePtr& ex) { ex->Reply({200, {}, "any"}); });
  ASSERT_TRUE(s) << s.error().Message();
  RawClient client((*s)->Port());
  ASSERT_TRUE(client.Send(Get("/")));
  auto a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "any");
}

TEST(Server, AListenerClosedUnderItEndsTheAcceptingOnce) {
  std::mutex mu;
  std::vector<std::string> stopped;
  Options o;
  o.onStopped = [&](const Error& err) {
    const std::lock_guard lock(mu);
    stopped.push_back(err.Message());
  };
  auto server = Start([](const ExchangePtr& ex) { ex->Reply({200, {}, "still"}); }, o);
  ASSERT_TRUE(server);
  RawClient open(server->Port());
  ASSERT_TRUE(open.Send(Get("/")));
  ASSERT_TRUE(open.Read());
  const int fd = httpdtest::ListeningFd(server->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_TRUE(testutil::WaitUntil([&] {
    const std::lock_guard lock(mu);
    return !stopped.empty();
  }));
  // A connection opened before goes on being served.
  ASSERT_TRUE(open.Send(Get("/")));
  auto a = open.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "still");
  server->Close();
  const std::lock_guard lock(mu);
  EXPECT_EQ(stopped, (std::vector<std::string>{"accept tcp 127.0.0.1:" + std::to_string(server->Port()) +
                                               ": invalid argument"}));
}

TEST(Server, CloseEndsTheAcceptingWithoutATelling) {
  std::atomic<int> told{0};
  Options o;
  o.onStopped = [&](const Error&) { ++told; };
  auto server = Start([](const ExchangePtr& ex) { ex->Reply({200, {}, "x"}); }, o);
  ASSERT_TRUE(server);
  server->Close();
  EXPECT_EQ(told.load(), 0);
}

// While accepts fail for want of descriptors, the server waits each failure out (5, 10, 20, 40 ms ...)
// instead of trying again at once; then the waiting client is served, and the next failure starts
// again at 5 ms. The failures are the server's test fault, scripted per accept (the 1st to 4th and
// the 6th and 7th fail), so neither the caller's descriptors nor the threads' timing has a say.
TEST(Server, AcceptWaitsOutAMissingDescriptor) {
  std::atomic<int> accepts{0};
  std::mutex mu;
  std::vector<long> waits;
  std::string reason;
  Options o;
  o.acceptFaultForTesting = [&accepts] {
    const int n = ++accepts;
    return n <= 4 || n == 6 || n == 7 ? EMFILE : 0;
  };
  o.onAcceptRetry = [&](const Error& err, std::chrono::milliseconds wait) {
    const std::lock_guard lock(mu);
    waits.push_back(static_cast<long>(wait.count()));
    reason = err.Message();
  };
  auto server = Start([](const ExchangePtr& ex) { ex->Reply({200, {}, "ok"}); }, o);
  ASSERT_TRUE(server);
  const auto served = [](RawClient& c) {
    if (!c.Send(Get("/"))) return false;
    const auto a = c.Read();
    return a && a->body == "ok";
  };
  RawClient first(server->Port());  // queued while the first accepts fail
  EXPECT_TRUE(served(first));
  RawClient second(server->Port());
  EXPECT_TRUE(served(second));
  RawClient third(server->Port());
  EXPECT_TRUE(served(third));
  const std::lock_guard lock(mu);
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 5, 10}));
  EXPECT_EQ(reason, "accept tcp 127.0.0.1:" + std::to_string(server->Port()) + ": too many open files");
}

// A failed allocation on a pool thread, in a handler, in one of its callbacks or in the parser, ends
// only its own connection: the others are served on, and so are new ones.
TEST(Server, AFailedAllocationEndsOnlyItsConnection) {
  constexpr std::size_t kDeclared = 777777;  // the body the parser makes room for: kDeclared + 1 bytes
  auto server = Start([](const ExchangePtr& ex) {
    const std::string& p = ex->request().path;
    if (p == "/handler") throw std::bad_alloc();
    if (p == "/body") return ex->ReadBody(1 << 20, [](Result<std::string>) { throw std::bad_alloc(); });
    if (p == "/timer") return ex->After(0ms, [] { throw std::bad_alloc(); });
    if (p == "/parser") {
      httpdtest::FailNextAllocationOf(kDeclared + 1);
      return ex->ReadBody(1 << 20, [ex](Result<std::string> body) {
        ex->Reply(TextError(500, body ? "read" : body.error().Message()));
      });
    }
    ex->Reply({200, {}, "fine"});
  });
  ASSERT_TRUE(server);
  RawClient other(server->Port());
  ASSERT_TRUE(other.Send(Get("/")));
  ASSERT_EQ(other.Read()->body, "fine");
  const std::string post = "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx";
  struct Case {
    std::string request;
    std::string answer;  // "": none, the connection just ends
  } cases[] = {
      {Get("/handler"), ""},
      {post, ""},
      {Get("/timer"), ""},
      {"POST /parser HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\nx",
       "cannot allocate memory\n"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.request.substr(0, c.request.find('\r'));
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(c.request)) << shown;
    if (!c.answer.empty()) {
      auto a = client.Read();
      ASSERT_TRUE(a) << shown;
      EXPECT_EQ(a->body, c.answer) << shown;
    }
    EXPECT_TRUE(client.WaitClosed()) << shown;
    ASSERT_TRUE(other.Send(Get("/"))) << shown;
    auto a = other.Read();
    ASSERT_TRUE(a) << shown;
    EXPECT_EQ(a->body, "fine") << shown;
  }
  RawClient fresh(server->Port());
  ASSERT_TRUE(fresh.Send(Get("/")));
  EXPECT_EQ(fresh.Read()->body, "fine");
}

TEST(Server, HoldsManyParkedExchangesOnAFewThreads) {
  Parked parked;
  auto server = Start([&](const ExchangePtr& ex) { parked.Put(ex); });
  ASSERT_TRUE(server);
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(clients.back()->Send(Get("/p")));
  }
  std::vector<ExchangePtr> held;
  for (int i = 0; i < kClients; ++i) {
    held.push_back(parked.Take());
    ASSERT_TRUE(held.back());
  }
  for (auto& ex : held) ex->Reply({200, {}, "ok"});
  for (auto& c : clients) {
    auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
  }
}

}  // namespace
}  // namespace ov::httpd
