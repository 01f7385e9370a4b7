// The access log: one CSV record per request, in the dialect and the column order of the report
// tables' reader.
#pragma once

#include <string>

namespace vetrel {

struct AccessRecord {
    long long connection = 0;
    long long pid = 0;
    long long size = 0;
    std::string client;
    std::string content_type;   // the media type, without parameters
    std::string status;   // "passed", "blocked" or "error"
    std::string kind;     // what kind of verdict; empty for a delivered response
    std::string detail;   // the verdict's detail (list category, port, content type...)
    std::string host;
    std::string url;
};

// The record as one line: eleven fields, each in double quotes with its double quotes doubled;
// control bytes (line breaks included) are written as %XX so that a record is always one line.
// A field whose text begins with '=', '+', '-', '@', a tab or a CR, which a spreadsheet would
// take for a formula, is written with a leading "'".
std::string format_access_record(const AccessRecord &record, const std::string &time);

// Appends the record, stamped with the local time, to the file at path (made 0640 whatever the
// umask, never opened through a symbolic link) in one write with O_APPEND, so that records of
// concurrent processes never interleave. A failure is traced and otherwise ignored.
void append_access_record(const char *path, const AccessRecord &record);

}  // namespace vetrel
