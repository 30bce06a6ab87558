// The static-file answer: content sniffing, dates, conditional requests and byte ranges over the
// exchange's file answers.
#include "httpd/static.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "base/encoding.h"
#include "base/ossl.h"

namespace ov::httpd {

namespace {

// Only this many leading bytes take part in sniffing: DetectContentType cuts its input to this
// length, and ServeFile reads at most this much from offset 0.
constexpr std::size_t kSniffLen = 512;

// These are the white-space bytes of the sniffing rules. Vertical tab (0x0B) is not one of them.
bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0C' || b == '\r' || b == ' '; }

// Returns the index of the first non-white byte, or d.size() when every byte is white, so
// remove_prefix with the result leaves an empty view.
std::size_t FirstNonWS(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

// An HTML tag at the start (after white space), letters compared in upper case, followed by a blank
// or ">".
bool HtmlSig(std::string_view d, std::string_view sig) {
  d.remove_prefix(FirstNonWS(d));
  // One byte past the tag is needed for the closing blank or ">", so "<HTML" alone fails while
  // "<html>" passes.
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    // Only ASCII lower-case letters are raised, since the signatures hold only upper-case letters
    // and punctuation; "<!doctype html " therefore matches "<!DOCTYPE HTML".
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 0x20);
    if (b != static_cast<unsigned char>(sig[i])) return false;
  }
  const char end = d[sig.size()];
  return end == ' ' || end == '>';
}

// Each data byte is ANDed with its mask byte before the compare, so a 0x00 mask byte is a
// wildcard, as for the four size bytes after "RIFF". Data shorter than the mask never matches, and
// skipWS drops leading white space first.
bool MaskedSig(std::string_view d, std::string_view mask, std::string_view pat, bool skipWS = false) {
  if (skipWS) d.remove_prefix(FirstNonWS(d));
  if (d.size() < mask.size()) return false;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// The first four bytes are read as a big-endian box size; the box must lie wholly inside the
// sniffed data, be a multiple of four long and have the type "ftyp".
bool Mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brand slots are four bytes apart from offset 8. With a box size of 24, the slots at 8, 16 and
  // 20 are checked, and any brand starting with "mp4" decides.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool IsText(std::string_view d) {
  // Leading white space is skipped. After that, any control byte other than tab, line feed, form
  // feed, carriage return and 0x1B marks the data as binary. DEL and bytes at or above 0x80 are
  // allowed, and empty data counts as text.
  for (std::size_t i = FirstNonWS(d); i < d.size(); ++i) {
    const auto b = static_cast<unsigned char>(d[i]);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view prefix, type;
};
// The mask and the pattern must be of equal length, because MaskedSig indexes pat by the mask's
// positions.
struct Masked {
  std::string_view mask, pat, type;
};

// These are tried in order before every other rule, each one through HtmlSig.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

// In the order the sniffing rules give after HTML and XML.
constexpr Exact kDocuments[] = {{"%PDF-"sv, "application/pdf"sv}, {"%!PS-Adobe-"sv, "application/postscript"sv}};
// Each mark is checked over four bytes with the last byte masked out, so the data must hold at
// least four bytes.
constexpr Masked kBoms[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"sv},
};
constexpr Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
};
constexpr Masked kWebp{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
                       "image/webp"sv};
constexpr Exact kImages2[] = {{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv}, {"\xFF\xD8\xFF"sv, "image/jpeg"sv}};
constexpr Masked kMedia[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00AIFF"sv, "audio/aiff"sv},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00AVI "sv, "video/avi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
};
constexpr Exact kAfterMp4[] = {
    {"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
};
constexpr Exact kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"OTTO"sv, "font/otf"sv},
    {"ttcf"sv, "font/collection"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// Returns the type of the first entry whose prefix starts d, so the order inside a table decides
// between overlapping prefixes.
template <std::size_t N>
std::optional<std::string_view> FirstExact(std::string_view d, const Exact (&table)[N]) {
  for (const Exact& e : table) {
    if (d.starts_with(e.prefix)) return e.type;
  }
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::string_view> FirstMasked(std::string_view d, const Masked (&table)[N]) {
  for (const Masked& m : table) {
    if (MaskedSig(d, m.mask, m.pat)) return m.type;
  }
  return std::nullopt;
}

// An embedded-OpenType font: 34 bytes of anything, then "LP".
bool EotSig(std::string_view d) { return d.size() >= 36 && d.substr(34, 2) == "LP"; }

// Parses the whole string as a signed decimal with an optional leading "+": "+5" gives 5, while
// "5x" and "" fail. A number past the int64 range fails through from_chars' range error. A leading
// "-" does parse, so callers reject negative results themselves.
bool ParseDecimal(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Blanks and tabs around a header element (textproto's trimming).
std::string_view TrimHeader(std::string_view s) {
  // Carriage return and line feed are trimmed as well as blank and tab.
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// None means the header is absent or blank, so the next precondition decides.
enum class Cond { None, True, False };

// The entity tags of a header list match nothing but "*": these answers carry no ETag.
Cond CheckIfMatch(std::string_view header) {
  if (TrimHeader(header).empty()) return Cond::None;
  // Splits at commas and tries each trimmed element: "a, *" gives True, and "a, b" gives False.
  for (std::size_t start = 0; start <= header.size();) {
    std::size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    if (TrimHeader(header.substr(start, comma - start)) == "*") return Cond::True;
    start = comma + 1;
  }
  return Cond::False;
}

// Floors to whole seconds. time_point_cast rounds toward zero, which moves a time before the epoch
// later, so one second is taken off in that case: -1.5 s becomes -2 s, while 1.5 s becomes 1 s.
std::chrono::system_clock::time_point TruncSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t) > t
             ? std::chrono::time_point_cast<std::chrono::seconds>(t) - std::chrono::seconds(1)
             : std::chrono::time_point_cast<std::chrono::seconds>(t);
}

// The result of the preconditions. When done is empty, the file is served with the range that is
// left here.
struct Prepared {
  std::optional<Response> done;  // an answer the preconditions already decided
  std::string range;             // the Range header still in force
};

// Checks If-Match (or, when it is absent, If-Unmodified-Since), which can give 412. Then
// If-None-Match (or, for GET and HEAD, If-Modified-Since), which gives 304 for GET and HEAD and
// 412 otherwise. Last, If-Range decides whether Range stays. headers already carry Last-Modified,
// so these early answers include it. A date that does not parse counts as an absent header.
Prepared CheckPreconditions(const Request& r, std::chrono::system_clock::time_point modtime, bool haveModtime,
                            const std::vector<Header>& headers) {
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  Cond ch = CheckIfMatch(r.HeaderValue("If-Match"));
  if (ch == Cond::None) {
    const std::string ius = r.HeaderValue("If-Unmodified-Since");
    if (!ius.empty() && haveModtime) {
      // The file passes when its floored time is not after the date: a file modified at
      // 10:00:00.7, checked against 10:00:00, passes.
      if (const auto t = ParseHttpDate(ius)) ch = TruncSeconds(modtime) <= *t ? Cond::True : Cond::False;
    }
  }
  if (ch == Cond::False) return {Response{412, headers, {}}, {}};

  const std::string inm = r.HeaderValue("If-None-Match");
  Cond none = Cond::None;
  if (!TrimHeader(inm).empty()) {
    none = CheckIfMatch(inm) == Cond::True ? Cond::False : Cond::True;  // "*" matches every file
  } else if (getOrHead && haveModtime) {
    const std::string ims = r.HeaderValue("If-Modified-Since");
    if (!ims.empty()) {
      if (const auto t = ParseHttpDate(ims)) none = TruncSeconds(modtime) <= *t ? Cond::False : Cond::True;
    }
  }
  if (none == Cond::False) {
    if (getOrHead) return {Response{304, headers, {}}, {}};
    return {Response{412, headers, {}}, {}};
  }

  std::string range = r.HeaderValue("Range");
  if (!range.empty() && getOrHead) {
    const std::string ir = std::string(TrimHeader(r.HeaderValue("If-Range")));
    if (!ir.empty()) {
      bool keep = false;
      // A quoted or weak entity tag can never match, because no ETag is sent. Only an HTTP date
      // equal to the floored modification time keeps the range; otherwise the whole file is
      // served.
      if (ir.front() != '"' && !ir.starts_with("W/") && haveModtime) {
        if (const auto t = ParseHttpDate(ir)) keep = TruncSeconds(modtime) == *t;
      }
      if (!keep) range.clear();
    }
  } else if (!getOrHead) {
    range.clear();
  }
  return {std::nullopt, range};
}

// Start 0 and length 100 in a 1000-byte file give "bytes 0-99/1000". The length must be at least
// one, because the end is start + length - 1.
std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

// The parts of a multipart answer: each part's head text, then its bytes from the file.
std::string Boundary() {
  // Thirty random bytes give a 60-digit hex boundary. When no random bytes can be had, a fixed
  // boundary is used instead.
  Result<std::string> random = ossl::RandomBytes(30);
  if (!random) return "3d6b6a416f9b5e8f1c2a7e4b9d0c5f3a6e8b1d4c7f2a9e5b";
  return encoding::HexEncode(*random);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (const std::string_view tag : kHtmlTags) {
    if (HtmlSig(data, tag)) return "text/html; charset=utf-8";
  }
  // XML is tried after HTML and, like HTML, only after leading white space.
  if (MaskedSig(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  if (auto t = FirstExact(data, kDocuments)) return std::string(*t);
  if (auto t = FirstMasked(data, kBoms)) return std::string(*t);
  if (auto t = FirstExact(data, kImages)) return std::string(*t);
  if (MaskedSig(data, kWebp.mask, kWebp.pat)) return std::string(kWebp.type);
  if (auto t = FirstExact(data, kImages2)) return std::string(*t);
  if (auto t = FirstMasked(data, kMedia)) return std::string(*t);
  if (Mp4Sig(data)) return "video/mp4";
  if (auto t = FirstExact(data, kAfterMp4)) return std::string(*t);
  if (EotSig(data)) return "application/vnd.ms-fontobject";
  if (auto t = FirstExact(data, kFontsAndArchives)) return std::string(*t);
  // Reached only when no signature matched. Empty input ends here as text/plain.
  if (IsText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  // Seconds are floored first, so the written date matches what the precondition checks compare
  // with.
  const std::time_t secs = std::chrono::system_clock::to_time_t(TruncSeconds(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  const std::string s(text);
  // The forms are tried in turn. A form counts only if strptime consumed the whole text, so
  // trailing characters make it fail.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    const std::time_t secs = ::timegm(&tm);
    // timegm reads the fields as UTC. A result of -1 is taken as failure, and the next form is
    // tried.
    if (secs == static_cast<std::time_t>(-1)) continue;
    // A date past the clock's range (about the years 1678 to 2262) is held at its end, in whole
    // seconds: it still compares as later (earlier) than any file's time, and converts without overflow.
    constexpr std::time_t kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
    return std::chrono::system_clock::from_time_t(std::clamp<std::time_t>(secs, -kLimit, kLimit));
  }
  return std::nullopt;
}

// Ranges are kept in the header's order. With size 1000, "bytes=-200" gives start 800 and length
// 200, and "bytes=900-2000" gives start 900 and length 100. Empty elements between commas are
// skipped. "bytes=" gives an empty list, which ServeFile answers with the whole file.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  const Error invalid("invalid range");
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::unexpected(invalid);
  const auto isize = static_cast<std::int64_t>(size);
  // Set when an element is dropped as unsatisfiable. The overlap error is given only when no
  // element survived.
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  for (bool more = true; more;) {
    const std::size_t comma = rest.find(',');
    const std::string_view ra = TrimHeader(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) rest.remove_prefix(comma + 1);
    if (ra.empty()) continue;
    const std::size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::unexpected(invalid);
    const std::string_view start = TrimHeader(ra.substr(0, dash));
    const std::string_view end = TrimHeader(ra.substr(dash + 1));
    std::int64_t first = 0;
    if (start.empty()) {  // the last `end` bytes
      std::int64_t n = 0;
      // A second "-", as in "--5", or anything that is not a whole decimal makes the header
      // invalid.
      if (end.empty() || end.front() == '-' || !ParseDecimal(end, n) || n < 0) return std::unexpected(invalid);
      if (n == 0) {  // nothing of the file: unsatisfiable
        noOverlap = true;
        continue;
      }
      // A suffix longer than the file covers the whole file: "-5000" on 1000 bytes gives start 0
      // and length 1000.
      n = std::min(n, isize);
      ranges.push_back({static_cast<std::uint64_t>(isize - n), static_cast<std::uint64_t>(n)});
      continue;
    }
    if (!ParseDecimal(start, first) || first < 0) return std::unexpected(invalid);
    if (first >= isize) {  // starts past the end: skipped
      noOverlap = true;
      continue;
    }
    std::int64_t last = isize - 1;
    if (!end.empty()) {
      // An end before the start is invalid, and an end past the file is cut to its last byte.
      if (!ParseDecimal(end, last) || first > last) return std::unexpected(invalid);
      last = std::min(last, isize - 1);
    }
    ranges.push_back({static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last - first + 1)});
  }
  if (noOverlap && ranges.empty()) return std::unexpected(Error("invalid range: failed to overlap"));
  return ranges;
}

void ServeFile(const ExchangePtr& ex, int fd, std::vector<Header> headers, std::string contentType) {
  struct stat st {};
  // fstat on the open descriptor checks the very file that will be sent. Anything that is not a
  // regular file gets a 500, and the descriptor is closed here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    ex->Reply(TextError(500, "500 Internal Server Error"));
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds are kept here, but every comparison and the Last-Modified value use the time
  // floored to whole seconds.
  const auto modtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const bool haveModtime = st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0;  // the epoch means unknown
  // Added before the precondition checks so that 304 and 412 answers carry it too.
  if (haveModtime) headers.push_back({"Last-Modified", HttpDate(modtime)});

  Prepared pre = CheckPreconditions(ex->request(), modtime, haveModtime, headers);
  if (pre.done) {
    ::close(fd);
    ex->Reply(std::move(*pre.done));
    return;
  }
  // Sniffing runs only after the preconditions, so a 304 or 412 answer never reads the file.
  if (contentType.empty()) {
    std::string head(kSniffLen, '\0');
    ssize_t got = 0;
    do {
      // pread at offset 0 leaves the descriptor's file offset untouched for the answer. An
      // interrupted read is retried, and a read error leaves head empty, which sniffs as
      // text/plain.
      got = ::pread(fd, head.data(), head.size(), 0);
    } while (got < 0 && errno == EINTR);
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    contentType = DetectContentType(head);
  }

  Result<std::vector<ByteRange>> ranges = ParseRange(pre.range, size);
  if (!ranges) {
    ::close(fd);
    Response res = TextError(416, ranges.error().Message());
    // The caller's headers and Last-Modified follow TextError's own two headers.
    for (const Header& h : headers) res.headers.push_back(h);
    if (ranges.error().Message() == "invalid range: failed to overlap") {
      res.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    }
    ex->Reply(std::move(res));
    return;
  }
  std::uint64_t total = 0;
  for (const ByteRange& r : *ranges) total += r.length;
  // For example, two 0-99 ranges over a 100-byte file total 200 bytes, so both are dropped and the
  // answer is a 200 with the whole file.
  if (total > size) ranges->clear();  // more than the file itself: send it whole

  // Every answer from here on, the full 200 included, advertises byte ranges.
  headers.push_back({"Accept-Ranges", "bytes"});
  if (ranges->empty()) {
    headers.push_back({"Content-Type", contentType});
    ex->ReplyFile(200, std::move(headers), fd, {{.offset = 0, .length = size}});
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange r = ranges->front();
    headers.push_back({"Content-Range", ContentRange(r, size)});
    headers.push_back({"Content-Type", contentType});
    ex->ReplyFile(206, std::move(headers), fd, {{.offset = r.start, .length = r.length}});
    return;
  }
  // The parts, each after its head, then the closing boundary: the length is known before a byte is
  // sent.
  const std::string boundary = Boundary();
  // Each part head starts with CRLF except the first, which follows the answer head directly. The
  // closing piece has text but no file bytes.
  std::vector<FilePiece> parts;
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const ByteRange& r = (*ranges)[i];
    parts.push_back({std::string(i == 0 ? "" : "\r\n") + "--" + boundary + "\r\nContent-Range: " +
                         ContentRange(r, size) + "\r\nContent-Type: " + contentType + "\r\n\r\n",
                     r.start, r.length});
  }
  parts.push_back({"\r\n--" + boundary + "--\r\n"});
  headers.push_back({"Content-Type", "multipart/byteranges; boundary=" + boundary});
  ex->ReplyFile(206, std::move(headers), fd, std::move(parts));
}

}  // namespace ov::httpd
