// Certificate renewal: the exchange with the center, the forced and the automatic path, serialisation.
#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/gotext.h"
#include "link/fixture.h"
#include "paths/paths.h"
#include "testutil/wait.h"

namespace ov::link::testing {
namespace {

struct PostCall {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  netx::TlsOptions tls;
  netx::Timeouts timeouts;
  std::size_t limit = 0;
};

// The center's renewal API as the poster sees it: every call recorded, answered by a function.
class FakeCenter {
 public:
  std::function<Result<netx::PostResult>(const PostCall&)> answer;

  Poster AsPoster(std::shared_ptr<FakeCenter> self) {
    return [self](const Context&, std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view body, const netx::TlsOptions& tls, const netx::Timeouts& t,
                  std::size_t limit) -> Result<netx::PostResult> {
      PostCall call{std::string(url), headers, std::string(body), tls, t, limit};
      std::function<Result<netx::PostResult>(const PostCall&)> answer;
      {
        std::lock_guard lock(self->mu_);
        self->calls_.push_back(call);
        answer = self->answer;
      }
      return answer(call);
    };
  }
  std::vector<PostCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<PostCall> calls_;
};

netx::PostResult Answer(int status, std::string body) {
  netx::PostResult r;
  r.response.status = status;
  r.response.body = std::move(body);
  return r;
}

std::string Data(const json::Object& data) {
  json::Object env{{"code", 0}, {"message", ""}, {"data", data}};
  return json::Write(env);
}

const std::int64_t kNewNotAfter = kClockStart + 400 * kDay;  // 2027-02-05

const std::string& NewCert() {
  static const std::string pem = CertPem(TestKey(0), "0c0d", kNewNotAfter);
  return pem;
}

class RenewFixture : public LinkFixture {
 protected:
  RenewFixture() {
    post_ = center_->AsPoster(center_);
    EXPECT_TRUE(files::MkdirAll(dir_.Join("data"), 0755));
  }
  void SaveIdentity() { ASSERT_TRUE(identity::UpdateRecord(identity_.record)); }
  void AnswerWith(json::Object data) {
    std::string body = Data(data);
    center_->answer = [body](const PostCall&) -> Result<netx::PostResult> { return Answer(200, body); };
  }
  identity::Record OnDisk() {
    Result<identity::Record> r = identity::Peek();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : identity::Record{};
  }

