// Helpers shared by the tests: temporary directories, free ports, running built programs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quelm_testing {

// A fresh directory under the system's temporary directory, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Path of a program built in this build tree (e.g. "controller/quelm-controller").
std::filesystem::path built_program(const std::string& relative);

struct RunResult {
    int exit_status = -1;   // exit code, or -1 when ended by a signal
    int signal = 0;         // the signal that ended it, or 0
    std::string out;        // standard output
    std::string err;        // standard error
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
    std::vector<std::string> unset_env;      // removed from the inherited environment
    std::filesystem::path cwd;               // empty: inherit
    std::string stdin_path = "/dev/null";    // what descriptor 0 is
    int timeout_ms = 30000;                  // the program is killed after this
};

// Runs a program to completion and captures its output.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

}  // namespace quelm_testing
