#include "logx/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include "base/gotext.h"

namespace ov::logx::detail {

namespace {

constexpr std::string_view kLocalPath = "本地路径";
constexpr std::string_view kCenter = "中心服务器";

// The patterns are matched byte-wise (Latin-1 mode): every literal in them is ASCII, \b and \d are
// ASCII classes anyway, and a negated class then also takes the bytes of invalid UTF-8, so a broken
// byte inside a path does not end the redaction early. RE2 keeps every match linear in the line.
const RE2& compiled(const char* pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  // Never destroyed: detached threads may still log while the process exits.
  return *new RE2(pattern, options);
}

const RE2& drivePathPattern() {
  static const RE2& re = compiled(R"re((?i)\b[a-z]:\\(?:[^\\/:*?"<>|\r\n]+\\)*[^\\/:*?"<>|\r\n]*)re");
  return re;
}

const RE2& addressPortPattern() {
  static const RE2& re = compiled(R"re(\b\d{1,3}(?:\.\d{1,3}){3}:\d{2,5}\b)re");
  return re;
}

std::string_view cutPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the leading run of text that holds no byte below 0x20 and no 0x7f, checked sixteen
// bytes at a time (TAB, which stays, only ends a block: the caller steps over it byte by byte).
std::size_t plainPrefix(std::string_view text) {
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + sizeof(Bytes16) <= text.size(); i += sizeof(Bytes16)) {
    Bytes16 block;
    std::memcpy(&block, text.data() + i, sizeof block);
    const auto flagged = (block < 0x20) | (block == 0x7f);  // each byte 0 or all ones
    std::uint64_t halves[2];
    std::memcpy(halves, &flagged, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (i < text.size() && !needsEscape(static_cast<unsigned char>(text[i])) && text[i] != '\t') ++i;
  return i;
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\r') {
    out += "\\r";
  } else if (c == '\n') {
    out += "\\n";
  } else {
    const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    out.append(escaped, sizeof escaped);
  }
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A URL's host and port run up to white space, a quote, an angle bracket, a slash or a backslash, or
// up to a space, punctuation mark or symbol of the CJK and full-width blocks (U+3000-U+303F,
// U+FF00-U+FF65; kHostEnds lists them), so a hint that goes on in Chinese right after the URL keeps
// its text. Every other character belongs to the host: letters of any script, the letters, digits
// and marks of those blocks (々, 〇, ｃ, ９) and the full-width forms of a host's own hyphen and dot
// (U+FF0D, U+FF0E).
struct CodePoints {
  char32_t first, last;
};
constexpr CodePoints kHostEnds[] = {
    {0x3000, 0x3004}, {0x3008, 0x3020}, {0x3030, 0x3030}, {0x3036, 0x3037}, {0x303D, 0x303F},
    {0xFF00, 0xFF0C}, {0xFF0F, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65},
};

bool endsHost(char32_t c) {
  return std::any_of(std::begin(kHostEnds), std::end(kHostEnds),
                     [c](const CodePoints& r) { return c >= r.first && c <= r.last; });
}

bool endsHostAscii(unsigned char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '/':
    case '\\':
      return true;
    default:
      return false;
  }
}

// The length of the host and port that begin at line[from]. A byte that is no part of a valid
// character is decoded alone (as U+FFFD), so it ends nothing.
std::size_t hostLength(std::string_view line, std::size_t from) {
  std::size_t at = from;
  while (at < line.size()) {
    const auto lead = static_cast<unsigned char>(line[at]);
    if (lead < 0x80) {
      if (endsHostAscii(lead)) break;
      ++at;
      continue;
    }
    const gotext::DecodedRune r = gotext::DecodeRune(line.substr(at));
    if (endsHost(r.rune)) break;
    at += r.width;
  }
  return at - from;
}

// \b before line[at], where line[at] is a word character.
bool boundaryBefore(std::string_view line, std::size_t at) { return at == 0 || !isWordByte(line[at - 1]); }

// Every match of a pattern holds a fixed literal at a place that fixes where the match can begin:
// the ":\" of a drive path follows its letter, the "://" of a URL its scheme, the ":" of an address
// with a port its four numbers. Each function below gives, for one occurrence of the literal at hit,
// the only place where a match can begin, or none when the text there rules every match out (no
// letter, no scheme, no dotted numbers, no word boundary). There RE2 matches the path or address,
// anchored, and the URL's host is measured by hostLength; a line without a candidate is never handed
// to either.
std::optional<std::size_t> drivePathStart(std::string_view line, std::size_t hit) {
  if (hit == 0) return std::nullopt;
  const char letter = line[hit - 1];
  const bool isLetter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  if (!isLetter || !boundaryBefore(line, hit - 1)) return std::nullopt;
  return hit - 1;
}

std::optional<std::size_t> urlStart(std::string_view line, std::size_t hit) {
  for (const std::string_view scheme : {"https", "http", "wss", "ws"}) {  // the leftmost start first
    if (hit < scheme.size()) continue;
    const std::size_t start = hit - scheme.size();
    if (gotext::EqualFoldASCII(line.substr(start, scheme.size()), scheme) && boundaryBefore(line, start)) return start;
  }
  return std::nullopt;
}

std::optional<std::size_t> addressStart(std::string_view line, std::size_t colon) {
  std::size_t at = colon;
  for (int number = 0; number < 4; ++number) {
    std::size_t digits = 0;
    while (at > 0 && isDigit(line[at - 1]) && digits < 4) {
      --at;
      ++digits;
    }
    if (digits == 0 || digits > 3) return std::nullopt;  // four digits: no boundary inside the run
    if (number < 3) {
      if (at == 0 || line[at - 1] != '.') return std::nullopt;
      --at;
    }
  }
  if (!boundaryBefore(line, at)) return std::nullopt;
  return at;
}

// The length of re's match anchored at line[start], 0 when none.
auto anchoredMatch(const RE2& re) {
  return [&re](std::string_view line, std::size_t start, std::size_t /*hit*/) -> std::size_t {
    re2::StringPiece match;
    if (!re.Match(line, start, line.size(), RE2::ANCHOR_START, &match, 1)) return 0;
    return match.size();
  };
}

// The length of the URL whose "://" is at line[hit]: its scheme from start, and at least one byte of
// host; 0 when no host follows.
std::size_t urlLength(std::string_view line, std::size_t start, std::size_t hit) {
  const std::size_t host = hostLength(line, hit + 3);
  return host == 0 ? 0 : hit + 3 + host - start;
}

// Replaces every match in line, in place, by what replace appends for it. Matches are tried where
// candidateStart allows one for an occurrence of literal, left to right, never overlapping; matchLength
// gives the length of the match there (0: none). A line without a match is left untouched (no copy);
// otherwise the result is built once, in out, whose buffer the steps of one redaction pass to each
// other (out is left holding the former line).
template <class CandidateStart, class MatchLength, class Replace>
void replaceMatches(std::string& line, std::string& out, std::string_view literal, CandidateStart&& candidateStart,
                    MatchLength&& matchLength, Replace&& replace) {
  out.clear();
  std::size_t pos = 0;  // line[pos, ...) is not yet copied to out; no match begins before it
  for (std::size_t hit = line.find(literal); hit != std::string::npos; hit = line.find(literal, hit + 1)) {
    const std::optional<std::size_t> start = candidateStart(std::string_view(line), hit);
    if (!start || *start < pos) continue;
    const std::size_t length = matchLength(std::string_view(line), *start, hit);
    if (length == 0) continue;
    if (pos == 0) out.reserve(line.size() + line.size() / 4 + 32);
    out.append(line, pos, *start - pos);
    replace(out, std::string_view(line).substr(*start, length));
    pos = *start + length;
    if (pos > hit + 1) hit = pos - 1;  // the next occurrence is looked for after the match
  }
  if (pos == 0) return;
  out.append(line, pos, std::string::npos);
  line.swap(out);
}

void replaceText(std::string& line, std::string& out, std::string_view what, std::string_view with) {
  std::size_t hit = what.empty() ? std::string::npos : line.find(what);
  if (hit == std::string::npos) return;
  out.clear();
  out.reserve(line.size() + line.size() / 4 + 32);
  std::size_t pos = 0;
  for (; hit != std::string::npos; hit = line.find(what, pos)) {
    out.append(line, pos, hit - pos);
    out.append(with);
    pos = hit + what.size();
  }
  out.append(line, pos, std::string::npos);
  line.swap(out);
}

}  // namespace

