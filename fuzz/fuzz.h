// What the fuzz targets share: the entry each target defines (the fuzzer and the replay runner call
// it), the split of one input into parts, the sandbox folder of the process and a fixed RSA key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ossl.h"

// Runs one input through the target's parser; returns 0. A fault shows as a crash, a sanitizer report
// or an abort() where a target checks an invariant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ov::fuzz {

// The separator between the parts of an input that feeds several readers ("\n--\n").
inline constexpr std::string_view kSeparator = "\n--\n";

// The input as text.
inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at the first n-1 separators; missing parts are empty, the last part keeps the rest.
std::vector<std::string_view> Split(std::string_view input, std::size_t n);

// The process's sandbox folder, made on first use: $OV_FUZZ_DIR when it is set (the fuzz script gives
// each target one, kept across runs), else a fresh folder under the temporary folder, removed at exit.
// On first use it also points the data directory (OV_AGENT_DATA_DIR), the platform stand-ins'
// folder (OV_PLATFORM_DIR, with a fixed machine key, so that the sealed seeds open) and TMPDIR inside
// it. Nothing a target writes lands outside it.
const std::string& Sandbox();

// Replaces the file's content (the folder must exist); aborts when it cannot be written, since the
// target would then test nothing.
void WriteFile(const std::string& path, std::string_view content);

// A fixed RSA-2048 key, so that the certificates of the seeds match it.
const ossl::Key& FixedKey();
// Its PKCS#1 PEM text.
std::string_view FixedKeyPem();

// The passphrase of the sealed log and clcrypt seeds.
inline constexpr std::string_view kPassphrase = "fuzz passphrase";

// One HTTP exchange with a server of this process on 127.0.0.1:port: the request's bytes are sent,
// the sending side is shut, and the answer is read until the server closes or the limit passes (then
// the connection is closed by us). Returns what was read; aborts when no connection can be made. With
// OV_FUZZ_SHOW_ANSWERS set, the answer's status line goes to standard error (to check the seeds).
std::string LoopbackExchange(int port, std::string_view request, int limitMs = 500);

// The request of an HTTP target's input: "RAW\n" and the bytes to send as they are, or the parts
// method, target, header lines and body, made into a request with Host, the extra header lines (each
// ending in CRLF), Content-Length and "Connection: close".
std::string RequestOf(std::string_view input, std::string_view extraHeaders);

// Aborts with the message when the condition fails: an invariant of a target that did not hold.
void Check(bool ok, std::string_view what);

}  // namespace ov::fuzz
