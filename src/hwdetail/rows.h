// Reading the rows of a management query: a member that is missing or of another type reads as
// absent, never as a failure. Property names match exactly first, then without regard to case.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ov::hwdetail {

using Row = json::Object;
// A management query: namespace and WQL to rows.
using QueryFn = std::function<Result<std::vector<Row>>(std::string_view ns, std::string_view wql)>;

const json::Value* Member(const Row& row, std::string_view key);
// A text member; "" when absent or not a text.
std::string Text(const Row& row, std::string_view key);
// A boolean member; nullopt when absent or not a boolean.
std::optional<bool> Bool(const Row& row, std::string_view key);
// A whole non-negative number (a JSON number, or a text of decimal digits as the library hands large
// integers); nullopt otherwise.
std::optional<std::uint64_t> Unsigned(const Row& row, std::string_view key);
// A signed whole number; nullopt when absent, fractional or out of range.
std::optional<std::int64_t> Integer(const Row& row, std::string_view key);
// The texts of a list member (entries of another type skipped); empty when absent.
std::vector<std::string> Texts(const Row& row, std::string_view key);

}  // namespace ov::hwdetail