Sensitive WithDeclared(const Sensitive& current, const std::vector<std::string>& declared) {
  std::set<std::string> texts(current.texts.begin(), current.texts.end());
  Sensitive next;
  next.ports = current.ports;
  for (const std::string& given : declared) {
    std::string_view rest = given;
    rest = rest.starts_with("https://") ? cutPrefix(rest, "https://") : cutPrefix(rest, "http://");
    rest = gotext::TrimSpaceView(rest);
    rest = rest.starts_with("wss://") ? cutPrefix(rest, "wss://") : cutPrefix(rest, "ws://");
    if (rest.empty()) continue;
    texts.emplace(rest);

    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    if (rest.substr(colon).find(']') != std::string_view::npos) continue;  // inside [IPv6]
    const std::string_view host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    if (!host.empty()) texts.emplace(host);
    if (allDigits(port) && std::find(next.ports.begin(), next.ports.end(), port) == next.ports.end()) {
      next.ports.emplace_back(port);
    }
  }
  next.texts.assign(texts.begin(), texts.end());
  std::stable_sort(next.texts.begin(), next.texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return next;
}

std::string Redact(std::string_view entry, const Sensitive& sensitive) {
  std::string line(entry);
  RedactInPlace(line, sensitive);
  return line;
}

void RedactInPlace(std::string& line, const Sensitive& sensitive) {
  const auto put = [](std::string_view with) {
    return [with](std::string& out, std::string_view) { out.append(with); };
  };
  std::string scratch;
  replaceMatches(line, scratch, ":\\", drivePathStart, anchoredMatch(drivePathPattern()), put(kLocalPath));
  for (const std::string& text : sensitive.texts) replaceText(line, scratch, text, kCenter);
  replaceMatches(line, scratch, "://", urlStart, urlLength, put(kCenter));
  if (!sensitive.ports.empty()) {
    const std::vector<std::string>& ports = sensitive.ports;
    const auto keepOrHide = [&ports](std::string& out, std::string_view address) {
      const std::string_view port = address.substr(address.rfind(':') + 1);
      out.append(std::find(ports.begin(), ports.end(), port) != ports.end() ? kCenter : address);
    };
    replaceMatches(line, scratch, ":", addressStart, anchoredMatch(addressPortPattern()), keepOrHide);
  }
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t copied = 0;  // text[copied, i) is plain and not yet appended
  std::size_t i = 0;
  while (i < text.size()) {
    i += plainPrefix(text.substr(i));
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needsEscape(c)) {
      ++i;
      continue;
    }
    out.append(text.data() + copied, i - copied);
    appendEscape(out, c);
    copied = ++i;
  }
  out.append(text.data() + copied, text.size() - copied);
}

std::string CapValue(std::string_view value, std::size_t maxBytes, const Sensitive& sensitive) {
  if (value.size() <= maxBytes) return std::string(value);
  std::string redacted(value);
  RedactInPlace(redacted, sensitive);
  if (redacted.size() > maxBytes) {
    std::size_t cut = maxBytes;
    // Back to the first byte of the character at the cut (at most three continuation bytes).
    for (int back = 0; back < 3 && cut > 0 && isContinuationByte(redacted[cut]); ++back) --cut;
    redacted.resize(cut);
  }
  redacted += "…(共 ";
  redacted += std::to_string(value.size());
  redacted += " 字节)";
  return redacted;
}

}  // namespace ov::logx::detail
