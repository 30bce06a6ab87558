// WMI stand-in: fixture files first, then the classes Linux can answer (linux/wmi_classes.cpp).
#include "platform/wmi.h"

#include <dirent.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/gotext.h"
#include "platform/linux/wmi_classes.h"
#include "platform/platformdir.h"
#include "platform/sysinfo.h"

namespace ov::platform::wmi {
namespace {

constexpr std::string_view kDmiDir = "/sys/class/dmi/id";

// A function-local static, so the override exists on first use whatever the initialisation order.
// An empty value means no override.
std::string& DmiDirOverride() {
  static std::string dir;
  return dir;
}

}  // namespace

// Builds the path of one DMI attribute file. It uses the override folder when one is set,
// otherwise kDmiDir passed through sysinfo::SysPath. For example, override "/tmp/dmi" and name
// "bios_version" give "/tmp/dmi/bios_version".
std::string DmiFile(std::string_view name) {
  const std::string& dir = DmiDirOverride();
  return (dir.empty() ? sysinfo::SysPath(kDmiDir) : dir) + "/" + std::string(name);
}

namespace {

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A tiny scanner over the query text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  // Returns the run of letters, digits and underscores after any blanks. It returns an empty view
  // when the next character is anything else, which every caller treats as a parse error.
  std::string_view Ident() {
    SkipSpace();
    size_t start = pos_;
    while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // Consumes c only when it is the next non-blank character. A failed Accept moves the position
  // only past the skipped blanks.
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
  // The unscanned text, leading blanks included; ParseQuery trims it itself.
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
  // The exact name is tried first, so the usual case needs no folder scan. The scan then returns
  // the first entry readdir yields whose name matches ignoring ASCII case.
  if (files::Exists(exact)) return exact;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  // A missing or unreadable fixture folder is not an error: Query then falls back to the
  // synthesised classes.
  if (!d) return std::nullopt;
  std::string wanted = className + ".json";
  while (dirent* e = readdir(d.get())) {
    if (gotext::EqualFoldASCII(e->d_name, wanted)) return dir + "/" + e->d_name;
  }
  return std::nullopt;
}

// Accepts only an array whose every element is an object. A single non-object element fails the
// whole fixture instead of being skipped.
Result<std::vector<Row>> RowsOf(const json::Value& v, const std::string& path) {
  if (!v.is_array()) return Fail("wmi fixture " + path + ": want an array of objects", ErrKind::Invalid);
  std::vector<Row> rows;
  for (const json::Value& item : v.get_array()) {
    if (!item.is_object()) return Fail("wmi fixture " + path + ": want an array of objects", ErrKind::Invalid);
    rows.push_back(item.get_object());
  }
  return rows;
}

Result<json::Value> ReadFixture(const std::string& path) {
  Result<std::string> text = files::ReadFile(path);
  if (!text) return Fail(text.error());
  Result<json::Value> v = json::Parse(*text);
  if (!v) return FailWrap("wmi fixture " + path + ": ", v.error());
  return v;
}

// True only for an object whose "hang" member is the boolean true; a string "true" or a number
// does not count.
bool Hangs(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return false;
  const json::Value* h = o->if_contains("hang");
  return h != nullptr && h->is_bool() && h->get_bool();
}

// A fixture: its rows, after its delay or while it says to hang; its error when it names one.
Result<std::vector<Row>> RowsFromFixture(const std::string& path) {
  Result<json::Value> v = ReadFixture(path);
  if (!v) return Fail(v.error());
  while (Hangs(*v)) {  // a hung query: blocks until the fixture is changed or removed
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Re-reading every 20 ms lets a test release the query by editing the fixture. A read or parse
    // failure ends the wait with that error, which is how removing the file unblocks it.
    Result<json::Value> again = ReadFixture(path);
    if (!again) return Fail(again.error());
    v = std::move(again);
  }
  // A bare array is the plain form: rows with no delay, hang or error.
  if (!v->is_object()) return RowsOf(*v, path);
  const json::Object& o = v->get_object();
  if (!o.contains("delay_ms") && !o.contains("hang") && !o.contains("error")) {
    return Fail("wmi fixture " + path + ": want an array of objects, or an object with error, delay_ms or hang",
                ErrKind::Invalid);
  }
  // Delays outside 0 to 3.6e6 ms are ignored rather than clamped. Fractions are truncated, so 1.9
  // sleeps 1 ms.
  if (const json::Value* d = o.if_contains("delay_ms"); d != nullptr && d->is_number()) {
    const double ms = d->to_number<double>();
    if (ms > 0 && ms < 3.6e6) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(ms)));
  }
  // Checked after the delay, so a fixture with both delay_ms and error fails only after sleeping.
  if (const json::Value* err = o.if_contains("error"); err != nullptr && err->is_string()) {
    return Fail(std::string(err->get_string()));
  }
  const json::Value* rows = o.if_contains("rows");
  // An object holding only controls, e.g. {"delay_ms": 50}, yields zero rows.
  if (rows == nullptr) return std::vector<Row>{};
  return RowsOf(*rows, path);
}

}  // namespace

void SetDmiDirForTesting(std::string dir) { DmiDirOverride() = std::move(dir); }

// Accepts SELECT (* | prop {, prop}) FROM class [WHERE text], with keywords in any case. For
// example, "select Name, Index from Win32_NetworkAdapter where Index = 3" gives properties Name
// and Index, that class, and where "Index = 3". The WHERE text is kept raw here and only checked
// by ParseWhere.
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
  // Anything after the class other than a WHERE clause, such as a second class name, is a parse
  // error.
  if (!s.AtEnd()) {
    if (!gotext::EqualFoldASCII(s.Ident(), "where")) return Fail(ParseError(wql));
    q.where = gotext::TrimSpace(s.Rest());
    if (q.where.empty()) return Fail(ParseError(wql));
  }
  return q;
}

Result<std::vector<Row>> Query(std::string_view ns, std::string_view wql) {
  (void)ns;  // class names do not repeat across the namespaces the agent queries
  Result<ParsedQuery> q = ParseQuery(wql);
  if (!q) return Fail(q.error());
  // WHERE is parsed before any fixture is read, so a bad clause fails at once instead of after a
  // fixture's delay or hang. An empty clause gives no conditions.
  Result<std::vector<Condition>> where = ParseWhere(q->where);
  if (!where) return Fail(where.error());
  Result<std::vector<Row>> rows = std::vector<Row>{};
  // A fixture for the class replaces the synthesised rows entirely, and both sources pass through
  // the same WHERE filter.
  if (std::optional<std::string> fixture = FixturePath(q->className)) {
    rows = RowsFromFixture(*fixture);
  } else {
    rows = SynthesizedRows(q->className);
  }
  // Source errors, including a fixture's own error text, are returned as they are.
  if (!rows) return rows;
  return Filter(std::move(*rows), *where);
}

}  // namespace ov::platform::wmi
