#pragma once
// Writing TOML text: the one quoting of a value that our writers put into a TOML file.

#include <string>
#include <string_view>

namespace merovane::core::config {

/// Appends `text` as a TOML basic string: quotes, backslashes and every control character
/// escaped, so a name read from a hand-edited file or a peer can never end the string.
void append_toml_string(std::string& out, std::string_view text);

/// `text` as a TOML basic string (see `append_toml_string`).
std::string toml_string(std::string_view text);

}  // namespace merovane::core::config
