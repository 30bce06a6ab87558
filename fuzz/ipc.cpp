// The loopback channel: the published ipc.json read back (first part), the routes' answers to a path
// and body (second and third parts), and the same input as an HTTP request to the channel's real
// server on 127.0.0.1 (the rest of the input after the first part, in the request form of
// fuzz::RequestOf, with the channel's token unless the header lines bring their own X-Token).
#include "ipc/ipc.h"

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz.h"

namespace json = ov::json;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

ov::ipc::Handler& Channel() {
  static ov::ipc::Handler* handler = [] {
    auto* h = new ov::ipc::Handler();  // serves until the process ends
    h->OnState = [](bool, const std::string&, const std::string&) {};
    h->OnVerify = [](const std::string& code) { return code == "123456"; };
    h->OnRequestCode = [] { return ov::Result<std::string>("654321"); };
    h->OnStats = [] { return json::Value(json::Object{{"cpu", 12.5}}); };
    return h;
  }();
  return *handler;
}

int Port() {
  static const int port = [] {
    (void)ov::fuzz::Sandbox();
    ov::Result<int> p = Channel().Listen(std::string(kToken));
    ov::fuzz::Check(p.has_value(), "the channel listens");
    return *p;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int port = Port();
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), 2);
  ov::fuzz::WriteFile(ov::ipc::InfoPath(), parts[0]);
  if (ov::Result<ov::ipc::Info> info = ov::ipc::ReadInfo()) {
    ov::fuzz::Check(info->port > 0 && info->port <= 65535 && !info->token.empty(), "a read channel is complete");
  }
  const std::vector<std::string_view> route = ov::fuzz::Split(parts[1], 2);
  Channel().SetCommand("lock:manual");
  const ov::ipc::Answer a = Channel().Route(ov::ipc::Request{std::string(route[0]), std::string(route[1])});
  if (a.status == 200) ov::fuzz::Check(json::Parse(a.body).has_value(), "a route's answer is JSON");
  (void)ov::ipc::TokenMatches(route[0], kToken);

  std::string headers;
  if (parts[1].find("X-Token") == std::string_view::npos) headers = "X-Token: " + std::string(kToken) + "\r\n";
  const std::string answer = ov::fuzz::LoopbackExchange(port, ov::fuzz::RequestOf(parts[1], headers));
  (void)answer;
  return 0;
}
