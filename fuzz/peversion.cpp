// The PE version reader: the fixed version of an image given as bytes, and the same image read from a
// file through the drive table, as the diskless detection reads the programs it finds.
#include "peversion/peversion.h"

#include <cstdint>
#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view image = ov::fuzz::Bytes(data, size);
  const std::optional<ov::peversion::FixedVersion> fixed = ov::peversion::ReadFixedVersion(image);
  const std::string text = ov::peversion::FormatVersion(fixed);

  const std::string path = ov::fuzz::Sandbox() + "/input.exe";
  ov::fuzz::WriteFile(path, image);
  // The file and the bytes are the same image: both readers must agree.
  ov::fuzz::Check(ov::peversion::FileVersion(path) == text, "the file's version is the bytes' version");
  return 0;
}
