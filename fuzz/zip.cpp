// The zip reader over an archive file: the central directory, then every entry through the reader,
// its data copied to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz.h"
#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = ov::fuzz::Sandbox() + "/input.zip";
  ov::fuzz::WriteFile(path, ov::fuzz::Bytes(data, size));

  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    if (auto entries = ov::zip::ReadDirectory(fd)) (void)ov::zip::DeclaredTotal(*entries);
    ::close(fd);
  }

  ov::Result<ov::zip::Reader> reader = ov::zip::Reader::Open(path);
  if (!reader) return 0;
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ov::fuzz::Check(sink >= 0, "open /dev/null");
  for (;;) {
    ov::Result<std::optional<ov::zip::Entry>> entry = reader->Next();
    if (!entry || !entry->has_value()) break;
    if ((*entry)->type != ov::zip::EntryType::File) continue;
    if (!reader->CopyTo(sink, "/dev/null")) break;
  }
  ::close(sink);
  return 0;
}
