/*
 * Turns configuration text into settings: the text is cut into lines, split_line takes a line
 * apart, and the key table converts the value and stores it in its variable. Overrides take the
 * same steps after the text, and settings that depend on one another are compared last, when
 * nothing can change them any more. Work stops at the first problem, and what was applied before
 * it stays applied. load_config_file puts the defaults in place first, a step that
 * apply_config_text leaves to its caller.
 */
#include "config_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config_table.h"
#include "config_values.h"

namespace vetreld {

namespace {

// One line of the file: its key and value, or why it is not a setting.
struct Setting {
    std::string_view key;
    std::string_view value;
    bool is_setting = false;
    bool malformed = false;
};

// Splits at the first '=', so a value may hold more of them: "a = b=c" gives key "a" and value
// "b=c". The views point into the caller's text, which has to outlive the result.
Setting split_line(std::string_view line)
{
    Setting setting;
    line = trim(line);
    if (line.empty() || line.front() == '#')
        return setting;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        setting.malformed = true;
        // The first word stands in for the key, so that the error message can name something.
        setting.key = line.substr(0, line.find_first_of(" \t"));
        return setting;
    }
    setting.is_setting = true;
    setting.key = trim(line.substr(0, equals));
    setting.value = trim(line.substr(equals + 1));
    return setting;
}

}  // namespace

std::optional<ConfigError> apply_config_text(std::string_view text, const std::string &base_dir,
                                             const std::vector<std::string> &overrides)
{
    // Keyed by the table's own name, it remembers the line to blame when a later check fails.
    std::map<std::string_view, int> first_line;
    int line_number = 0;
    while (!text.empty()) {
        ++line_number;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed takes all the remaining text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        Setting setting = split_line(line);
        if (setting.malformed)
            return ConfigError{line_number, std::string(setting.key), "expected \"key = value\""};
        if (!setting.is_setting)
            continue;
        if (setting.key.empty())
            return ConfigError{line_number, "=", "a setting needs a key before '='"};
        const ConfigKey *key = find_config_key(setting.key);
        if (!key)
            return ConfigError{line_number, std::string(setting.key), "unknown key"};

        auto [seen, first] = first_line.try_emplace(key->name, line_number);
        if (!first && !is_repeatable(*key))
            return ConfigError{line_number, std::string(key->name),
                               "already set on line " + std::to_string(seen->second)};
        // The default is dropped once, at the list's first line; clearing again later would lose
        // the items of earlier lines.
        if (first && is_repeatable(*key))
            clear_config_value(*key);
        std::string problem = set_config_value(*key, setting.value, base_dir);
        if (!problem.empty())
            return ConfigError{line_number, std::string(key->name), problem};
    }

    for (const std::string &override : overrides) {
        Setting setting = split_line(override);
        if (!setting.is_setting || setting.key.empty())
            return ConfigError{-1, override, "expected key=value"};
        const ConfigKey *key = find_config_key(setting.key);
        if (!key)
            return ConfigError{-1, std::string(setting.key), "unknown key"};
        if (is_repeatable(*key))
            clear_config_value(*key);
        std::string problem = set_config_value(*key, setting.value, base_dir);
        if (!problem.empty())
            return ConfigError{-1, std::string(key->name), problem};
        first_line.erase(key->name);
    }

    ConfigConflict conflict = check_config_consistency();
    if (!conflict.message.empty()) {
        auto where = first_line.find(conflict.key);
        return ConfigError{where == first_line.end() ? 0 : where->second,
                           std::string(conflict.key), conflict.message};
    }
    return std::nullopt;
}

std::string format_config_error(std::string_view file_name, const ConfigError &error)
{
    if (error.line < 0)
        return "-o " + error.key + ": " + error.message;
    return std::string(file_name) + ":" + std::to_string(error.line) + ": " + error.key + ": " +
           error.message;
}

std::string load_config_file(const std::string &file_name, const std::vector<std::string> &overrides)
{
    reset_config();
    std::ifstream in(file_name, std::ios::binary);
    if (!in)
        return file_name + ": cannot read: " + std::strerror(errno);
    std::ostringstream contents;
    contents << in.rdbuf();
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(file_name, ignored);
    std::optional<ConfigError> error =
        apply_config_text(contents.str(), absolute.parent_path().string(), overrides);
    return error ? format_config_error(file_name, *error) : std::string();
}

}  // namespace vetreld
