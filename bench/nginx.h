// nginx as the reference of the benchmarks that send files or fixed bytes: one worker in one process
// (so its CPU time is the one process's), sendfile on, serving a folder on a loopback port of the
// system's choice, when /usr/sbin/nginx is there (scripts/bench installs it).
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace ov::bench {

class Nginx {
 public:
  // Writes its configuration and files into dir and serves root, answering with defaultType; up()
  // once it accepts connections, not up when it is not installed or does not come up within 5 s.
  Nginx(const std::string& dir, const std::string& root, std::string_view defaultType) : port_(freePort()) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) return;
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
                        << "error_log " << dir << "/nginx-error.log;\n"
                        << "events { worker_connections 64; }\n"
                        << "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
                        << "  server { listen 127.0.0.1:" << port_ << "; root " << root << ";\n"
                        << "    location / { default_type \"" << defaultType << "\"; } } }\n";
    pid_ = ::fork();
    if (pid_ < 0) {
      pid_ = 0;
      return;
    }
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int tries = 0; tries < 500; ++tries) {
      if (accepts()) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool up() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // A port that was free a moment ago.
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return bound ? ntohs(a.sin_port) : 0;
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port_);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace ov::bench
