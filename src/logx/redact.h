// The pure parts of the log: escaping of control characters, the declared sensitive texts and ports,
// and the redaction of one entry. The log module keeps one Sensitive value for the process; tests and
// benchmarks call these functions directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ov::logx::detail {

// What redaction hides besides local paths and URLs.
struct Sensitive {
  std::vector<std::string> texts;  // no duplicates, longest first
  std::vector<std::string> ports;  // all-digit texts, in the order first declared
};

// The lists after declaring more center addresses: each text loses a leading "https://" or "http://",
// surrounding white space and a leading "wss://" or "ws://"; the rest and its host part (before the
// last colon, unless a "]" follows that colon) are added as texts, an all-digit port to the ports.
Sensitive WithDeclared(const Sensitive& current, const std::vector<std::string>& declared);

// Redacts one entry: local drive paths become "本地路径"; the declared texts, longest first, then the
// scheme and host of http, https, ws and wss URLs (the host and port end at white space, a quote, an
// angle bracket, a slash, a backslash, or a space, punctuation mark or symbol of U+3000-U+303F and
// U+FF00-U+FF65 other than the full-width hyphen and full stop), then IPv4 addresses whose port is
// declared, become "中心服务器".
std::string Redact(std::string_view entry, const Sensitive& sensitive);
// The same in place; an entry without anything to redact is neither copied nor changed.
void RedactInPlace(std::string& entry, const Sensitive& sensitive);

// Escapes what could break an entry into forged lines: CR as "\r", LF as "\n", the other control
// characters (below 0x20 and 0x7f) except TAB as "\xNN". Backslashes stay as they are, so Windows
// paths remain recognisable to redaction.
std::string EscapeControls(std::string_view text);
// Appends text to out, escaped as EscapeControls does; runs without control characters are copied
// whole.
void AppendEscaped(std::string& out, std::string_view text);

// At most maxBytes of a value, cut so that no UTF-8 character is split, followed by "…(共 <n> 字节)"
// with the value's full length; a value within the limit unchanged. Redaction runs on the whole value
// before it is cut, so a cut cannot leave part of a center address or a path behind.
std::string CapValue(std::string_view value, std::size_t maxBytes, const Sensitive& sensitive);

}  // namespace ov::logx::detail
