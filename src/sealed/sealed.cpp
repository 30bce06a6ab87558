/*
 * Seals small secrets at rest with the platform's data-protection call, bound to the local machine
 * and to an entropy fixed by the build, and stores the result as kPrefix followed by hex. Open
 * returns content without the prefix unchanged, so plain files still read as before. WriteFile and
 * ReadFile add host-path translation, an atomic owner-only write and a size limit. NeedsMigration
 * and MigrateFile find a plain file and rewrite it sealed.
 */
#include "sealed/sealed.h"

#include "base/buildinfo.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "platform/dataprotect.h"
#include "platform/drives.h"

namespace ov::sealed {

namespace {

namespace dp = ov::platform::dataprotect;

constexpr unsigned kFlags = dp::kUIForbidden | dp::kLocalMachine;  // 5
// Owner read and write only.
constexpr mode_t kFileMode = 0600;
// The largest sealed file, the identity record with its certificate chain, is some KiB of hex; no real
// one comes near this limit.
constexpr std::size_t kFileLimit = 1024 * 1024;

// The optional entropy of every sealed file: SHA-256 of the build's fixed label.
std::string Entropy() { return ossl::Sha256Bytes(build::SealedEntropyLabel()); }

}  // namespace

Result<std::string> Seal(std::string_view plain) {
  Result<std::string> blob = dp::Protect(plain, Entropy(), kFlags);
  if (!blob) return FailWrap("CryptProtectData 失败：", blob.error());
  std::string text(kPrefix);
  text += encoding::HexEncode(*blob);
  return text;
}

Result<std::string> Open(std::string_view content) {
  std::string_view trimmed = gotext::TrimSpaceView(content);
  // Content without the prefix is returned as it was, untrimmed.
  if (trimmed.size() < kPrefix.size() || !trimmed.starts_with(kPrefix)) return std::string(content);
  Result<std::string> blob = encoding::HexDecode(trimmed.substr(kPrefix.size()));
  if (!blob) return Fail("密文格式损坏", ErrKind::Invalid);
  // A prefix with no hex after it is rejected as empty.
  if (blob->empty()) return Fail("密文为空", ErrKind::Invalid);
  Result<std::string> plain = dp::Unprotect(*blob, Entropy(), kFlags);
  if (!plain) return FailWrap("CryptUnprotectData 失败（换了机器或文件损坏）：", plain.error());
  return plain;
}

bool IsSealed(std::string_view content) { return gotext::TrimSpaceView(content).starts_with(kPrefix); }

Result<void> WriteFile(std::string_view path, std::string_view plain) {
  Result<std::string> text = Seal(plain);
  if (!text) return Fail(text.error());
  return files::ReplaceAtomic(platform::drives::HostPath(path), *text, kFileMode);
}

Result<std::string> ReadFile(std::string_view path) {
  Result<std::string> content = files::ReadRegular(platform::drives::HostPath(path), kFileLimit);
  if (!content) return content;
  return Open(*content);
}

bool NeedsMigration(std::string_view path) {
  Result<std::string> content = files::ReadRegular(platform::drives::HostPath(path), kFileLimit);
  // A missing, unreadable or empty file needs no migration.
  return content && !content->empty() && !IsSealed(*content);
}

Result<void> MigrateFile(std::string_view path) {
  const std::string host = platform::drives::HostPath(path);
  Result<std::string> content = files::ReadRegular(host, kFileLimit);
  if (!content) {
    // A missing file, an empty file and a sealed file all count as success with nothing written.
    if (content.error().Kind() == ErrKind::NotFound) return {};
    return Fail(content.error());
  }
  if (content->empty() || IsSealed(*content)) return {};
  // Open returns unsealed content unchanged, so the whole file, whitespace included, is sealed.
  Result<std::string> plain = Open(*content);
  if (!plain) return Fail(plain.error());
  Result<std::string> text = Seal(*plain);
  if (!text) return Fail(text.error());
  return files::ReplaceAtomic(host, *text, kFileMode);
}

}  // namespace ov::sealed
