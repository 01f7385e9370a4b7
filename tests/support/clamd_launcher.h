// A private clamd for the tests and the scan benchmark: started in the foreground on a UNIX socket
// of the caller's choice, with a database directory that holds only two test signatures (the EICAR
// anti-virus test text and the MD5 of marked_file_text()). No downloads, no shared daemon.
#pragma once

#include <sys/types.h>

#include <string>

namespace vetrel::test {

// The EICAR anti-virus test text, joined from two halves so that no file of ours carries it whole.
std::string eicar_text();

// A harmless text that the private database lists by its MD5 sum.
std::string marked_file_text();

class ClamdLauncher {
public:
    // Writes the database and configuration under work_dir, starts clamd and waits (a few seconds
    // at most) until socket_path accepts connections.
    ClamdLauncher(const std::string &work_dir, const std::string &socket_path);
    // Stops clamd (SIGTERM, SIGKILL when it lingers) and reaps it.
    ~ClamdLauncher();
    ClamdLauncher(const ClamdLauncher &) = delete;
    ClamdLauncher &operator=(const ClamdLauncher &) = delete;

    bool ready() const { return error_.empty(); }
    // Why clamd is not ready, with the end of its log.
    const std::string &error() const { return error_; }
    // The process has not exited.
    bool running();
    pid_t pid() const { return pid_; }

private:
    bool write_database(const std::string &db_dir);
    bool accepts() const;

    std::string work_dir_;
    std::string socket_path_;
    std::string error_;
    pid_t pid_ = -1;
};

}  // namespace vetrel::test
