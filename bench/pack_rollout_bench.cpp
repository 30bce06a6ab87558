// The roll-out of one task pack to a café's client PCs, next to the roll-out of two plain files from the
// same gateway in the same run: one of the pack folder's size, and one of the pack's archive's own
// bytes (what the PCs receive of the pack: like for like); and the time to the first byte of a large
// pack's answer.
//
// Load model: a café of up to 500 client PCs boots at once and every PC fetches the same new pack: 100
// and 300 PCs ask the gateway (its pool of 4 serving threads, as shipped) for one 32 MiB pack folder at
// the same moment, half of its bytes compressible (64 files: half random, half text, in two folders,
// with the cache's ".ok" manifest). Each round lays the pack down as a new folder (as the cache renames
// a fresh one into place), so every pack roll-out includes the build of its archive. Meanwhile a probe
// asks /api/cfg every 10 ms and times a long poll's wake-up (/api/cmd/wait answered after PushCmd)
// every 50 ms, on connections of their own; the worst answer of each is what one PC of the café sees
// while the roll-out runs.
//
// Figures per case: the roll-out's time (the first request sent to the last answer read whole), the
// server's CPU (the process's less the load and probe threads'; in cores over the roll-out), the worst
// /api/cfg answer and the worst wake-up; then, over the rounds, the range of the pack's time over each
// file's. The goals: the pack within 1.5x the time of the archive-sized file, every other route's
// worst answer under 0.1 s.
//
// First byte: one PC asks an idle gateway for a freshly laid 256 MiB pack of program-like bytes (64
// files that deflate about as programs do, to about half): the time to the answer's head, to its first
// body bytes and to its end, each round with a new folder. The goal: the first bytes within 0.1 s.
// Many packs: eight freshly laid 32 MiB packs of program-like bytes, each asked by one PC at once
// (a PC asks for every pack of the policy at boot), next to one such pack asked alone: the worst time
// to a head, and to the last archive whole. The goal: every head within 0.1 s, however many are built.
// Usage: bench_pack_rollout [rounds]. Everything runs on 127.0.0.1.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "clientgw/gateway.h"
#include "logx/logx.h"
#include "loopback.h"
#include "loopback_gateway.h"
#include "procstatus.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kPool = 4;
constexpr std::uint64_t kSize = 32ull << 20;
constexpr int kPackFiles = 64;
constexpr int kLoaders = 4;
const std::string kFileSha(64, 'f');     // the plain file of the pack folder's size
const std::string kArchiveSha(64, 'd');  // the plain file of the pack's archive's bytes
const std::string kPackSha(64, 'e');
const std::string kLargeSha(64, 'c');  // the large pack of the first-byte figures
constexpr std::uint64_t kLargeSize = 256ull << 20;
constexpr int kLargeFiles = 64;
constexpr int kManyPacks = 8;  // the packs of the many-packs figures: a policy may name as many

