// Reading the configuration file: "key = value" lines and '#' comment lines, applied through the
// key table; the first problem is reported as "FILE:LINE: key: message".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vetreld {

struct ConfigError {
    int line;  // 0 when the problem belongs to no line of the file
    std::string key;
    std::string message;
};

// Applies the lines of text on top of what the table holds (the defaults, after reset_config),
// then checks the settings that must agree. Relative paths are taken from base_dir. A key set
// twice is an error, except list keys: their first line replaces the default, later lines add.
std::optional<ConfigError> apply_config_text(std::string_view text, const std::string &base_dir);

std::string format_config_error(std::string_view file_name, const ConfigError &error);

// Resets every key to its default and applies the file; "" when it is good, else the error line.
std::string load_config_file(const std::string &file_name);

}  // namespace vetreld
