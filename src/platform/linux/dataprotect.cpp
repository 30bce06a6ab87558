// Data protection stand-in. A blob is
//   "OVDP" | version (1) | flags (1) | nonce (12) | AES-256-GCM ciphertext and tag
// under the machine key, with the flags byte and SHA-256(entropy) as additional authenticated data, so
// that another key, other entropy or altered flags do not open it. As with the system's calls, the
// protection flags are recorded in the blob; the flags given to Unprotect only concern prompts.
#define OPENSSL_NO_DEPRECATED 1

#include "platform/dataprotect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/ossl.h"
#include "platform/platformdir.h"

namespace ov::platform::dataprotect {

namespace {

constexpr std::string_view kMagic = "OVDP";
constexpr char kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = kMagic.size() + 2 + kNonceSize;
constexpr std::string_view kKeyFileName = "machine.key";

std::atomic<Fault> gProtectFault{Fault::None};
std::atomic<Fault> gUnprotectFault{Fault::None};

// System-style errors (the codes and texts the system's calls report).
Error InvalidData() { return Error("The data is invalid.", ErrKind::Invalid, kErrInvalidData); }
Error FileNotFound() { return Error("The system cannot find the file specified.", ErrKind::NotFound, 2); }
Error PathNotFound() { return Error("The system cannot find the path specified.", ErrKind::NotFound, 3); }

// The outcome a test seam forces, or nullopt when the real call should run.
std::optional<Result<std::string>> Forced(Fault fault) {
  switch (fault) {
    case Fault::None:
      return std::nullopt;
    case Fault::FailWithCode:
      return Result<std::string>(Fail(Error("The RPC server is unavailable.", ErrKind::Other, 1722)));
    case Fault::FailWithoutCode:
      return Result<std::string>(Fail(Error("The operation completed successfully.")));
    case Fault::ReturnEmpty:
      return Result<std::string>(std::string());
  }
  return std::nullopt;
}

// The key file's content; nullopt when the file does not exist yet.
Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(FileNotFound());
  }
  files::Fd guard(fd);
  std::string key(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FileNotFound());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) return Fail(InvalidData());  // damaged key file: never replaced silently
  key.resize(kKeySize);
  return std::optional<std::string>(std::move(key));
}

Result<void> WriteAllAndSync(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(FileNotFound());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return Fail(FileNotFound());
  return {};
}

// Makes the key on first use: a fully written temporary is linked to the key's name, so two processes
// racing here agree on whichever key was linked first.
Result<std::string> CreateKeyFile(const std::string& dir, const std::string& path) {
  if (Result<void> made = files::MkdirAll(dir, 0700); !made) return Fail(PathNotFound());
  Result<std::string> key = ossl::RandomBytes(kKeySize);
  Result<std::string> suffix = ossl::RandomBytes(8);
  if (!key || !suffix) return Fail(FileNotFound());
  const std::string tmp =
      path + "." + std::to_string(::getpid()) + "." + ossl::Sha256Hex(*suffix).substr(0, 16) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errno == ENOENT || errno == ENOTDIR ? PathNotFound() : FileNotFound());
  Result<void> written;
  {
    files::Fd guard(fd);
    written = WriteAllAndSync(fd, *key);
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(written.error());
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return *key;
  if (linkErr != EEXIST) return Fail(FileNotFound());
  Result<std::optional<std::string>> existing = ReadKeyFile(path);
  if (!existing) return Fail(existing.error());
  if (!*existing) return Fail(FileNotFound());
  return std::move(**existing);
}

Result<std::string> MachineKey() {
  const std::string dir = PlatformDir();
  const std::string path = dir + "/" + std::string(kKeyFileName);
  Result<std::optional<std::string>> existing = ReadKeyFile(path);
  if (!existing) return Fail(existing.error());
  if (*existing) return std::move(**existing);
  return CreateKeyFile(dir, path);
}

std::string AdditionalData(char flagsByte, std::string_view entropy) {
  std::string aad(1, flagsByte);
  aad += ossl::Sha256Bytes(entropy);
  return aad;
}

}  // namespace

Result<std::string> Protect(std::string_view data, std::string_view entropy, unsigned flags) {
  if (std::optional<Result<std::string>> forced = Forced(gProtectFault.load())) return std::move(*forced);
  Result<std::string> key = MachineKey();
  if (!key) return Fail(key.error());
  Result<std::string> nonce = ossl::RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  const char flagsByte = static_cast<char>(flags & 0xffU);
  Result<std::string> sealed = ossl::AesGcmSeal(*key, *nonce, data, AdditionalData(flagsByte, entropy));
  if (!sealed) return Fail(sealed.error());
  std::string blob(kMagic);
  blob += kVersion;
  blob += flagsByte;
  blob += *nonce;
  blob += *sealed;
  return blob;
}

Result<std::string> Unprotect(std::string_view blob, std::string_view entropy, unsigned flags) {
  (void)flags;  // the protection flags are the ones recorded in the blob
  if (std::optional<Result<std::string>> forced = Forced(gUnprotectFault.load())) return std::move(*forced);
  if (blob.size() < kHeaderSize + kTagSize || !blob.starts_with(kMagic) || blob[kMagic.size()] != kVersion) {
    return Fail(InvalidData());
  }
  const char flagsByte = blob[kMagic.size() + 1];
  std::string_view nonce = blob.substr(kMagic.size() + 2, kNonceSize);
  std::string_view sealed = blob.substr(kHeaderSize);
  Result<std::string> key = MachineKey();
  if (!key) return Fail(key.error());
  Result<std::string> plain = ossl::AesGcmOpen(*key, nonce, sealed, AdditionalData(flagsByte, entropy));
  if (!plain) return Fail(InvalidData());
  return plain;
}

void SetFaultForTesting(Fault protectFault, Fault unprotectFault) {
  gProtectFault.store(protectFault);
  gUnprotectFault.store(unprotectFault);
}

}  // namespace ov::platform::dataprotect