// One answer read to the connection's end (the requests say "Connection: close"); the seconds it took.
double askOnce(int port, const std::string& target) {
  const auto t0 = Steady::now();
  const int fd = ov::bench::ConnectLoopback(port);
  ov::bench::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

void writeFile(const std::string& path, const std::vector<char>& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The plain file and the pack: the same 32 MiB, the pack's files half random and half text.
void makeFiles(const std::string& dir) {
  std::mt19937_64 rng(7);
  std::vector<char> random(kSize);
  for (char& c : random) c = static_cast<char>(rng());
  writeFile(dir + "/" + kFileSha, random);
}

// A new pack folder of sha renamed into place, as the cache lays down a pack: files of size bytes in
// all, each filled by fill, in two sub-folders, with the manifest.
void layPack(const std::string& dir, const std::string& sha, int round, std::uint64_t size, int files,
             const std::function<void(std::vector<char>&)>& fill) {
  const std::string pack = dir + "/" + sha, tmp = pack + ".tmp";
  fs::remove_all(tmp);
  const std::size_t each = static_cast<std::size_t>(size / static_cast<std::uint64_t>(files));
  std::vector<char> data(each);
  std::string manifest = R"({"sha":")" + sha + R"(","files":[)";
  for (int i = 0; i < files; ++i) {
    fill(data);
    const std::string rel = (i % 2 == 0 ? "bin/" : "lib/") + std::to_string(i) + ".dat";
    fs::create_directories(tmp + "/" + rel.substr(0, 3));
    writeFile(tmp + "/" + rel, data);
    manifest += (i ? "," : "") + std::string(R"({"p":")") + rel + R"(","s":)" + std::to_string(each) + "}";
  }
  std::ofstream(tmp + "/.ok") << manifest << "]}";
  std::ofstream(tmp + "/round.txt") << round;  // a content of this round's own
  fs::remove_all(pack);
  fs::rename(tmp, pack);
}

// The roll-out's pack: each file half random, half text.
void layRolloutPack(const std::string& dir, int round) {
  std::mt19937_64 rng(11);
  layPack(dir, kPackSha, round, kSize, kPackFiles, [&](std::vector<char>& data) {
    for (std::size_t j = 0; j < data.size() / 2; ++j) data[j] = static_cast<char>(rng());
    for (std::size_t j = data.size() / 2; j < data.size(); ++j) data[j] = "client program data, round "[j % 27];
  });
}

// Bytes that deflate about as a program's code and data do (to about half, as libcrypto does to 0.4):
// mostly bytes of a skewed spread, with short runs repeated from a little way back.
void programLike(std::mt19937_64& rng, std::vector<char>& data) {
  for (std::size_t i = 0; i < data.size();) {
    if (i > 4096 && rng() % 100 < 16) {
      const std::size_t back = 1 + rng() % 4096, n = std::min<std::size_t>(3 + rng() % 14, data.size() - i);
      for (std::size_t k = 0; k < n; ++k, ++i) data[i] = data[i - back];
      continue;
    }
    data[i++] = static_cast<char>(rng() % 10 < 7 ? rng() & rng() : rng());
  }
}

// Every PC's download at once: each load thread sends its PCs' requests, then reads all of them to the
// end with epoll. An answer counts when its status is 200 and it ends whole: its Content-Length, or its
// last chunk. The bytes of the body are dropped in the kernel (MSG_TRUNC), never copied out, so that
// the PCs take little of the machine; the head and the chunks' size lines are read.
struct Rollout {
  double seconds = 0;
  double serverCores = 0;
  double serverCpu = 0;  // seconds
  double firstHead = 0;  // seconds to the first answer's head: for a pack, about its build
  int whole = 0;
};

// One PC's answer, read as it comes: its head, then its body (chunked or with a Content-Length), whole
// when it ended with its last chunk (or its length). The body's bytes are dropped as they come, unless
// it keeps them.
class Pc {
 public:
  explicit Pc(int fd, bool keepBody = false) : fd_(fd), keepBody_(keepBody) {}
  int fd() const { return fd_; }
  bool whole() const { return whole_; }
  int status() const { return status_; }
  Steady::time_point headAt() const { return headAt_; }
  Steady::time_point firstBodyAt() const { return firstBodyAt_; }
  std::string TakeBody() { return std::move(body_); }

  // One read as the socket allows; false once the connection has ended.
  bool Step() {
    if (state_ == State::Data || state_ == State::Plain) {
      if (!pending_.empty()) return consume();
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, 1 << 20));
      const ssize_t n = keepBody_ ? receiveKept(want) : ::recv(fd_, nullptr, want, MSG_TRUNC);
      if (n <= 0) return false;
      tookBody(static_cast<std::size_t>(n));
      return advance();
    }
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return consume();
  }

 private:
  enum class State { Head, Plain, SizeLine, Data, DataEnd, Done };

  // Takes what the pending bytes allow.
  bool consume() {
    for (;;) {
      if (state_ == State::Head) {
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        headAt_ = Steady::now();
        status_ = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        if (status_ != 200) return fail();
        if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
          state_ = State::SizeLine;
        } else if (const std::size_t cl = head.find("Content-Length: "); cl != std::string::npos) {
          left_ = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
          state_ = State::Plain;
          if (!advance()) return false;
        } else {
          return fail();
        }
        continue;
      }
      if (state_ == State::SizeLine || state_ == State::DataEnd) {
        const std::size_t end = pending_.find("\r\n");
        if (end == std::string::npos) return true;
        if (state_ == State::DataEnd) {
          if (end != 0) return fail();
          pending_.erase(0, 2);
          state_ = State::SizeLine;
          continue;
        }
        left_ = std::strtoull(pending_.c_str(), nullptr, 16);
        pending_.erase(0, end + 2);
        if (left_ == 0) {
          whole_ = pending_.rfind("\r\n", 0) == 0;  // the empty trailer
          state_ = State::Done;
          return true;
        }
        state_ = State::Data;
        continue;
      }
      if (state_ == State::Data || state_ == State::Plain) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, pending_.size()));
        if (keepBody_) body_.append(pending_, 0, take);
        pending_.erase(0, take);
        tookBody(take);
        if (!advance()) return false;
        if (state_ == State::Data || state_ == State::Plain) return true;  // more to drop from the socket
        continue;
      }
      return true;  // Done: the connection's end follows
    }
  }
  // Body bytes straight from the socket into the kept body.
  ssize_t receiveKept(std::size_t want) {
    const std::size_t at = body_.size();
    body_.resize(at + want);
    const ssize_t n = ::recv(fd_, body_.data() + at, want, 0);
    body_.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n;
  }
  void tookBody(std::size_t n) {
    left_ -= n;
    if (n > 0 && firstBodyAt_ == Steady::time_point{}) firstBodyAt_ = Steady::now();
  }
  // After some bytes of a body: the next state once they are all there.
  bool advance() {
    if (left_ > 0) return true;
    if (state_ == State::Plain) {
      whole_ = true;
      state_ = State::Done;
    } else if (state_ == State::Data) {
      state_ = State::DataEnd;
    }
    return true;
  }
  bool fail() {
    state_ = State::Done;
    whole_ = false;
    return true;
  }

  int fd_;
  bool keepBody_;
  State state_ = State::Head;
  std::string pending_;
  std::uint64_t left_ = 0;
  bool whole_ = false;
  int status_ = 0;
  std::string body_;
  Steady::time_point headAt_{}, firstBodyAt_{};
};

