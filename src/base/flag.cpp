/*
 * Implements Go-style command-line flag parsing and the usage listing for a FlagSet. String, Bool
 * and Int each register a Flag record whose set callback parses text and writes through the
 * caller's pointer; they also store the default at once. Parse walks the arguments, looks each
 * name up with find and calls the matching set. It records names that were set in set_ and the
 * leftover arguments in rest_. Every failure goes through fail, which prints the message and the
 * Usage listing to the error stream before returning an error.
 */
#include "base/flag.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <ostream>

#include "base/gotext.h"

namespace ov::flag {

namespace {

// These messages become the text after the final colon in Parse's "invalid value" complaints.
Error parseErr() { return Error("parse error", ErrKind::Invalid); }
Error rangeErr() { return Error("value out of range", ErrKind::Invalid); }

// strconv.ParseBool.
Result<bool> parseBool(std::string_view s) {
  // Only these exact spellings are accepted, so "yes", "on" or "tRuE" fail with a parse error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(parseErr());
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// strconv's rule for "_" in base-0 numbers: it separates digits or follows a base prefix.
bool underscoreOK(std::string_view s) {
  // saw records the class of the last character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore must follow a digit or a prefix, so "_1" and "1__2" are rejected while
      // "0x_1f" and "1_000" pass.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", is rejected.
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): optional sign, 0x / 0o / 0b prefixes, a leading 0 for octal, "_" separators.
Result<long long> parseInt(std::string_view s0) {
  std::string_view s = s0;
  // An empty string, or a bare "+" or "-" (checked below), is a parse error.
  if (s.empty()) return Fail(parseErr());
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(parseErr());
  unsigned base = 10;
  if (s[0] == '0') {
    // The size test needs at least one character after a prefix. "0x" alone therefore takes the
    // octal branch, and its 'x' then fails the digit check.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "017" gives 15 and "0" gives 0, because nothing follows
      // the stripped zero.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr unsigned long long kLimit = 1ULL << 63;  // magnitude of the smallest int64
  unsigned long long n = 0;
  bool underscores = false;
  for (const char ch : s) {
    const char c = lower(ch);
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      // Letters map to 10..35 and the base check below rejects any that are too large, so "0b2"
      // and "9a" are parse errors.
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return Fail(parseErr());
    }
    if (d >= base) return Fail(parseErr());
    // This stops n from ever passing 2^63 before the sign is applied. For base 10, n =
    // 922337203685477580 and d = 8, the bound (2^63 - 8) / 10 equals n, so the step is allowed and
    // n becomes exactly 2^63.
    if (n > (kLimit - d) / base) return Fail(rangeErr());
    n = n * base + d;
  }
  // Underscores are skipped while accumulating, and their placement is checked afterwards on the
  // original text, sign included.
  if (underscores && !underscoreOK(s0)) return Fail(parseErr());
  // A magnitude of 2^63 fits only when negative: "9223372036854775808" is out of range, while
  // "-9223372036854775808" returns the minimum.
  if (!negative && n >= kLimit) return Fail(rangeErr());
  if (negative) return n == kLimit ? std::numeric_limits<long long>::min() : -static_cast<long long>(n);
  return static_cast<long long>(n);
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

// The function-local static is created on the first call and is never deleted, so every call
// returns the same object.
const Error& ErrHelp() {
  static const Error& help = *new Error(Error::Sentinel("flag: help requested"));
  return help;
}

// err_ is a reference, so the stream must outlive the FlagSet.
FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}

namespace {

// Defining one name twice is a mistake in the program, as in Go (which panics).
[[noreturn]] void redefined(std::ostream& err, const std::string& set, const std::string& name) {
  // The set name prefixes the message when present, for example "tool flag redefined: v".
  err << (set.empty() ? "" : set + " ") << "flag redefined: " << name << std::endl;
  std::abort();
}

}  // namespace

// Each definer writes the default into the target at once. The target therefore holds it even if
// Parse never runs or fails early. The callback keeps the raw pointer, so the target must outlive
// the FlagSet.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  if (find(name) != nullptr) redefined(err_, name_, name);
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(def), false, true,
                        [target](std::string_view v) -> Result<void> {
                          *target = std::string(v);
                          return {};
                        }});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  if (find(name) != nullptr) redefined(err_, name_, name);
  *target = def;
  // defText holds the text that Usage compares against to decide whether to print a default.
  flags_.push_back(Flag{std::move(name), std::move(usage), def ? "true" : "false", true, false,
                        [target](std::string_view v) -> Result<void> {
                          auto b = parseBool(v);
                          if (!b) return Fail(b.error());
                          *target = *b;
                          return {};
                        }});
}