  std::shared_ptr<FakeCenter> center_ = std::make_shared<FakeCenter>();
};

using RenewNowTest = RenewFixture;

TEST_F(RenewNowTest, RenewsWithTheSameKeyAndStoresTheNewRecord) {
  identity_.record.endpoint = " https://center.test:8443/ ";
  SaveIdentity();
  const std::string ca = CertPem(TestKey(1), "01", kNewNotAfter);
  AnswerWith({{"agent_uid", "AG-0001"}, {"cafe_id", 42}, {"cert", "\n" + NewCert() + "  "}, {"ca", "  " + ca}});
  MakeClient();
  Result<json::Object> out = client_->RenewNow(Context());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(json::Write(*out),
            R"({"ok":true,"serial":"c0d","expires":"2027-02-05","endpoint":" https://center.test:8443/ ",)"
            R"("ws_url":"wss://center.test:8443/ws/agent"})");

  std::vector<PostCall> calls = center_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "https://center.test:8443/api/agent/renew");
  EXPECT_EQ(calls[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                                {"User-Agent", "ov-agent/2.0"}}));
  Result<json::Value> body = json::Parse(calls[0].body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->as_object().size(), 1u);
  EXPECT_TRUE(json::loose::Str(body->as_object(), "csr").starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(calls[0].tls.expectedPin, gotext::ToLowerASCII(kPin));
  EXPECT_EQ(calls[0].tls.pinMismatchText, "中心证书公钥与首次接入时不一致，已中止续期");
  EXPECT_EQ(calls[0].tls.roots, nullptr);
  ASSERT_EQ(calls[0].tls.clientChain.size(), 1u);
  EXPECT_EQ(calls[0].tls.clientChain[0].get(), identity_.certChain[0].get());
  EXPECT_EQ(calls[0].tls.clientKey.Get(), identity_.key.Get());
  EXPECT_EQ(calls[0].timeouts.connect, 8s);
  EXPECT_EQ(calls[0].timeouts.handshake, 10s);
  EXPECT_EQ(calls[0].timeouts.request, 25s);
  EXPECT_EQ(calls[0].timeouts.keepAlive, 30s);
  EXPECT_EQ(calls[0].limit, 262144u);

  const std::string certPem = gotext::TrimSpace(NewCert()) + "\n" + gotext::TrimSpace(ca) + "\n";
  identity::Record disk = OnDisk();
  EXPECT_EQ(disk.certPem, certPem);
  EXPECT_EQ(disk.serial, "c0d");
  EXPECT_EQ(disk.expiresAt, timefmt::FromUnix(kNewNotAfter));
  EXPECT_EQ(disk.agentUid, "AG-0001");
  EXPECT_EQ(disk.fingerprint, identity_.record.fingerprint);
  EXPECT_EQ(disk.serverPin, kPin);
  EXPECT_EQ(disk.enrolledAt, identity_.record.enrolledAt);
  EXPECT_EQ(disk.endpoint, identity_.record.endpoint);

  identity::Identity now = client_->Identity();
  EXPECT_EQ(now.record.certPem, certPem);
  EXPECT_EQ(now.certChain.size(), 2u);
  EXPECT_EQ(now.key.Get(), identity_.key.Get());
  EXPECT_EQ(now.keyPem, identity_.keyPem);
  EXPECT_TRUE(Logged("[INFO] 收到强制续期任务 serial=a1b days_left=365"));
}

struct AddressCase {
  std::string name;
  std::string endpoint, wsUrl;  // in the answer
  std::string wantEndpoint, wantWsUrl;
  bool reconnect;
};

class RenewAddress : public RenewFixture, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(RenewAddress, TakesOnlyValidNewAddresses) {
  const AddressCase& c = GetParam();
  SaveIdentity();
  AnswerWith({{"cert", NewCert()}, {"endpoint", c.endpoint}, {"ws_url", c.wsUrl}});
  MakeClient();
  Result<json::Object> out = client_->RenewNow(Context());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(json::loose::Str(*out, "endpoint"), c.wantEndpoint);
  EXPECT_EQ(json::loose::Str(*out, "ws_url"), c.wantWsUrl);
  EXPECT_EQ(OnDisk().endpoint, c.wantEndpoint);
  EXPECT_EQ(OnDisk().wsUrl, c.wantWsUrl);
  EXPECT_EQ(client_->Identity().record.wsUrl, c.wantWsUrl);
  EXPECT_EQ(out->contains("reconnect"), c.reconnect);
  EXPECT_EQ(out->contains("old_endpoint"), c.reconnect);
  if (c.reconnect) {
    EXPECT_EQ((*out)["reconnect"], true);
    EXPECT_EQ(json::loose::Str(*out, "old_endpoint"), "https://center.test:8443");
    EXPECT_TRUE(Logged("[INFO] 中心地址已迁移，待回执发出后断开重连"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenewAddress,
    ::testing::Values(
        AddressCase{"NoneGiven", "", "", "https://center.test:8443", "wss://center.test:8443/ws/agent", false},
        AddressCase{"SameAddresses", "https://center.test:8443", "wss://center.test:8443/ws/agent",
                    "https://center.test:8443", "wss://center.test:8443/ws/agent", false},
        AddressCase{"HttpEndpointIgnored", "http://moved.test", "", "https://center.test:8443",
                    "wss://center.test:8443/ws/agent", false},
        AddressCase{"EndpointTrimmed", "  https://moved.test:9443/ ", "", "https://moved.test:9443",
                    "wss://center.test:8443/ws/agent", true},
        AddressCase{"NewWsUrl", "", "wss://moved.test/ws", "https://center.test:8443", "wss://moved.test/ws", true}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  std::function<Result<netx::PostResult>()> answer;
  std::string error;  // the whole text, or its beginning when it ends with "…"
};

class RenewFailure : public RenewFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RenewFailure, LeavesTheIdentityAsItWas) {
  SaveIdentity();
  const identity::Record before = OnDisk();
  std::function<Result<netx::PostResult>()> answer = GetParam().answer;
  center_->answer = [answer](const PostCall&) { return answer(); };
  MakeClient();
  Result<json::Object> out = client_->RenewNow(Context());
  ASSERT_FALSE(out);
  std::string want = GetParam().error;
  if (want.ends_with("…")) {
    want.resize(want.size() - std::string("…").size());
    EXPECT_TRUE(out.error().Message().starts_with(want)) << out.error().Message();
  } else {
    EXPECT_EQ(out.error().Message(), want);
  }
  EXPECT_EQ(json::Write(identity::ToJSON(OnDisk())), json::Write(identity::ToJSON(before)));
  EXPECT_EQ(client_->Identity().record.certPem, identity_.record.certPem);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenewFailure,
    ::testing::Values(
        FailureCase{"NoCert", [] { return Answer(200, R"({"code":0,"message":"","data":{"cert":"  "}})"); },
                    "强制续期失败：续期响应缺少证书"},
        FailureCase{"RefusedWithoutMessage", [] { return Answer(403, R"({"code":40001,"message":""})"); },
                    "强制续期失败：HTTP 403"},
        FailureCase{"RefusedWithMessage", [] { return Answer(200, R"({"code":40002,"message":"设备已停用"})"); },
                    "强制续期失败：设备已停用"},
        FailureCase{"NotJson", [] { return Answer(502, "<html>bad gateway</html>"); },
                    "强制续期失败：中心返回格式异常（HTTP 502）"},
        FailureCase{"NoData", [] { return Answer(200, R"({"code":0})"); },
                    "强制续期失败：续期响应解析失败：unexpected end of JSON input"},
        FailureCase{"MistypedData", [] { return Answer(200, R"({"code":0,"data":{"cert":5}})"); },
                    "强制续期失败：续期响应解析失败：json: cannot unmarshal number…"},
        FailureCase{"ForeignCert",
                    [] {
                      return Answer(200, Data({{"cert", CertPem(TestKey(1), "99", kNewNotAfter)}}));
                    },
                    "强制续期失败：新证书与私钥不匹配：tls: private key does not match public key"},
        FailureCase{"NoCertificateBlock",
                    [] {
                      return Answer(200, Data({{"cert", "-----BEGIN X-----\nAAAA\n-----END X-----\n"}}));
                    },
                    "强制续期失败：新证书与私钥不匹配：tls: failed to find \"CERTIFICATE\" PEM block…"},
        FailureCase{"BodyCutShort",
                    [] {
                      netx::PostResult r = Answer(200, R"({"code")");
                      r.response.bodyError = Error("unexpected EOF");
                      return r;
                    },
                    "强制续期失败：读取响应失败：unexpected EOF"},
        FailureCase{"TransportExplained",
                    []() -> Result<netx::PostResult> {
                      return Fail(
                          Error(R"(Post "https://center.test:8443/api/agent/renew": dial tcp: connection refused)",
                                ErrKind::Refused));
                    },
                    "强制续期失败：无法连接 https://center.test:8443（对方拒绝连接）…"},
        FailureCase{"PinMismatchExplained",
                    []() -> Result<netx::PostResult> {
                      return Fail(
                          Error("Post \"https://center.test:8443/api/agent/renew\": "
                                "中心证书公钥与首次接入时不一致，已中止续期",
                                ErrKind::Certificate));
                    },
                    "强制续期失败：无法连接 https://center.test:8443。请检查本机网络、代理设置与防火墙（技术细节："
                    "中心证书公钥与首次接入时不一致，已中止续期）"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct PreconditionCase {
  std::string name;
  std::function<void(identity::Identity&)> change;
  std::string error;
};

class RenewPrecondition : public RenewFixture, public ::testing::WithParamInterface<PreconditionCase> {};

TEST_P(RenewPrecondition, FailsBeforeAnyRequest) {
  GetParam().change(identity_);
  MakeClient();
  Result<json::Object> out = client_->RenewNow(Context());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), GetParam().error);
  EXPECT_TRUE(center_->Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenewPrecondition,
    ::testing::Values(PreconditionCase{"NoKey", [](identity::Identity& id) { id.key = ossl::Key(); },
                                       "强制续期失败：设备身份不完整"},
                      PreconditionCase{"BlankEndpoint", [](identity::Identity& id) { id.record.endpoint = " // "; },
                                       "强制续期失败：身份文件缺少接入地址"},
                      PreconditionCase{"NoServerPin", [](identity::Identity& id) { id.record.serverPin.clear(); },
                                       "强制续期失败：设备身份缺少中心公钥指纹，请重新接入"}),
    [](const ::testing::TestParamInfo<PreconditionCase>& info) { return info.param.name; });

TEST_F(RenewNowTest, SaveFailureKeepsTheOldIdentityInMemory) {
  ASSERT_TRUE(files::MkdirAll(paths::IdentityFile() + ".tmp", 0755));  // the record's temporary is a folder
  AnswerWith({{"cert", NewCert()}});
  MakeClient();
  Result<json::Object> out = client_->RenewNow(Context());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("强制续期失败：保存新证书失败：")) << out.error().Message();
  EXPECT_EQ(client_->Identity().record.serial, "a1b");
}

// ---- Automatic renewal ----------------------------------------------------------------------------------

using RenewAuto = RenewFixture;

TEST_F(RenewAuto, With31DaysLeftNothingHappens) {
  identity_ = SampleIdentity(31);
  AnswerWith({{"cert", NewCert()}});
  StartRun();
  clock_.WaitSleep(800ms);
  EXPECT_TRUE(center_->Calls().empty());
  EXPECT_FALSE(Logged("证书临近到期"));
}

TEST_F(RenewAuto, With30DaysLeftRenewsBeforeTheConnectionAttemptWhichUsesTheNewCertificate) {
  identity_ = SampleIdentity(30);
  SaveIdentity();
  std::atomic<std::size_t> dialsAtPost{99};
  std::string body = Data({{"cert", NewCert()}});
  center_->answer = [this, body, &dialsAtPost](const PostCall&) -> Result<netx::PostResult> {
    dialsAtPost = dialer_->Calls();
    return Answer(200, body);
  };
  std::shared_ptr<FakeConn> conn = AcceptingConn();
  dialer_->Add(conn);
  StartRun();
  WaitSession(conn);
  EXPECT_EQ(dialsAtPost, 0u);
  EXPECT_EQ(center_->Calls().size(), 1u);
  EXPECT_TRUE(Logged("[INFO] 证书临近到期，开始自动续期 days_left=30 serial=a1b"));
  EXPECT_TRUE(Logged("[INFO] 证书已自动续期 serial=c0d expires=2027-02-05"));
  EXPECT_EQ(json::loose::Str(conn->Frames()[0], "cert_serial"), "c0d");
  netx::WsDialOptions dial = dialer_->Call(0);
  ASSERT_FALSE(dial.clientChain.empty());
  EXPECT_EQ(*ossl::CertificateDer(dial.clientChain[0].get()), ossl::FirstPemBlock(NewCert())->bytes);
  EXPECT_EQ(OnDisk().serial, "c0d");
}

TEST_F(RenewAuto, AFailedAttemptIsNotRepeatedWithinTheHour) {
  identity_ = SampleIdentity(30);
  center_->answer = [](const PostCall&) -> Result<netx::PostResult> {
    return Fail(Error("i/o timeout", ErrKind::Timeout));
  };
  StartRun();
  clock_.WaitSleep(800ms);
  EXPECT_EQ(center_->Calls().size(), 1u);
  EXPECT_TRUE(Logged("[WARN] 自动续期失败，本次继续使用原证书 err=连接 "));
  EXPECT_TRUE(Logged("days_left=30"));
  clock_.Advance(800ms);
  clock_.WaitSleep(1600ms);
  EXPECT_EQ(center_->Calls().size(), 1u);
  EXPECT_EQ(dialer_->Calls(), 2u);
  clock_.Advance(1h);
  clock_.WaitSleep(3200ms);
  EXPECT_EQ(center_->Calls().size(), 2u);
}

TEST_F(RenewAuto, AForcedRenewalAlsoHoldsOffTheAutomaticOneForAnHour) {
  identity_ = SampleIdentity(30);
  center_->answer = [](const PostCall&) -> Result<netx::PostResult> { return Answer(500, "x"); };
  MakeClient();
  ASSERT_FALSE(client_->RenewNow(Context()));
  StartRun();
  clock_.WaitSleep(800ms);
  EXPECT_EQ(center_->Calls().size(), 1u);
}

TEST_F(RenewAuto, ConcurrentRenewalsRunOneAtATimeAndTheLastInstalledIsOnDisk) {
  SaveIdentity();
  constexpr int kCalls = 4;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, maxInside = 0, served = 0, released = 0;
  std::vector<std::string> presented;  // the client certificate of each request, as DER
  center_->answer = [&](const PostCall& call) -> Result<netx::PostResult> {
    std::unique_lock lock(mu);
    maxInside = std::max(maxInside, ++inside);
    presented.push_back(*ossl::CertificateDer(call.tls.clientChain.at(0).get()));
    const int mine = served++;
    cv.notify_all();
    cv.wait(lock, [&] { return released > mine; });
    --inside;
    std::string cert = CertPem(TestKey(0), "100" + std::to_string(mine), kNewNotAfter + mine);
    return Answer(200, Data({{"cert", cert}}));
  };
  MakeClient();
  std::atomic<int> announced{0};
  std::vector<std::thread> threads;
  std::vector<std::string> serials(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      ++announced;
      Result<json::Object> out = client_->RenewNow(Context());
      if (out) serials[static_cast<std::size_t>(i)] = json::loose::Str(*out, "serial");
    });
  }
  for (int i = 0; i < kCalls; ++i) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return served > i; }));
    lock.unlock();
    ASSERT_TRUE(testutil::WaitUntil([&] { return announced == kCalls; }));
    lock.lock();
    ++released;
    cv.notify_all();
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(maxInside, 1);
  ASSERT_EQ(presented.size(), static_cast<std::size_t>(kCalls));
  // Each renewal started from the identity the previous one installed.
  for (int i = 1; i < kCalls; ++i) EXPECT_NE(presented[i], presented[i - 1]) << i;
  for (const std::string& s : serials) EXPECT_FALSE(s.empty());
  const std::string last = client_->Identity().record.serial;
  EXPECT_EQ(last, "1003");
  EXPECT_EQ(OnDisk().serial, last);
}

}  // namespace
}  // namespace ov::link::testing
