// The flag parser with Go's semantics over an argument vector (one argument per line of the input),
// with string, bool and integer flags defined.
#include "base/flag.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view text = ov::fuzz::Bytes(data, size);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    args.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  std::ostringstream err;
  ov::flag::FlagSet set("fuzz", err);
  std::string code, endpoint;
  bool yes = false, json = false;
  long long timeout = 0;
  set.String("code", &code, "", "the install code");
  set.String("endpoint", &endpoint, "https://127.0.0.1", "the center");
  set.Bool("yes", &yes, false, "no questions");
  set.Bool("json", &json, true, "one JSON line");
  set.Int("timeout", &timeout, 25, "seconds");
  (void)set.Parse(args);
  (void)set.Args();
  (void)set.IsSet("code");
  set.Usage();
  return 0;
}