void FlagSet::Int(std::string name, long long* target, long long def, std::string usage) {
  if (find(name) != nullptr) redefined(err_, name_, name);
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage), std::to_string(def), false, false,
                        [target](std::string_view v) -> Result<void> {
                          auto n = parseInt(v);
                          if (!n) return Fail(n.error());
                          *target = *n;
                          return {};
                        }});
}

// A linear scan that returns the first match. Names are unique because the definers abort on a
// duplicate.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The message goes to the stream first, then the full usage, and the same text is carried in the
// returned error.
Result<void> FlagSet::fail(std::string message) {
  err_ << message << '\n';
  Usage();
  return Fail(Error(std::move(message), ErrKind::Invalid));
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  // finish captures i by reference, so rest_ always holds the arguments from the current position
  // onward, including after a failure. For example, {"-n","5","file"} leaves rest_ as {"file"}.
  auto finish = [&](Result<void> r) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return r;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A word not starting with '-', or a lone "-", stops parsing without being consumed.
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag (or a lone "-") ends the flags
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    // Names such as "---x", "-=x" or "--=" are rejected as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') return finish(fail("bad flag syntax: " + s));
    ++i;
    bool hasValue = false;
    std::string_view value;
    // The split happens at the first '=', so "-s=a=b" sets s to "a=b", and "-n=" gives an empty
    // value that still counts as given.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // -h and -help mean help only when the program has not defined flags with those names
      // itself.
      if (name == "help" || name == "h") {
        Usage();
        return finish(Fail(ErrHelp()));
      }
      return finish(fail(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (flag->isBool) {
      // A boolean flag takes its value only after "=": a following argument is not its value.
      const std::string_view given = hasValue ? value : std::string_view("true");
      // "-b" sets true and "-b=false" sets false. With "-b false", the word "false" stays as the
      // first leftover argument.
      if (auto r = flag->set(given); !r) {
        return finish(
            fail(fmt::format("invalid boolean value {} for -{}: {}", gotext::Quote(value), name, r.error().Message())));
      }
    } else {
      // The next argument is taken as the value even if it starts with '-', so "-s -x" sets s to
      // "-x".
      if (!hasValue && i < args.size()) {
        value = args[i];
        hasValue = true;
        ++i;
      }
      if (!hasValue) return finish(fail(fmt::format("flag needs an argument: -{}", name)));
      if (auto r = flag->set(value); !r) {
        return finish(
            fail(fmt::format("invalid value {} for flag -{}: {}", gotext::Quote(value), name, r.error().Message())));
      }
    }
    // A name is recorded once, and only after its value was accepted, so IsSet is false for a flag
    // whose value failed to parse.
    if (std::find(set_.begin(), set_.end(), name) == set_.end()) set_.emplace_back(name);
  }
  return finish({});
}

void FlagSet::Usage() const {
  if (name_.empty()) {
    err_ << "Usage:\n";
  } else {
    err_ << "Usage of " << name_ << ":\n";
  }
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorting a copy of pointers lists the flags by name without changing their definition order in
  // flags_.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A back-quoted word in the usage names the value; otherwise the type word does.
    std::string usage = f->usage;
    std::string valueName = f->isBool ? "" : (f->isString ? "string" : "int");
    if (const auto open = usage.find('`'); open != std::string::npos) {
      if (const auto close = usage.find('`', open + 1); close != std::string::npos) {
        // With usage "read `file` now", the value name becomes "file" and the usage text becomes
        // "read file now".
        valueName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // One-letter boolean flags keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(usage, "\n", "\n    \t");
    // A default equal to its type's zero (false, empty or "0") is omitted. String defaults are
    // printed quoted.
    const bool isZero = f->isBool ? f->defText == "false" : (f->isString ? f->defText.empty() : f->defText == "0");
    if (!isZero) line += " (default " + (f->isString ? gotext::Quote(f->defText) : f->defText) + ")";
    err_ << line << '\n';
  }
}

// Linear search over the names recorded by Parse.
bool FlagSet::IsSet(std::string_view name) const { return std::find(set_.begin(), set_.end(), name) != set_.end(); }

}  // namespace ov::flag
