// JSON fixtures of the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "base/json.h"

namespace ov::testutil {

// The object of a JSON text; a text that is no object fails the test and gives an empty object.
inline json::Object ObjectOf(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value() && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::Object();
}

}  // namespace ov::testutil
