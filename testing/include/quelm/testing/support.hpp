// Helpers shared by the tests: temporary directories, free ports, running built programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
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

// How many times `part` occurs in `text`, counted without overlaps (e.g. a log line in a log).
std::size_t occurrences(std::string_view text, std::string_view part);

// Polls `condition` every `poll` for up to `timeout`; whether it came to hold.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1));

// The same every 20 ms, for conditions that ask another process (over HTTP or through its
// store), which cost too much to ask every millisecond.
bool eventually_asked(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));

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
    int stdin_fd = -1;                       // when set: this descriptor becomes descriptor 0 instead
    std::vector<int> ignored_signals;        // started with these signals ignored (like a shell's background job)
    int timeout_ms = 30000;                  // run_program kills the program after this
};

// Runs a program to completion and captures its output.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// A program running in the background, its output read as it comes. The destructor kills
// the program (SIGKILL) if it still runs.
class Process {
public:
    Process(const std::filesystem::path& program, const std::vector<std::string>& args,
            const RunOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Reads output until standard output (or standard error) contains `text`; false when the
    // program ends or `timeout_ms` passes first.
    bool wait_for_out(std::string_view text, int timeout_ms = 10000);
    bool wait_for_err(std::string_view text, int timeout_ms = 10000);

    void send_signal(int signal);

    // Waits until the program has installed a handler for `signal` (it is "caught" in
    // /proc/PID/status); false when the time is up first.
    bool wait_for_signal_handler(int signal, int timeout_ms = 10000);

    // Waits for the end of the program (killing it after `timeout_ms`) and returns all it wrote.
    RunResult wait(int timeout_ms = 10000);

    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }

private:
    // Reads what is available until `done` holds, both pipes are closed or the time is up.
    template <typename Done>
    bool pump(int timeout_ms, Done done);
    bool wait_for(const std::string& (Process::*stream)() const, std::string_view text, int timeout_ms);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int fds_[2] = {-1, -1};
    RunResult result_;
};

}  // namespace quelm_testing
