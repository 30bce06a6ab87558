// A soak of the loopback channel: 10,000 requests of the lock-screen client against the service's
// handler, next to the baseline of 10,000 plain TCP connections (connect, close) to a loopback
// listener. Prints the time per request of both, and the descriptors and threads of the process
// before and after: nothing may be left behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ipc/ipc.h"

namespace {

constexpr int kRequests = 10000;

int entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

double perRequestMicros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count() / kRequests;
}

}  // namespace

int main() {
  char dir[] = "/tmp/ov-ipc-soak-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv("OV_AGENT_DATA_DIR", dir, 1);

  ov::ipc::Handler handler;
  handler.OnStats = [] { return ov::json::Value(ov::json::Object{{"cpu_usage", 12}}); };
  const std::string token = ov::ipc::NewToken();
  ov::Result<int> port = handler.Listen(token);
  if (!port) return 1;
  const ov::ipc::Client client(ov::ipc::Info{*port, token});
  (void)client.Stats();  // the first request sets up what stays for the process

  const int fdsBefore = entries("/proc/self/fd"), threadsBefore = entries("/proc/self/task");
  auto t0 = std::chrono::steady_clock::now();
  int failures = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (i % 2 == 0) handler.SetCommand("unlock");
    const std::string got = client.Command();
    failures += (i % 2 == 0 && got != "unlock") ? 1 : 0;
  }
  const auto channel = std::chrono::steady_clock::now() - t0;

  // Baseline: plain connections to a loopback listener that accepts and closes.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 128) != 0) return 1;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread acceptor([lfd] {
    for (int i = 0; i < kRequests; ++i) {
      const int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) continue;
      char b = 0;
      if (::read(c, &b, 1) == 1) (void)!::write(c, &b, 1);
      ::close(c);
    }
  });
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char b = 'x';
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::write(c, &b, 1) == 1)
      (void)!::read(c, &b, 1);
    ::close(c);
  }
  acceptor.join();
  const auto plain = std::chrono::steady_clock::now() - t0;
  ::close(lfd);

  // The server's side of the last connections ends on its own thread: give it a moment.
  int fdsAfter = entries("/proc/self/fd");
  for (int i = 0; i < 200 && fdsAfter > fdsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fdsAfter = entries("/proc/self/fd");
  }
  const int threadsAfter = entries("/proc/self/task");
  std::printf("channel requests: %d, failures: %d, %.1f us per request\n", kRequests, failures,
              perRequestMicros(channel));
  std::printf("baseline plain loopback exchange: %.1f us per connection (ratio %.1f)\n", perRequestMicros(plain),
              perRequestMicros(channel) / perRequestMicros(plain));
  std::printf("descriptors before %d after %d; threads before %d after %d\n", fdsBefore, fdsAfter, threadsBefore,
              threadsAfter);
  return (failures == 0 && fdsAfter <= fdsBefore && threadsAfter <= threadsBefore) ? 0 : 1;
}
