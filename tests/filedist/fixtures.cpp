#include "filedist/fixtures.h"

namespace ov::filedist::testing {

Progress Recorder::Callback() {
  return [this](std::string_view stage, int percent, std::int64_t transferred, std::int64_t total,
                std::string_view message) {
    steps.push_back(Step{std::string(stage), percent, transferred, total, std::string(message)});
    if (onStep) onStep(steps.back());
  };
}

std::vector<std::string> Recorder::Messages(std::string_view stage) const {
  std::vector<std::string> out;
  for (const Step& s : steps) {
    if (s.stage == stage && !s.message.empty()) out.push_back(s.message);
  }
  return out;
}

Request SendTest::Simple(std::string body, std::string name, std::string action) {
  source_.answers["http://src.test/1"] = Answer{.body = std::move(body)};
  return Request{
      .urls = {"http://src.test/1"}, .fileName = std::move(name), .destDir = dest_, .action = std::move(action)};
}

}  // namespace ov::filedist::testing
