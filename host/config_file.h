// Reading the configuration file: "key = value" lines and '#' comment lines, applied through the
// key table; the first problem is reported as "FILE:LINE: key: message".
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace vetreld {

struct ConfigError {
    int line;  // 0 when the problem belongs to no line of the file, -1 for a -o setting
    std::string key;
    std::string message;
};

// Applies the lines of text on top of what the table holds (the defaults, after reset_config),
// then the "key=value" overrides (each replaces what the file set), then checks the settings
// that must agree. Relative paths are taken from base_dir. A key set twice in the text is an
// error, except list keys: their first line replaces the default, later lines add.
std::optional<ConfigError> apply_config_text(std::string_view text, const std::string &base_dir,
                                             const std::vector<std::string> &overrides = {});

std::string format_config_error(std::string_view file_name, const ConfigError &error);

// Resets every key to its default and applies the file and the overrides (vetreld -o); "" when
// it is good, else the error line.
std::string load_config_file(const std::string &file_name,
                             const std::vector<std::string> &overrides = {});

}  // namespace vetreld
