// The shared set-up of the link's tests: keys and certificates, a sample identity, and a fixture with a
// private data folder, the log, the test clock, the fake dialer and a recording upkeep.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ossl.h"
#include "identity/identity.h"
#include "link/fakes.h"
#include "logx/logx.h"
#include "testutil/certs.h"
#include "testutil/testutil.h"

namespace ov::link::testing {

// RSA keys made once per test binary: 0 the device's, 1 a stranger's.
using testutil::TestKey;

// A self-signed certificate of key with the serial (hex) and expiry.
inline std::string CertPem(const ossl::Key& key, const std::string& serialHex, std::int64_t notAfterUnix) {
  return testutil::SelfSignedCertPem(key, {.serialHex = serialHex, .notAfterUnix = notAfterUnix, .cn = "ov-agent"});
}

inline constexpr std::int64_t kClockStart = 1767225600;  // TestClock's wall time at zero
inline constexpr std::int64_t kDay = 86400;
inline const std::string kPin = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

// The device's identity with a certificate that expires daysLeft days (and an hour) after the clock's
// start.
inline identity::Identity SampleIdentity(std::int64_t daysLeft = 365) {
  identity::Identity id;
  const std::int64_t notAfter = kClockStart + daysLeft * kDay + 3600;
  id.record.agentUid = "AG-0001";
  id.record.cafeId = 42;
  id.record.serverType = "game_main";
  id.record.endpoint = "https://center.test:8443";
  id.record.wsUrl = "wss://center.test:8443/ws/agent";
  id.record.certPem = CertPem(TestKey(0), "0a1b", notAfter);
  id.record.serial = "a1b";
  id.record.expiresAt = timefmt::FromUnix(notAfter);
  id.record.enrolledAt = timefmt::FromUnix(kClockStart - 10 * kDay);
  id.record.fingerprint = std::string(64, 'f');
  id.record.serverPin = kPin;
  id.key = TestKey(0);
  Result<ossl::X509Ptr> cert = ossl::ParseCertificateDer(ossl::FirstPemBlock(id.record.certPem)->bytes);
  id.certChain.emplace_back(cert->release(), X509_free);
  id.keyPem = *ossl::RsaPrivateKeyPkcs1Pem(TestKey(0));
  return id;
}

// n bytes of value b.
inline RandomSource FixedRandom(unsigned char b) {
  return [b](std::size_t n) -> Result<std::string> { return std::string(n, static_cast<char>(b)); };
}

class LinkFixture : public ::testing::Test {
 protected:
  LinkFixture()
      : dataEnv_("OV_AGENT_DATA_DIR", dir_.Join("data")),
        platformEnv_("OV_PLATFORM_DIR", dir_.Join("platform")),
        programDataEnv_("ProgramData", dir_.Join("pd")),
        programDataUpper_("PROGRAMDATA", std::nullopt) {
    logx::detail::ResetForTests();
    EXPECT_EQ(logx::Init(false), std::nullopt);
  }
  ~LinkFixture() override {
    runner_.reset();
    client_.reset();
    logx::Close();
    logx::detail::ResetForTests();
  }

  // The nonce that the fixed random source gives.
  std::string Nonce() const { return encoding::HexEncode(std::string(16, static_cast<char>(randomByte_))); }

  static std::string AckText(const std::string& nonce, const std::string& policy = "{}", std::int64_t serverTime = 0) {
    return R"({"type":"hello.ack","nonce":")" + nonce + R"(","server_time":)" + std::to_string(serverTime) +
           R"(,"policy":)" + policy + "}";
  }

  std::shared_ptr<FakeConn> NewConn() { return std::make_shared<FakeConn>(clock_); }
  // A connection whose center acknowledges hello with the policy.
  std::shared_ptr<FakeConn> AcceptingConn(const std::string& policy = "{}", std::int64_t serverTime = 0) {
    std::shared_ptr<FakeConn> conn = NewConn();
    conn->PushText(AckText(Nonce(), policy, serverTime));
    return conn;
  }

  Options MakeOptions() {
    Options opts;
    opts.clock = clock_;
    opts.dial = dialer_->AsDialer(dialer_);
    opts.random = random_ ? random_ : FixedRandom(randomByte_);
    opts.upkeep = upkeep_;
    opts.post = post_;
    return opts;
  }
  std::shared_ptr<Client> MakeClient() {
    client_ = Client::New(identity_, MakeOptions());
    return client_;
  }
  void StartRun() {
    if (!client_) MakeClient();
    runner_ = std::make_unique<Runner>();
    runner_->Start(client_);
  }
  // Waits until a session is up: its first report written and its three threads parked.
  void WaitSession(const std::shared_ptr<FakeConn>& conn, std::size_t reports = 1) {
    conn->WaitFor("report.server", reports);
    clock_.WaitParked(3);
  }

  static std::vector<std::string> Log() { return logx::Tail(1000); }
  static int Count(const std::string& text) {
    std::vector<std::string> lines = Log();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  static bool Logged(const std::string& text) { return Count(text) > 0; }

  testutil::TempDir dir_;
  testutil::ScopedEnv dataEnv_, platformEnv_, programDataEnv_, programDataUpper_;
  TestClock clock_;
  std::shared_ptr<FakeDialer> dialer_ = std::make_shared<FakeDialer>();
  std::shared_ptr<RecordingUpkeep> upkeep_ = std::make_shared<RecordingUpkeep>();
  unsigned char randomByte_ = 0;
  RandomSource random_;
  Poster post_;
  identity::Identity identity_ = SampleIdentity();
  std::shared_ptr<Client> client_;
  std::unique_ptr<Runner> runner_;
};

}  // namespace ov::link::testing
