// What the server's translation units share inside the module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov::httpd {

// The path of a request target with its escapes decoded; nullopt for a broken escape.
std::optional<std::string> DecodePath(std::string_view raw);

}  // namespace ov::httpd
