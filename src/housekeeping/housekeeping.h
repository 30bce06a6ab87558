// Start-up housekeeping of the data directory: the lift of an older layout's sub-folder, and the log
// passphrase with the sealing of the legacy plain log.
#pragma once

#include <string>
#include <string_view>

namespace ov::housekeeping {

// When the legacy sub-folder "ov-agent" holds identity.json and the data directory does not, copies
// the sub-folder's files that the data directory lacks (mode 0600) and appends one plain line about
// it to the log file. Every failure is silent.
void MigrateLegacyDataDir();

// With a loadable identity: sets the log-sealing passphrase, seals the legacy plain log and a plain
// record of the last upgrade source.
void SetupLogSecret();
// The log-sealing passphrase for an agent UID: the fixed label followed by the UID; "" for an empty UID.
std::string PassphraseFor(std::string_view agentUid);
// The passphrase of the stored identity; "" without one (or with an empty agent UID).
std::string LogPassphrase();

// Seals the plain lines of the data directory's legacy log ov-agent.log in place, logging the outcome.
void SealLegacyLogs();

}  // namespace ov::housekeeping
