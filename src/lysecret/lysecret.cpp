/*
 * Converts secret values between the sealed hex form and plain text, and reads and writes them as
 * files. EncodeSecretStrict seals a value through the platform data-protection call and prefixes
 * kSealedPrefix. DecodeSecret chooses by prefix and hands sealed text to OpenSealed, which undoes
 * the hex and protection steps. The file readers map the path through drives::HostPath, read at
 * most kFileLimit bytes and trim the content before decoding. The strict writer seals first, so a
 * value that cannot be sealed never touches the disk, then writes a temporary file and renames it
 * over the target.
 */
#include "lysecret/lysecret.h"

#include "base/encoding.h"
#include "base/files.h"
#include "base/gotext.h"
#include "platform/dataprotect.h"
#include "platform/drives.h"

namespace ov::lysecret {

namespace {

namespace dp = ov::platform::dataprotect;

constexpr unsigned kProtectFlags = dp::kLocalMachine;  // 4
constexpr unsigned kUnprotectFlags = 0;
constexpr mode_t kFileMode = 0644;
// A secret file holds one short value (a password, a list of a few servers) hex-encoded; no real one
// comes near this limit.
constexpr std::size_t kFileLimit = 1024 * 1024;

// Requires text to start with kSealedPrefix; DecodeSecret checks that before calling. An empty
// blob or an empty opened value fails, so a sealed text never yields an empty secret.
Result<std::string> OpenSealed(std::string_view text) {
  Result<std::string> blob = encoding::HexDecode(text.substr(kSealedPrefix.size()));
  if (!blob) return FailWrap("malformed LYSEC1 payload: ", blob.error());
  if (blob->empty()) return Fail("empty blob");
  Result<std::string> plain = dp::Unprotect(*blob, {}, kUnprotectFlags);
  if (!plain) {
    // A failure with a system code is passed on as it is; only one without a code gets the generic
    // text below.
    if (plain.error().SysCode() != 0) return Fail(plain.error());
    return Fail("CryptUnprotectData failed (wrong machine or corrupted blob?)");
  }
  if (plain->empty()) return Fail("CryptUnprotectData returned empty data");
  return plain;
}

}  // namespace

Result<std::string> EncodeSecretStrict(std::string_view text) {
  if (text.empty()) return Fail("empty blob");
  Result<std::string> blob = dp::Protect(text, {}, kProtectFlags);
  if (!blob) {
    if (blob.error().SysCode() != 0) return Fail(blob.error());
    return Fail("CryptProtectData failed");
  }
  if (blob->empty()) return Fail("CryptProtectData returned empty data");
  std::string out(kSealedPrefix);
  out += encoding::HexEncode(*blob);
  return out;
}

Result<std::string> DecodeSecret(std::string_view text) {
  if (text.starts_with(kSealedPrefix)) return OpenSealed(text);
  // "LYPLAIN:" alone gives an empty value without failing, and so does an empty bare text on the
  // next line.
  if (text.starts_with(kPlainPrefix)) return std::string(text.substr(kPlainPrefix.size()));
  return std::string(text);
}

Result<std::string> ReadSecretFile(std::string_view path) {
  Result<std::string> content = files::ReadRegular(platform::drives::HostPath(path), kFileLimit);
  if (!content) return content;
  return DecodeSecret(gotext::TrimSpaceView(*content));
}

Result<std::string> ReadSecretFileStrict(std::string_view path) {
  Result<std::string> content = files::ReadRegular(platform::drives::HostPath(path), kFileLimit);
  if (!content) return content;
  std::string_view trimmed = gotext::TrimSpaceView(*content);
  // The prefix is checked on the trimmed content, so leading white space in the file is allowed,
  // while the plain and bare forms fail here.
  if (!trimmed.starts_with(kSealedPrefix)) return Fail("sensitive config is not DPAPI-encrypted");
  return DecodeSecret(trimmed);
}

Result<void> WriteSecretFileStrict(std::string_view givenPath, std::string_view text) {
  const std::string path = platform::drives::HostPath(givenPath);
  Result<std::string> encoded = EncodeSecretStrict(text);
  if (!encoded) return Fail(encoded.error());
  // The directory is created before the temporary file is written, so the first write into a new
  // folder succeeds.
  if (Result<void> made = files::MkdirAll(files::Dir(path), 0755); !made) return made;
  const std::string tmp = path + ".tmp";
  if (Result<void> written = files::WriteFile(tmp, *encoded, kFileMode); !written) return written;
  Result<void> renamed = files::Rename(tmp, path);
  if (renamed) return {};
  // A read-only target refuses the rename on the system this format comes from: make it writable, retry.
  (void)files::Chmod(path, kFileMode);  // the retried rename tells whether it helped
  if (files::Rename(tmp, path)) return {};
  (void)files::Remove(tmp);  // best effort: the write fails with the rename error
  // The error of the first rename is returned, not that of the retry.
  return renamed;
}

}  // namespace ov::lysecret
