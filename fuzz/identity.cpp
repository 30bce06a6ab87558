// The identity's load checks over a stored record (identity.json, sealed as the agent writes it) with
// the fixed key in the key file, and the certificate checks on the record's cert_pem text.
#include "identity/identity.h"

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "paths/paths.h"
#include "sealed/sealed.h"

namespace {

// Writes the key file (and a first record) once per process.
void StoreKey() {
  static const bool stored = [] {
    ov::Result<void> saved = ov::identity::Save(ov::fuzz::FixedKey(), ov::identity::Record{.agentUid = "A-1"});
    ov::fuzz::Check(saved.has_value(), "the key file is written");
    return true;
  }();
  (void)stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ov::fuzz::Sandbox();
  StoreKey();
  const std::string_view text = ov::fuzz::Bytes(data, size);
  ov::Result<void> written = ov::sealed::WriteFile(ov::paths::IdentityFile(), text);
  ov::fuzz::Check(written.has_value(), "identity.json is written");
  (void)ov::identity::Peek();
  if (ov::Result<ov::identity::Identity> id = ov::identity::Load()) {
    (void)id->DaysLeft();
    (void)ov::json::Write(ov::identity::ToJSON(id->record));
  }
  // The certificate checks on the text itself, as a record's cert_pem.
  (void)ov::identity::ParseCert(text);
  (void)ov::identity::PairCertificates(text, ov::fuzz::FixedKey());
  return 0;
}
