/*
 * Typed readers over the rows of a management query, each built on Member, which returns a pointer
 * into the row or nullptr; every reader turns nullptr or a mismatched JSON type into "" or
 * nullopt.
 */
#include "hwdetail/rows.h"

#include <charconv>
#include <cmath>

#include "base/gotext.h"

namespace ov::hwdetail {

const json::Value* Member(const Row& row, std::string_view key) {
  if (const json::Value* v = row.if_contains(key)) return v;
  // The fallback scan returns the first member in the object's order whose key matches ignoring
  // ASCII case, so it decides between keys that differ only in case.
  for (const auto& kv : row) {
    if (gotext::EqualFoldASCII(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

std::string Text(const Row& row, std::string_view key) {
  const json::Value* v = Member(row, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<bool> Bool(const Row& row, std::string_view key) {
  const json::Value* v = Member(row, key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<std::uint64_t> Unsigned(const Row& row, std::string_view key) {
  const json::Value* v = Member(row, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return v->get_int64() >= 0 ? std::optional<std::uint64_t>(v->get_int64()) : std::nullopt;
  if (v->is_double()) {
    const double d = v->get_double();
    // Also rejects NaN, since every comparison with NaN is false; 1.8e19 is just below 2^64 (about
    // 1.845e19), so the cast cannot overflow; 3.5 fails the floor test.
    if (!(d >= 0) || d >= 1.8e19 || d != std::floor(d)) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  if (v->is_string()) {
    const std::string_view s = v->get_string();
    std::uint64_t n = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars takes no sign or spaces; "12a" stops at 'a' and fails the end test; digits above
    // 2^64-1 give result_out_of_range.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Integer(const Row& row, std::string_view key) {
  const json::Value* v = Member(row, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    return v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>(v->get_uint64())
                                                                    : std::nullopt;
  }
  if (v->is_double()) {
    const double d = v->get_double();
    // ±9.2e18 stays inside int64 (about ±9.22e18). Unlike Unsigned, a text of digits reads as
    // absent.
    if (!(d > -9.2e18 && d < 9.2e18) || d != std::floor(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::vector<std::string> Texts(const Row& row, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = Member(row, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace ov::hwdetail
