/*
 * Joins vetrel_root, a documented directory and a file name by plain concatenation, adding no
 * separator.
 */
#include "paths.h"

#include <cstring>

#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace vetrel {

std::string rooted_path(std::string_view documented_path)
{
    // The bound stops the read at the array's end if no NUL is found.
    std::string path(vetrel_root, strnlen(vetrel_root, sizeof vetrel_root));
    path += documented_path;
    return path;
}

std::string config_file_path(std::string_view file_name)
{
    return rooted_path(VETREL_CONFIG_DIR) += file_name;
}

std::string log_file_path(std::string_view file_name)
{
    return rooted_path(VETREL_LOG_DIR) += file_name;
}

}  // namespace vetrel
