// The parts of the server that need no network: query and path decoding, clean paths, the routing
// table, error answers and reason phrases.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "httpd/httpd.h"

namespace ov::httpd {

namespace {

// Percent-decoding; nullopt for a broken escape. plusIsSpace for query texts.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two characters after "%", so "a%4" and a trailing "%" are rejected. Those
      // two characters go to HexDecode, so "%zz" fails too.
      if (i + 2 >= s.size()) return std::nullopt;
      const Result<std::string> byte = encoding::HexDecode(s.substr(i + 1, 2));
      if (!byte) return std::nullopt;
      out += *byte;
      // Skips the two hex characters: "a%41b" gives "aAb".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The lengths are compared first, then each byte pair through tolower, so "content-type" equals
// "Content-Type".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Escapes the five characters that matter in HTML text and attributes; every other byte passes
// through unchanged.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A path written back into a Location header: bytes outside the unreserved set and "/" escaped.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Every other byte becomes %XX in upper-case hex: a space gives "%20", and each byte of a
    // multibyte UTF-8 character is escaped on its own.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '$' || c == '&' ||
        c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Answers 301 to the escaped path and keeps the raw query unchanged. Only GET gets the small HTML
// body, in which the location is escaped again for HTML.
void Redirect(const ExchangePtr& ex, const std::string& path) {
  const Request& r = ex->request();
  std::string location = EscapePath(path);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  Response res;
  res.status = 301;
  res.headers.push_back({"Location", location});
  if (r.method == "GET") {
    res.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    res.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  ex->Reply(std::move(res));
}

}  // namespace

// Walks the raw query pair by pair, skipping empty pairs and any pair that contains ";". Key and
// value are percent-decoded with "+" as space, and the first pair whose key matches and whose
// value decodes wins: "a=1&b=x+y" asked for "b" gives "x y". A key without "=" and an absent key
// both give an empty string.
std::string Request::Query(std::string_view key) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> k = Unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    const std::optional<std::string> v =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (v) return *v;
  }
  return {};
}

// Returns the value of the first header whose name matches regardless of case. An absent header
// gives an empty string, which callers treat like an empty value.
std::string Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::optional<std::string> DecodePath(std::string_view raw) { return Unescape(raw, false); }

// Splits at "/", drops empty and "." segments, and lets ".." remove the previous segment without
// ever climbing above the root. "/a/./b/../c//" becomes "/a/c/", "/../x" becomes "/x", and "a/b"
// gains a leading slash.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t slash = p.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::string_view seg = p.substr(i, end - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (const std::string_view seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  // Input made only of slashes, dots or ".." ends here as "/", so no second slash gets added.
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

// A plain-text body with a newline appended. nosniff tells browsers to keep the declared type.
Response TextError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

// Codes not listed give an empty phrase.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Routes keep their registration order. With duplicate patterns, the one registered first is the
// one matched.
void Mux::Handle(std::string pattern, Handler handler) { routes_.emplace_back(std::move(pattern), std::move(handler)); }

// A non-CONNECT path that CleanPath would change is redirected first. Then an exact pattern wins.
// Next, if some pattern is the path plus "/", the client is redirected there ("/docs" to
// "/docs/"). Next, the longest pattern ending in "/" that prefixes the path handles it, so
// "/api/x" goes to "/api/" rather than "/". Otherwise the answer is 404.
void Mux::operator()(const ExchangePtr& ex) const {
  const Request& r = ex->request();
  std::string path = r.path;
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(path);
    if (clean != path) {
      Redirect(ex, clean);
      return;
    }
  }
  for (const auto& [pattern, handler] : routes_) {
    if (pattern == path) {
      handler(ex);
      return;
    }
  }
  for (const auto& route : routes_) {
    if (route.first.size() == path.size() + 1 && route.first.back() == '/' && route.first.starts_with(path)) {
      Redirect(ex, path + "/");
      return;
    }
  }
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    // The strict ">" keeps the earliest of equally long patterns.
    if (!pattern.empty() && pattern.back() == '/' && path.starts_with(pattern) && pattern.size() > bestLen) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  if (best != nullptr) {
    (*best)(ex);
    return;
  }
  ex->Reply(TextError(404, "404 page not found"));
}

}  // namespace ov::httpd
