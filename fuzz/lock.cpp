// The lock configuration: lock.json's JSON decoded into the record, and the record's own encoding read
// back to the same record; then the stored file (plain, as an older agent left it) loaded.
#include "lock/lock.h"

#include <cstdint>
#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ov::fuzz::Bytes(data, size);
  if (ov::Result<ov::lock::Config> c = ov::lock::Decode(text)) {
    ov::Result<ov::lock::Config> again = ov::lock::Decode(ov::lock::Encode(*c));
    ov::fuzz::Check(again.has_value() && *again == *c, "a decoded record survives its own encoding");
  }
  const std::string path = ov::fuzz::Sandbox() + "/lock.json";
  ov::fuzz::WriteFile(path, text);
  (void)ov::lock::LoadFrom(path);
  return 0;
}
