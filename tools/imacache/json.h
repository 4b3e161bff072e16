// A JSON string literal for `text` (quotes, backslashes and control
// characters escaped).
#pragma once

#include <string>
#include <string_view>

namespace imacli {

std::string json_string(std::string_view text);

}  // namespace imacli
