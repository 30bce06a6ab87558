/*
 * Returns the build's fixed constants, each a string_view over a value set when the program is
 * built. LongVersion is the one that builds an owned string, from the version and the commit.
 */
#include "base/buildinfo.h"

#include "ov/build_settings.h"

namespace ov::build {

std::string_view Version() { return OV_BUILD_VERSION; }
std::string_view Commit() { return OV_BUILD_COMMIT; }

std::string LongVersion() {
  std::string_view commit = Commit();
  std::string text(Version());
  // An empty or "dev" commit means the build has none, so only the version comes back: "2.0"
  // rather than "2.0 ()" or "2.0 (dev)".
  if (commit.empty() || commit == "dev") return text;
  text += " (";
  text += commit;
  text += ")";
  return text;
}

std::string_view DefaultEndpoint() { return OV_BUILD_DEFAULT_ENDPOINT; }
std::string_view PlatformOS() { return OV_BUILD_PLATFORM_OS; }
std::string_view PlatformArch() { return OV_BUILD_PLATFORM_ARCH; }
std::string_view BuiltinRootPem() { return kOvBuildBuiltinRootPem; }
std::string_view SealedEntropyLabel() { return OV_BUILD_SEALED_ENTROPY_LABEL; }
std::string_view ClcryptKeyLabel() { return OV_BUILD_CLCRYPT_KEY_LABEL; }
std::string_view KeyFileEntropyLabel() { return OV_BUILD_KEYFILE_ENTROPY_LABEL; }
std::string_view LogPassphraseLabel() { return OV_BUILD_LOG_PASSPHRASE_LABEL; }
std::string_view ClientLogLabel() { return OV_BUILD_CLIENT_LOG_LABEL; }
std::string_view ClientLogSeparator() { return OV_BUILD_CLIENT_LOG_SEPARATOR; }
std::string_view SeatmapKeyLabel() { return OV_BUILD_SEATMAP_KEY_LABEL; }
std::string_view SeatmapKeySeparator() { return OV_BUILD_SEATMAP_KEY_SEPARATOR; }

}  // namespace ov::build
