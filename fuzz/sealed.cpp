// The reader of sealed files ("LYSJ1:" + hex): the content opened directly and as a file, and a plain
// file sealed in place, which then opens to its old content.
#include "sealed/sealed.h"

#include <cstdint>
#include <string>

#include "fuzz.h"

namespace {

void SealedFile(std::string_view content) {
  (void)ov::sealed::IsSealed(content);
  ov::Result<std::string> plain = ov::sealed::Open(content);
  const std::string path = ov::fuzz::Sandbox() + "/data/sealed.json";
  ov::fuzz::WriteFile(path, content);
  ov::Result<std::string> read = ov::sealed::ReadFile(path);
  ov::fuzz::Check(read.has_value() == plain.has_value() && (!read || *read == *plain), "ReadFile opens as Open");
  if (!plain) return;
  if (ov::sealed::NeedsMigration(path) && ov::sealed::MigrateFile(path)) {
    ov::Result<std::string> migrated = ov::sealed::ReadFile(path);
    ov::fuzz::Check(migrated.has_value() && *migrated == *plain, "a migrated file opens to its old content");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ov::fuzz::Sandbox();
  SealedFile(ov::fuzz::Bytes(data, size));
  return 0;
}
