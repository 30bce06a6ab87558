// Writes the seeds that need the project's own sealing: sealed files, secret values, clcrypt lines, a
// log with sealed lines and identity records with a certificate of the fixed key. Run as
// "fuzz_seeds <corpus folder>"; it writes <corpus folder>/<target>/seed-*. The plain seeds come from
// fuzz/seeds.py.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "clcrypt/clcrypt.h"
#include "fuzz.h"
#include "identity/identity.h"
#include "logx/logx.h"
#include "lysecret/lysecret.h"
#include "paths/paths.h"
#include "sealed/sealed.h"
#include "testutil/certs.h"

namespace {

// The corpus folder from the command line. main sets it before any Seed call.
std::string root;

// Each seed is written to <root>/<target>/seed-<name>. An error from creating the folder is not
// looked at.
void Seed(const std::string& target, const std::string& name, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(root + "/" + target, ec);
  ov::fuzz::WriteFile(root + "/" + target + "/seed-" + name, content);
}

// Calls Check with false when the Result holds an error, before its value is taken out.
template <class T>
T Must(ov::Result<T> r, const char* what) {
  ov::fuzz::Check(r.has_value(), what);
  return *std::move(r);
}

void SealedSeeds() {
  // Covers a sealed JSON object, a sealed empty text, a plain file, and a malformed hex body
  // padded with whitespace.
  Seed("sealed", "sealed", Must(ov::sealed::Seal(R"({"enabled":true,"idle_minutes":5})"), "seal"));
  Seed("sealed", "sealed-empty", Must(ov::sealed::Seal(""), "seal empty"));
  Seed("sealed", "plain", R"({"agent_uid":"A-1"})");
  Seed("sealed", "bad-hex", "  LYSJ1:0a0b0c0zz\n");
}

void SecretSeeds() {
  // One strictly encoded secret, then a plain-prefixed value, a bare value with whitespace and
  // CRLF, and a short malformed blob.
  Seed("lysecret", "sealed", Must(ov::lysecret::EncodeSecretStrict("s3cret-pass"), "secret"));
  Seed("lysecret", "plain-prefix", "LYPLAIN:hunter2");
  Seed("lysecret", "bare", "  plain value \r\n");
  Seed("lysecret", "bad-blob", "LYSEC1:00ff");
}

void ClcryptSeeds() {
  // The sealer uses the harness's kPassphrase constant.
  const ov::clcrypt::Sealer sealer(ov::fuzz::kPassphrase);
  ov::json::Object record{{"t", "2026-01-01T00:00:00Z"}, {"level", "INFO"}, {"msg", "启动"}, {"n", 1.5}};
  Seed("clcrypt", "object", Must(sealer.EncryptJSON(record), "clcrypt object"));
  Seed("clcrypt", "line", Must(sealer.EncryptLine("https://127.0.0.1:8443/dl"), "clcrypt line"));
  Seed("clcrypt", "short", "AAAA");
}

// A log as the agent writes it, one part plain and one sealed, and a legacy plain log.
void LogSeeds() {
  // The logger is reset first, so Init starts from fresh state. plain is read before SetSecret and
  // sealed after it, so sealed also covers the lines written with the secret set.
  ov::logx::detail::ResetForTests();
  (void)ov::logx::Init(false);
  ov::logx::Info("服务启动", "version", "1.2.3");
  ov::logx::Warn("连接中心失败", "err", "refused\nnext");
  const std::string plain = Must(ov::files::ReadFile(ov::paths::LogFile()), "plain log");
  ov::logx::SetSecret(ov::fuzz::kPassphrase);
  ov::logx::Error("任务失败", "task_no", "T-1");
  const std::string sealed = Must(ov::files::ReadFile(ov::paths::LogFile()), "sealed log");
  // The reset is repeated so that the logger state does not carry past this function.
  ov::logx::detail::ResetForTests();
  const std::string sep(ov::fuzz::kSeparator);
  // The parts are joined with kSeparator. The second seed puts an empty part between the plain log
  // and the legacy lines.
  Seed("logx", "sealed-and-older", sealed + sep + plain + sep + plain);
  Seed("logx", "plain", plain + sep + sep + "old line one\r\nold line two\n");
}

void IdentitySeeds() {
  const std::string cert = ov::testutil::SelfSignedCertPem(ov::fuzz::FixedKey());
  ov::identity::Record r{.agentUid = "A-1",
                         .cafeId = 7,
                         .cafeName = "网吧",
                         .serverType = "cashier",
                         .endpoint = "https://127.0.0.1:8443",
                         .wsUrl = "wss://127.0.0.1:8443/ws",
                         .certPem = cert,
                         .serial = "1001"};
  Seed("identity", "record", ov::json::Write(ov::identity::ToJSON(r)));
  // This record is the same as the first except for the certificate, which comes from TestKey(0)
  // instead of the fixed key.
  r.certPem = ov::testutil::SelfSignedCertPem(ov::testutil::TestKey(0));
  Seed("identity", "other-key", ov::json::Write(ov::identity::ToJSON(r)));
  Seed("identity", "cert-only", cert);
  Seed("identity", "no-uid", R"({"cert_pem":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"})");
  Seed("pem", "cert-and-key", cert + std::string(ov::fuzz::FixedKeyPem()));
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted. Anything else prints the usage and returns 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
    return 2;
  }
  root = argv[1];
  (void)ov::fuzz::Sandbox();
  SealedSeeds();
  SecretSeeds();
  ClcryptSeeds();
  LogSeeds();
  IdentitySeeds();
  std::printf("seeds written under %s\n", root.c_str());
  return 0;
}
