// Data protection in place of the system's machine-bound protection: blobs sealed with AES-256-GCM under
// the machine key $OV_PLATFORM_DIR/machine.key (32 random bytes, 0600, made on first use). A blob opens
// only on the machine that made it, with the same entropy.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::platform::dataprotect {

// The flags of the protection calls (values as the system defines them).
inline constexpr unsigned kUIForbidden = 0x1;
inline constexpr unsigned kLocalMachine = 0x4;

// System-style codes of the failures: ERROR_INVALID_DATA (13, "The data is invalid.") for a blob that
// does not open (other key, other entropy, damaged) and for a damaged key file; 2 ("The system cannot
// find the file specified.") when the key file cannot be read or made, 3 ("... path specified.") when
// its folder cannot be made. A damaged key file is never replaced.
inline constexpr int kErrInvalidData = 13;

// Protects data. entropy may be empty (no entropy). Errors carry SysCode() when the stand-in has a code.
Result<std::string> Protect(std::string_view data, std::string_view entropy, unsigned flags);
// Opens a blob made by Protect with the same entropy.
Result<std::string> Unprotect(std::string_view blob, std::string_view entropy, unsigned flags);

// Test seams: make the next calls fail with a code, fail without one, or succeed with empty data.
// The setting is process-wide and holds until changed. FailWithCode fails with "The RPC server is
// unavailable." (1722, the protection service is down); FailWithoutCode with "The operation completed
// successfully." and SysCode() 0 (what a failed call reports when the system set no code).
enum class Fault { None, FailWithCode, FailWithoutCode, ReturnEmpty };
void SetFaultForTesting(Fault protectFault, Fault unprotectFault = Fault::None);

}  // namespace ov::platform::dataprotect
