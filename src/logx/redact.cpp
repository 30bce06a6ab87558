#include "logx/redact.h"

#include <re2/re2.h>

#include <algorithm>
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

const RE2& urlHostPattern() {
  static const RE2& re = compiled(R"re((?i)\b(?:https?|wss?)://[^\s"'<>/\\]+)re");
  return re;
}

const RE2& addressPortPattern() {
  static const RE2& re = compiled(R"re(\b\d{1,3}(?:\.\d{1,3}){3}:\d{2,5}\b)re");
  return re;
}

// Compiles the three patterns while the process starts, before any thread logs.
[[maybe_unused]] const bool kPatternsReady =
    drivePathPattern().ok() && urlHostPattern().ok() && addressPortPattern().ok();

std::string_view cutPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every match of a pattern holds a fixed literal no further than maxLead bytes from its start (the
// ":\" of a drive path, the "://" of a URL, the ":" before a port). The search for the next match
// therefore starts at most maxLead bytes before the next occurrence of the literal, and a line without
// it is not searched at all; RE2 still sees the whole line as context for \b.
struct Anchor {
  std::string_view literal;
  std::size_t maxLead;
};

// Replaces every match of re in line, in place, by what replace appends for it. A line without a
// match is left untouched (no copy); otherwise the result is built once in a buffer sized up front.
template <class Replace>
void replaceMatches(std::string& line, const RE2& re, Anchor anchor, Replace&& replace) {
  re2::StringPiece match;
  const auto next = [&](std::size_t from) {
    const std::size_t hit = line.find(anchor.literal, from);
    if (hit == std::string::npos) return false;
    const std::size_t start = hit > from + anchor.maxLead ? hit - anchor.maxLead : from;
    return re.Match(line, start, line.size(), RE2::UNANCHORED, &match, 1);
  };
  if (!next(0)) return;
  std::string out;
  out.reserve(line.size() + line.size() / 4 + 32);
  std::size_t pos = 0;
  do {
    const std::size_t start = static_cast<std::size_t>(match.data() - line.data());
    out.append(line, pos, start - pos);
    replace(out, std::string_view(match.data(), match.size()));
    pos = start + match.size();
    if (match.empty() && pos < line.size()) out.push_back(line[pos++]);  // never loop on an empty match
  } while (pos < line.size() && next(pos));
  out.append(line, pos, std::string::npos);
  line.swap(out);
}

void replaceText(std::string& line, std::string_view what, std::string_view with) {
  std::size_t hit = what.empty() ? std::string::npos : line.find(what);
  if (hit == std::string::npos) return;
  std::string out;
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
  const auto put = [](std::string_view with) {
    return [with](std::string& out, std::string_view) { out.append(with); };
  };
  std::string line(entry);
  replaceMatches(line, drivePathPattern(), {":\\", 1}, put(kLocalPath));
  for (const std::string& text : sensitive.texts) replaceText(line, text, kCenter);
  replaceMatches(line, urlHostPattern(), {"://", 5}, put(kCenter));
  if (!sensitive.ports.empty()) {
    const std::vector<std::string>& ports = sensitive.ports;
    replaceMatches(line, addressPortPattern(), {":", 15}, [&ports](std::string& out, std::string_view address) {
      const std::string_view port = address.substr(address.rfind(':') + 1);
      out.append(std::find(ports.begin(), ports.end(), port) != ports.end() ? kCenter : address);
    });
  }
  return line;
}

std::string EscapeControls(std::string_view text) {
  const auto needsEscape = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
  if (std::none_of(text.begin(), text.end(), [&](char c) { return needsEscape(static_cast<unsigned char>(c)); })) {
    return std::string(text);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needsEscape(c)) {
      out.push_back(ch);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace ov::logx::detail
