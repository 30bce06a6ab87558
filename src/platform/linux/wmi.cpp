// WMI stand-in: fixture files first, then the few classes Linux can answer from /sys.
#include "platform/wmi.h"

#include <dirent.h>

#include <cctype>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/gotext.h"
#include "platform/platformdir.h"

namespace ov::platform::wmi {
namespace {

constexpr std::string_view kDmiDir = "/sys/class/dmi/id";

std::string& DmiDirOverride() {
  static std::string dir;
  return dir;
}

std::string DmiFile(std::string_view name) {
  const std::string& dir = DmiDirOverride();
  return (dir.empty() ? std::string(kDmiDir) : dir) + "/" + std::string(name);
}

bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A tiny scanner over the query text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  std::string_view Ident() {
    SkipSpace();
    size_t start = pos_;
    while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  bool Accept(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ >= text_.size();
  }
  std::string_view Rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

Error ParseError(std::string_view wql) {
  return Error("wmi: cannot parse query " + gotext::Quote(wql), ErrKind::Invalid);
}

// The fixture of a class: <dir>/wmi/<Class>.json, the name matched without regard to case.
std::optional<std::string> FixturePath(const std::string& className) {
  std::string dir = PlatformDir() + "/wmi";
  std::string exact = dir + "/" + className + ".json";
  if (files::Exists(exact)) return exact;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return std::nullopt;
  std::string wanted = className + ".json";
  while (dirent* e = readdir(d.get())) {
    if (gotext::EqualFoldASCII(e->d_name, wanted)) return dir + "/" + e->d_name;
  }
  return std::nullopt;
}

Result<std::vector<Row>> RowsFromFixture(const std::string& path) {
  Result<std::string> text = files::ReadFile(path);
  if (!text) return Fail(text.error());
  Result<json::Value> v = json::Parse(*text);
  if (!v) return FailWrap("wmi fixture " + path + ": ", v.error());
  if (v->is_object()) {
    const json::Object& o = v->get_object();
    if (const json::Value* err = o.if_contains("error"); err != nullptr && err->is_string()) {
      return Fail(std::string(err->get_string()));
    }
  }
  if (!v->is_array()) return Fail("wmi fixture " + path + ": want an array of objects", ErrKind::Invalid);
  std::vector<Row> rows;
  for (const json::Value& item : v->get_array()) {
    if (!item.is_object()) return Fail("wmi fixture " + path + ": want an array of objects", ErrKind::Invalid);
    rows.push_back(item.get_object());
  }
  return rows;
}

bool Selected(const ParsedQuery& q, std::string_view property) {
  if (q.properties.empty()) return true;
  for (const std::string& p : q.properties) {
    if (gotext::EqualFoldASCII(p, property)) return true;
  }
  return false;
}

// One row holding one property read from a /sys file; zero rows when the file cannot be read.
std::vector<Row> RowFromSysFile(const ParsedQuery& q, std::string_view property, const std::string& path) {
  Result<std::string> text = files::ReadFile(path);
  if (!text) return {};
  Row row;
  if (Selected(q, property)) row[property] = gotext::TrimSpace(*text);
  return {row};
}

}  // namespace

void SetDmiDirForTesting(std::string dir) { DmiDirOverride() = std::move(dir); }

Result<ParsedQuery> ParseQuery(std::string_view wql) {
  Scanner s(wql);
  if (!gotext::EqualFoldASCII(s.Ident(), "select")) return Fail(ParseError(wql));
  ParsedQuery q;
  if (!s.Accept('*')) {
    do {
      std::string_view prop = s.Ident();
      if (prop.empty()) return Fail(ParseError(wql));
      q.properties.emplace_back(prop);
    } while (s.Accept(','));
  }
  if (!gotext::EqualFoldASCII(s.Ident(), "from")) return Fail(ParseError(wql));
  q.className = std::string(s.Ident());
  if (q.className.empty()) return Fail(ParseError(wql));
  if (!s.AtEnd()) {
    if (!gotext::EqualFoldASCII(s.Ident(), "where")) return Fail(ParseError(wql));
    q.where = gotext::TrimSpace(s.Rest());
    if (q.where.empty()) return Fail(ParseError(wql));
  }
  return q;
}

Result<std::vector<Row>> Query(std::string_view ns, std::string_view wql) {
  (void)ns;  // every class the stand-in knows lives in the default namespace
  Result<ParsedQuery> q = ParseQuery(wql);
  if (!q) return Fail(q.error());
  if (std::optional<std::string> fixture = FixturePath(q->className)) return RowsFromFixture(*fixture);
  if (gotext::EqualFoldASCII(q->className, "Win32_ComputerSystemProduct")) {
    return RowFromSysFile(*q, "UUID", DmiFile("product_uuid"));
  }
  if (gotext::EqualFoldASCII(q->className, "Win32_BaseBoard")) {
    return RowFromSysFile(*q, "SerialNumber", DmiFile("board_serial"));
  }
  return std::vector<Row>{};
}

}  // namespace ov::platform::wmi
