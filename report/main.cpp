// vt_tablegen: turns the filter's CSV access log into the three HTML tables of the administration
// console: vt_tablegen <csv_file> <target_path>.
#include "output_buffer.h"
#include "table_pass.h"
#include "tables.h"

#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

using namespace tablegen;

std::string clock_line(const char *label)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return label + std::to_string(local.tm_hour) + ":" + std::to_string(local.tm_min) + ":" +
           std::to_string(local.tm_sec) + "\n";
}

int fail(Console console, int error)
{
    report_problem(console, std::string("ERROR : ") + std::strerror(error) + "\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    OutputBuffer out(STDOUT_FILENO);
    OutputBuffer err(STDERR_FILENO);
    Console console{out, err};

    if (argc < 3) {
        out.append("USAGE -1: ");
        out.append(argc > 0 ? argv[0] : "vt_tablegen");
        out.append(" <csv_file> <target_path>\n");
        out.flush();
        return 0;
    }

    out.append(clock_line("STARTED AT:: "));
    // The log is read directly, so any readable file will do, whatever its name.
    const std::string csv_path = argv[1];
    const std::string target = std::string(argv[2]) + "/";
    // A log that cannot be read still gets its three (empty) tables, but the run reports failure:
    // the console must not take empty tables for a quiet day.
    bool log_read = true;
    for (Table table : tables_in_order) {
        const std::string path = target + std::string(table_file_name(table));
        OutputFile output;
        if (int error = output.create(path); error != 0)
            return fail(console, error);
        out.append("Generating " + path + "\n");
        OutputBuffer file(output.fd());
        log_read = write_table(table, csv_path, file, console) && log_read;
        // A table that cannot be written out whole (a full disk) ends the run like one that cannot
        // be opened: the console must not take a cut table for a complete one.
        int error = file.flush() ? 0 : file.error();
        int close_error = output.close();
        if (error != 0 || close_error != 0)
            return fail(console, error != 0 ? error : close_error);
    }
    out.append(clock_line("FINISHED AT:: "));
    out.flush();
    return log_read ? 0 : 1;
}
