// The configuration as data: one table row per key (its name, its value type, the global it
// writes, the size of that storage, limits, default and a one-line description). One generic
// setter per value type fills the globals; the same table prints the documented keys.
#pragma once

#include <climits>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vetreld {

// Settings of the daemon itself, beside the library's globals.
struct HostSettings {
    char listen_address[16];
    int listen_port;
    int child_connections;
    char debug_log[PATH_MAX];
    int debug_level;
    char debug_string[51];
    char popup_script[PATH_MAX];
    char pid_file[PATH_MAX];
};
extern HostSettings host_settings;

enum class KeyType {
    Section,      // not a key: a heading of the printed configuration
    Number,       // int; limits: min..max
    Byte,         // char; limits: min..max
    Text,         // char *, a malloc'ed copy (null when empty)
    Chars,        // char[size]; max: longest text
    Path,         // char[size]; relative to the configuration file's directory
    File,         // Path naming an existing regular file of at most max bytes
    StringTable,  // char[100][100]: at most 99 entries of at most 99 characters
    PortList,     // int[100]: at most 99 ports, 0-terminated
    Limits,       // int[size / sizeof(int)]: one value for all, or every value in order
    IpPatterns,   // IpPattern * list
    AccessRules,  // AccessRule * array and its count numacllist
    Categories,   // count, file base names and display names of a category kind
};

struct ConfigKey {
    std::string_view name;
    KeyType type;
    void *target;
    std::size_t size;  // bytes of the storage the key writes
    long long min;
    long long max;
    // Extra test of a value ("" when good); null when the type's own rules suffice.
    std::string (*check)(std::string_view value);
    std::string_view default_value;
    std::string_view description;
};

std::span<const ConfigKey> config_keys();
const ConfigKey *find_config_key(std::string_view name);

// List keys may be repeated; each line adds to the list.
bool is_repeatable(const ConfigKey &key);

// Sets (or, for a list key, adds to) the key's storage from a value text; relative paths are
// taken from base_dir. Returns "" when done, otherwise what is wrong with the value.
std::string set_config_value(const ConfigKey &key, std::string_view value,
                             const std::string &base_dir);

// Empties the key's storage (frees what the setters allocated).
void clear_config_value(const ConfigKey &key);

// Every key back to its default.
void reset_config();

// Settings that are wrong together: the key to blame and the message ("" key when all agree).
struct ConfigConflict {
    std::string_view key;
    std::string message;
};
ConfigConflict check_config_consistency();

// The documented keys with their defaults and descriptions, in the configuration file's form.
std::string print_config();

}  // namespace vetreld
