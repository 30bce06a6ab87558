// The build's constants: version, commit, default center, platform words and the fixed labels of the
// at-rest formats (CMake cache variables; the labels never change once files exist).
#pragma once

#include <string>
#include <string_view>

namespace ov::build {

std::string_view Version();          // "2.0"
std::string_view Commit();           // short commit id; empty or "dev" when the build has none
std::string LongVersion();           // "2.0 (abc1234)" or "2.0"
std::string_view DefaultEndpoint();  // "https://<host>:8443"
std::string_view PlatformOS();       // "windows"
std::string_view PlatformArch();     // "amd64"

// The PEM text of the center operator's root certificate, trusted at enrollment.
std::string_view BuiltinRootPem();

std::string_view SealedEntropyLabel();   // 25 characters
std::string_view ClcryptKeyLabel();      // 8 bytes
std::string_view KeyFileEntropyLabel();  // 27 characters
std::string_view LogPassphraseLabel();   // 6 characters
std::string_view ClientLogLabel();       // 6 characters, first part of the client log's passphrase
std::string_view ClientLogSeparator();   // 1 character, between its token and listen address
std::string_view SeatmapKeyLabel();      // 4 characters, first part of the seat map's derived ticket key
std::string_view SeatmapKeySeparator();  // 1 character, between the parts of that key's text

}  // namespace ov::build
