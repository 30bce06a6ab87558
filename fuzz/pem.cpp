// The PEM scanner with Go's rules, and the DER readers of what it finds (certificates, PKCS#1 keys).
// A block written by the encoder scans back to the same type and bytes.
#include <cstdint>
#include <string>

#include "base/ossl.h"
#include "fuzz.h"

namespace ossl = ov::ossl;

namespace {

// A type the encoder can write so that it scans back: printable ASCII without "-" at its ends.
bool Writable(std::string_view type) {
  if (type.empty() || type.front() == '-' || type.back() == '-') return false;
  for (char c : type) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return type.find("-----") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ov::fuzz::Bytes(data, size);
  std::string_view rest;
  (void)ossl::FirstPemBlock(text, &rest);
  for (const ossl::PemBlock& block : ossl::AllPemBlocks(text)) {
    (void)ossl::ParseCertificateDer(block.bytes);
    (void)ossl::ParseRsaPrivateKeyPkcs1Der(block.bytes);
    if (!Writable(block.type)) continue;
    std::optional<ossl::PemBlock> back = ossl::FirstPemBlock(ossl::EncodePem(block.type, block.bytes));
    ov::fuzz::Check(back && back->type == block.type && back->bytes == block.bytes, "an encoded block scans back");
  }
  // The whole input as DER too: the readers see bytes that no PEM wrapper vetted.
  (void)ossl::ParseCertificateDer(text);
  (void)ossl::ParseRsaPrivateKeyPkcs1Der(text);
  return 0;
}