// One answer read to the connection's end: when its head and its first body bytes came, when it
// ended, and its body with the chunks' framing taken off; complete when it ended with its last chunk
// (or its Content-Length).
struct Fetched {
  double head = 0, firstBytes = 0, whole = 0;  // seconds from the request
  int status = 0;
  bool complete = false;
  std::string body;
};

Fetched fetch(int port, const std::string& target) {
  const auto t0 = Steady::now();
  const auto since = [&](Steady::time_point t) {
    return t == Steady::time_point{} ? 0.0 : std::chrono::duration<double>(t - t0).count();
  };
  const int fd = ov::bench::ConnectLoopback(port);
  ov::bench::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
  Pc pc(fd, /*keepBody=*/true);
  while (pc.Step()) {
  }
  Fetched f;
  f.whole = since(Steady::now());
  ::close(fd);
  f.head = since(pc.headAt());
  f.firstBytes = since(pc.firstBodyAt());
  f.status = pc.status();
  f.complete = pc.whole();
  f.body = pc.TakeBody();
  return f;
}

Rollout rollOut(int port, const std::string& target, int pcs, std::vector<std::thread*> others) {
  std::atomic<int> whole{0}, ready{0}, done{0};
  std::atomic<bool> go{false}, release{false};
  std::vector<std::atomic<double>> ended(kLoaders), firstHead(kLoaders);
  std::vector<std::thread> loaders;
  for (int t = 0; t < kLoaders; ++t) {
    loaders.emplace_back([&, t] {
      std::vector<Pc> mine;
      for (int i = t; i < pcs; i += kLoaders) mine.emplace_back(ov::bench::ConnectLoopback(port));
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      for (std::size_t i = 0; i < mine.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, mine[i].fd(), &ev);
      }
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const std::string req = "GET " + target + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n";
      for (Pc& pc : mine) ov::bench::SendAll(pc.fd(), req);
      std::size_t open = mine.size();
      std::vector<epoll_event> events(64);
      while (open > 0) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 60000);
        if (n <= 0) break;
        for (int e = 0; e < n; ++e) {
          Pc& pc = mine[events[static_cast<std::size_t>(e)].data.u64];
          if (pc.Step()) continue;
          const double head = std::chrono::duration<double>(pc.headAt().time_since_epoch()).count();
          if (firstHead[static_cast<std::size_t>(t)] == 0 || head < firstHead[static_cast<std::size_t>(t)]) {
            firstHead[static_cast<std::size_t>(t)] = head;
          }
          ::epoll_ctl(ep, EPOLL_CTL_DEL, pc.fd(), nullptr);
          ::close(pc.fd());
          --open;
          if (pc.whole()) ++whole;
        }
      }
      ::close(ep);
      ended[static_cast<std::size_t>(t)] = std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
      ++done;
      // Alive until its CPU time has been read (a thread's clock ends with it).
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (ready.load() < kLoaders) std::this_thread::yield();
  auto othersCpu = [&] {
    std::chrono::nanoseconds sum{0};
    for (std::thread& l : loaders) sum += ov::bench::ThreadCpu(l);
    for (std::thread* o : others) sum += ov::bench::ThreadCpu(*o);
    return sum;
  };
  const std::chrono::nanoseconds cpu0 = ov::bench::ProcessCpu() - othersCpu();
  const double t0 = std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
  go = true;
  while (done.load() < kLoaders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::chrono::nanoseconds cpu1 = ov::bench::ProcessCpu() - othersCpu();
  release = true;
  for (std::thread& l : loaders) l.join();
  Rollout r;
  double last = 0;
  for (const std::atomic<double>& e : ended) last = std::max(last, e.load());
  r.seconds = last - t0;
  double head = last;
  for (const std::atomic<double>& h : firstHead) head = h.load() > 0 ? std::min(head, h.load()) : head;
  r.firstHead = head - t0;
  r.serverCpu = std::chrono::duration<double>(cpu1 - cpu0).count();
  r.serverCores = r.serverCpu / r.seconds;
  r.whole = whole.load();
  return r;
}

// The probe of the other routes while a roll-out runs: the worst /api/cfg answer and the worst
// wake-up of a long poll.
class Probe {
 public:
  explicit Probe(ov::clientgw::Running& gw) : gw_(gw) {
    cfg_ = std::thread([this] {
      while (!stop_.load()) {
        const double s = askOnce(gw_.Port(), "/api/cfg?mac=AA-BB-CC-00-00-01&ip=10.0.0.9");
        worstCfg_ = std::max(worstCfg_.load(), s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    wake_ = std::thread([this] {
      std::int64_t id = 1;
      while (!stop_.load()) {
        const int fd = ov::bench::ConnectLoopback(gw_.Port());
        ov::bench::SendAll(fd,
                           "GET /api/cmd/wait?mac=AA-BB-CC-00-00-02&wait=30 HTTP/1.1\r\nHost: gw\r\n"
                           "Connection: close\r\n\r\n");
        while (gw_.ParkedPolls() < 1 && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop_.load()) {
          ::close(fd);
          break;
        }
        const auto t0 = Steady::now();
        gw_.PushCmd("AA-BB-CC-00-00-02", id++, "reboot", "", "", "", {});
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the answer's first bytes: the wake-up
        if (n > 0) worstWake_ = std::max(worstWake_.load(), std::chrono::duration<double>(Steady::now() - t0).count());
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Probe() {
    stop_ = true;
    cfg_.join();
    wake_.join();
  }
  void Reset() {
    worstCfg_ = 0;
    worstWake_ = 0;
  }
  double WorstCfg() const { return worstCfg_.load(); }
  double WorstWake() const { return worstWake_.load(); }
  std::vector<std::thread*> Threads() { return {&cfg_, &wake_}; }

 private:
  ov::clientgw::Running& gw_;
  std::atomic<bool> stop_{false};
  std::atomic<double> worstCfg_{0}, worstWake_{0};
  std::thread cfg_, wake_;
};

void print(const char* what, int pcs, const Rollout& r, const Probe& p) {
  std::printf(
      "  %-5s %3d PCs: %5.2f s (first answer after %4.2f s), server CPU %5.2f s (%.2f cores), %3d of %d whole;"
      " worst /api/cfg %5.1f ms, worst wake-up %5.1f ms\n",
      what, pcs, r.seconds, r.firstHead, r.serverCpu, r.serverCores, r.whole, pcs, p.WorstCfg() * 1e3,
      p.WorstWake() * 1e3);
}

std::string range(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v.front(), v.back());
  return buf;
}

}  // namespace

// The build times the gateway logged for the archives of sha ("ms=" of each "packed" line): what a
// pack's roll-out cannot be shorter than, since its last bytes are written last.
std::vector<double> buildTimes(const std::string& dir, const std::string& sha) {
  std::vector<double> ms;
  std::ifstream log(dir + "/vexoser.log");
  const std::string packed = "任务程序包已打包 sha=" + sha.substr(0, 12);
  for (std::string line; std::getline(log, line);) {
    const std::size_t at = line.find(packed), took = line.rfind(" ms=");
    if (at != std::string::npos && took != std::string::npos) ms.push_back(std::atof(line.c_str() + took + 4));
  }
  return ms;
}

// The first bytes of a large pack's answer, each round a new folder on an idle gateway.
void firstBytes(ov::clientgw::Running& gw, const std::string& files, int rounds) {
  std::printf("first byte: one PC asks for a freshly laid 256 MiB pack of program-like bytes (%d files)\n",
              kLargeFiles);
  std::vector<double> heads, firsts, wholes;
  std::mt19937_64 rng(13);
  for (int round = 1; round <= rounds; ++round) {
    layPack(files, kLargeSha, round, kLargeSize, kLargeFiles, [&](std::vector<char>& data) { programLike(rng, data); });
    const Fetched f = fetch(gw.Port(), "/api/file/" + kLargeSha);
    std::printf(
        "  round %d: status %d, head after %7.1f ms, first body bytes after %7.1f ms, whole after %5.2f s"
        " (%.0f MiB, %s)\n",
        round, f.status, f.head * 1e3, f.firstBytes * 1e3, f.whole, static_cast<double>(f.body.size()) / (1 << 20),
        f.complete ? "complete" : "NOT complete");
    heads.push_back(f.head * 1e3);
    firsts.push_back(f.firstBytes * 1e3);
    wholes.push_back(f.whole);
  }
  fs::remove_all(files + "/" + kLargeSha);
  std::printf("  over %d rounds (goal: the first bytes within 100 ms): head %s, first body bytes %s, whole %s\n",
              rounds, range(heads, "%.1f-%.1f ms").c_str(), range(firsts, "%.1f-%.1f ms").c_str(),
              range(wholes, "%.2f-%.2f s").c_str());
}

// A policy's packs asked at once, as a PC asks for all of them at boot: kManyPacks packs of 32 MiB of
// program-like bytes, each freshly laid, each asked by one PC at the same moment; next to one such
// pack asked alone in the same round. The goal: every head within 100 ms, however many are built.
void manyPacks(ov::clientgw::Running& gw, const std::string& files, int rounds) {
  std::printf(
      "many packs: %d freshly laid 32 MiB packs of program-like bytes asked at once, one PC each, next to one"
      " asked alone\n",
      kManyPacks);
  std::vector<double> worstHeads, aloneHeads, lastWholes;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::string> targets;
    for (int i = 0; i < kManyPacks; ++i) {
      char sha[65];
      std::snprintf(sha, sizeof sha, "%064x", 0xbe00 + i);
      std::mt19937_64 rng(static_cast<std::uint64_t>(round * 100 + i));
      layPack(files, sha, round, kSize, kPackFiles, [&](std::vector<char>& data) { programLike(rng, data); });
      targets.push_back("/api/file/" + std::string(sha));
    }
    std::vector<Fetched> got(targets.size());
    std::atomic<bool> go{false};
    std::vector<std::thread> pcs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      pcs.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = fetch(gw.Port(), targets[i]);
      });
    }
    go = true;
    for (std::thread& t : pcs) t.join();
    double worstHead = 0, lastWhole = 0;
    int complete = 0;
    for (const Fetched& f : got) {
      worstHead = std::max(worstHead, f.head);
      lastWhole = std::max(lastWhole, f.whole);
      complete += f.status == 200 && f.complete ? 1 : 0;
    }
    std::mt19937_64 rng(static_cast<std::uint64_t>(round));
    layPack(files, kPackSha, round, kSize, kPackFiles, [&](std::vector<char>& data) { programLike(rng, data); });
    const Fetched alone = fetch(gw.Port(), "/api/file/" + kPackSha);
    std::printf(
        "  round %d: %d packs: worst head after %6.1f ms, last whole after %5.2f s, %d of %d complete;"
        " one alone: head after %6.1f ms, whole after %5.2f s\n",
        round, kManyPacks, worstHead * 1e3, lastWhole, complete, kManyPacks, alone.head * 1e3, alone.whole);
    worstHeads.push_back(worstHead * 1e3);
    aloneHeads.push_back(alone.head * 1e3);
    lastWholes.push_back(lastWhole);
    for (int i = 0; i < kManyPacks; ++i) fs::remove_all(files + "/" + targets[static_cast<std::size_t>(i)].substr(10));
  }
  std::printf("  over %d rounds (goal: every head within 100 ms): worst head %s (one pack alone: %s), all whole %s\n",
              rounds, range(worstHeads, "%.1f-%.1f ms").c_str(), range(aloneHeads, "%.1f-%.1f ms").c_str(),
              range(lastWholes, "%.2f-%.2f s").c_str());
}

int main(int argc, char** argv) {
  ov::proc::IgnoreBrokenPipe();  // as the agent does
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string dir = (fs::temp_directory_path() / ("bench_pack_rollout_" + std::to_string(::getpid()))).string();
  const std::string files = dir + "/files";
  fs::create_directories(files);
  ::setenv("OV_AGENT_DATA_DIR", dir.c_str(), 1);
  ::setenv("OV_PLATFORM_DIR", (dir + "/platform").c_str(), 1);
  (void)ov::logx::Init(false);  // the log goes to the bench folder, not the screen
  makeFiles(files);
  auto gw = ov::bench::StartLoopbackGateway(dir, files, kPool);
  firstBytes(*gw, files, rounds);
  manyPacks(*gw, files, rounds);

  // The archive-sized file: the bytes of the pack's archive, as a PC receives them.
  layRolloutPack(files, 0);
  const Fetched archive = fetch(gw->Port(), "/api/file/" + kPackSha);
  if (archive.status != 200 || !archive.complete) {
    std::fprintf(stderr, "the pack's archive: status %d, %s\n", archive.status, archive.complete ? "complete" : "cut");
    return 1;
  }
  writeFile(files + "/" + kArchiveSha, std::vector<char>(archive.body.begin(), archive.body.end()));
  (void)askOnce(gw->Port(), "/api/file/" + kFileSha);  // the page cache warm for both files
  (void)askOnce(gw->Port(), "/api/file/" + kArchiveSha);
  struct Case {
    int pcs;
    std::vector<double> ratio, archiveRatio, fileCfg, packCfg, packWake;
  };
  std::vector<Case> cases{{100, {}, {}, {}, {}, {}}, {300, {}, {}, {}, {}, {}}};
  std::printf(
      "pack roll-out: a 32 MiB pack (half compressible, built anew each round) next to a 32 MiB file and a file"
      " of the archive's %.1f MiB, gateway pool %d\n",
      static_cast<double>(archive.body.size()) / (1 << 20), kPool);
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    for (Case& c : cases) {
      Probe probe(*gw);
      const Rollout file = rollOut(gw->Port(), "/api/file/" + kFileSha, c.pcs, probe.Threads());
      print("file", c.pcs, file, probe);
      c.fileCfg.push_back(probe.WorstCfg() * 1e3);
      probe.Reset();
      const Rollout zip = rollOut(gw->Port(), "/api/file/" + kArchiveSha, c.pcs, probe.Threads());
      print("zip", c.pcs, zip, probe);
      layRolloutPack(files, round * 1000 + c.pcs);
      probe.Reset();
      const Rollout pack = rollOut(gw->Port(), "/api/file/" + kPackSha, c.pcs, probe.Threads());
      print("pack", c.pcs, pack, probe);
      c.packCfg.push_back(probe.WorstCfg() * 1e3);
      c.packWake.push_back(probe.WorstWake() * 1e3);
      c.ratio.push_back(pack.seconds / file.seconds);
      c.archiveRatio.push_back(pack.seconds / zip.seconds);
    }
  }
  std::printf("over %d rounds (goals: pack within 1.5x the archive-sized file's time, other routes under 100 ms)\n",
              rounds);
  if (const std::vector<double> built = buildTimes(dir, kPackSha); !built.empty()) {
    std::printf("  the pack's archive was built (on one core) in %s each time\n", range(built, "%.0f-%.0f ms").c_str());
  }
  for (const Case& c : cases) {
    std::printf(
        "  %3d PCs: pack/archive-sized file %s, pack/folder-sized file %s; worst /api/cfg during the pack %s"
        " (during the file %s); worst wake-up %s\n",
        c.pcs, range(c.archiveRatio, "%.2f-%.2fx").c_str(), range(c.ratio, "%.2f-%.2fx").c_str(),
        range(c.packCfg, "%.0f-%.0f ms").c_str(), range(c.fileCfg, "%.0f-%.0f ms").c_str(),
        range(c.packWake, "%.0f-%.0f ms").c_str());
  }
  gw->Close();
  fs::remove_all(dir);
  return 0;
}
