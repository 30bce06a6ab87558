#include "base/noproxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testutil/testutil.h"

namespace ov::noproxy {
namespace {

TEST(NoProxy, BypassRules) {
  struct Case {
    std::string noProxy, host;
    std::uint16_t port;
    bool direct;
  } cases[] = {
      {"", "center.example.com", 443, false},
      {"", "localhost", 443, true},
      {"", "127.8.9.10", 443, true},
      {"", "::1", 443, true},
      {"*", "center.example.com", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "center.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "example.com", 443, false},
      {".example.com", "center.example.com", 443, true},
      {"*.example.com", "center.example.com", 443, true},
      {" other.org , EXAMPLE.com ", "Center.Example.COM", 443, true},
      {"example.com:8443", "center.example.com", 443, false},
      {"example.com:8443", "center.example.com", 8443, true},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.1.2.3", 443, false},
      {"192.168.1.5", "192.168.1.5", 443, true},
      {"192.168.1.5", "192.168.1.6", 443, false},
      {"[fd00::1]:443", "fd00::1", 443, true},
      {"fd00::/8", "fd12::1", 443, true},
      {",,", "center.example.com", 443, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bypass(c.noProxy, c.host, c.port), c.direct)
        << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host << ":" << c.port;
  }
}

TEST(NoProxy, FirstSetVariableWins) {
  struct Case {
    std::optional<std::string> upper, lower;
    std::string want;
  } cases[] = {
      {"http://a:1", "http://b:2", "http://a:1"},
      {std::nullopt, "http://b:2", "http://b:2"},
      {"", "http://b:2", "http://b:2"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv a("OV_TEST_PROXY", c.upper), b("ov_test_proxy", c.lower);
    EXPECT_EQ(FromEnv("OV_TEST_PROXY", "ov_test_proxy"), c.want);
  }
}

}  // namespace
}  // namespace ov::noproxy
