// The gateway of the browser tests: the real client gateway on 127.0.0.1 with a port of the kernel's
// choice, its policy getters reading one JSON file at every call ({"seatmap": ..., "metrics": ...}) and
// a clock that moves only when told to.
//
//     seatmap_gateway POLICY_FILE FILE_DIR
//
// Prints "port <n>" once listening. Then reads commands from standard input, one a line, and answers
// each with "ok" or "error <text>": "advance <seconds>" moves the clock. Ends at the end of its input,
// so that it never outlives the test that started it.
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "clientgw/gateway.h"
#include "logx/logx.h"

namespace {

ov::json::Value member(const std::string& path, const char* key) {
  ov::Result<std::string> text = ov::files::ReadFile(path);
  if (!text) return nullptr;
  ov::Result<ov::json::Value> value = ov::json::Parse(*text);
  if (!value || !value->is_object()) return nullptr;
  const ov::json::Value* found = value->as_object().if_contains(key);
  return found ? *found : ov::json::Value(nullptr);
}

void serveCommands(ov::FakeClock& clock) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("advance ")) {
      try {
        clock.Advance(std::chrono::seconds(std::stoll(line.substr(8))));
        std::cout << "ok" << std::endl;
      } catch (const std::exception&) {
        std::cout << "error bad seconds" << std::endl;
      }
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: seatmap_gateway POLICY_FILE FILE_DIR\n";
    return 2;
  }
  const std::string policy = argv[1];
  (void)ov::logx::Init(false);  // the gateway logs; a fallback log file serves a test as well
  ov::FakeClock clock(std::chrono::system_clock::now());

  ov::clientgw::Options o;
  o.CafeID = 1001;
  o.Listen = "127.0.0.1:0";
  o.FileDir = argv[2];
  o.clock = &clock;
  o.Seatmap = [policy] { return std::make_shared<const ov::json::Value>(member(policy, "seatmap")); };
  o.Metrics = [policy] { return member(policy, "metrics"); };
  ov::Result<std::shared_ptr<ov::clientgw::Running>> gw = ov::clientgw::Start(std::move(o));
  if (!gw) {
    std::cerr << gw.error().Message() << "\n";
    return 1;
  }
  std::cout << "port " << (*gw)->Port() << std::endl;
  serveCommands(clock);
  (*gw)->Close();
  return 0;
}
