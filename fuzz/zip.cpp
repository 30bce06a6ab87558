// The zip reader over an archive file: the central directory, then every entry through the reader,
// its data copied to /dev/null; then the strict extraction of the same archive into a folder, after
// which nothing stands outside that folder and no link inside it.
#include "zip/zip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz.h"
#include "zip/extract.h"

namespace {

namespace fs = std::filesystem;

// The names in the sandbox folder but the extraction's own.
std::set<std::string> besideOut() {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(ov::fuzz::Sandbox())) {
    if (e.path().filename() != "out") names.insert(e.path().filename().string());
  }
  return names;
}

// Extracts into a fresh folder beside the input, with caps that keep a bomb small.
void extract(const std::string& path) {
  const std::string out = ov::fuzz::Sandbox() + "/out";
  std::error_code ec;
  fs::remove_all(out, ec);
  const std::set<std::string> before = besideOut();
  ov::Result<ov::zip::Reader> reader = ov::zip::Reader::Open(path);
  if (!reader) return;
  ov::Result<ov::files::Fd> folder = ov::zip::OpenTarget(out, out);
  ov::fuzz::Check(folder.has_value(), "open the extraction folder");
  ov::zip::ExtractOptions options;
  options.totalCap = 4u << 20;
  options.entryCap = 4u << 20;
  options.specials = ov::zip::Specials::Skip;                    // go on past them
  (void)ov::zip::Extract(*reader, folder->Get(), out, options);  // any outcome; the tree is checked below

  ov::fuzz::Check(besideOut() == before, "the extraction wrote beside its folder");
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
    ov::fuzz::Check(!it->is_symlink(), "the extraction made a link: " + it->path().string());
  }
  fs::remove_all(out, ec);
}

}  // namespace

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
  extract(path);
  return 0;
}
