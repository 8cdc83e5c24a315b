/*
 * Runs programs as child processes for tests and gives them directories, ports and time limits to
 * work with. A Process forks its program with both outputs on pipes, and its waiting methods share
 * one poll loop, pump(), which gathers the output into `result_` while it watches for a condition
 * or a deadline. wait() then reaps the child and sets `reaped_`, after which no signal is sent to
 * that pid. Ports are picked outside the kernel's ephemeral range and kept by holding a bound
 * socket until release.
 */
#include "quelm/testing/support.hpp"
#include "quelm/testing/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#ifndef QUELM_BINARY_DIR
// Without a directory from the build, built_program() resolves against the current directory.
#define QUELM_BINARY_DIR "."
#endif

extern char** environ;

namespace quelm_testing {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs this modifiable string.
    std::string templ = (std::filesystem::temp_directory_path() / "quelm-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    // Each search resumes behind the last match, so "aa" occurs twice in "aaaa", not three times.
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    // One last look after the deadline: it catches a condition that came to hold during the final
    // sleep, and means a zero timeout still checks once.
    return condition();
}

bool eventually_asked(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return eventually(condition, timeout, std::chrono::milliseconds(20));
}

namespace {

// The kernel's ephemeral range, from which it picks the source ports of outgoing connections.
std::pair<int, int> ephemeral_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (in >> low >> high && 0 < low && low <= high && high < 65536) return {low, high};
    // Used when the range cannot be read or makes no sense; these are the usual Linux defaults.
    return {32768, 60999};
}

}  // namespace

HeldPort::HeldPort() {
    // The ports from 1024 up below the ephemeral range, then those above it.
    const auto [low, high] = ephemeral_range();
    // With the range 32768 to 60999, `below` is 31744 (ports 1024 to 32767) and `above` is 4536
    // (61000 to 65535). A pick of 0 gives port 1024, 31744 gives 61000 and 36279 gives 65535. The
    // limits at 1024 keep privileged ports out even if the range starts or ends below them.
    const int below = std::max(low, 1024) - 1024;
    const int above = 65535 - std::max(high, 1023);
    if (below + above <= 0) throw std::runtime_error("no port outside the ephemeral range");
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(0, below + above - 1);
    // A port in use makes bind fail and another is drawn; random picks keep tests running side by
    // side from trying the same ports in step.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int k = pick(random);
        const int port = k < below ? 1024 + k : std::max(high, 1023) + 1 + (k - below);
        // Close-on-exec keeps started programs from inheriting the socket, which would leave the
        // port bound after release().
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            port_ = port;
            return;
        }
        ::close(fd);
    }
    throw std::runtime_error("no free port outside the ephemeral range");
}

HeldPort::~HeldPort() { release(); }

int HeldPort::release() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second release(), such as the destructor's, harmless: the number may belong to
    // another descriptor by then. `port_` stays readable.
    fd_ = -1;
    return port_;
}

int free_port() { return HeldPort().release(); }

int listening_loopback_socket(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port is left at 0, so the kernel chooses one at bind and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // close may overwrite errno, and the caller is to see the error of the call that failed.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::filesystem::path built_program(const std::string& relative) {
    // The environment variable, when set, wins over the directory compiled in.
    const char* dir = std::getenv("QUELM_BUILD_DIR");
    return std::filesystem::path(dir ? dir : QUELM_BINARY_DIR) / relative;
}

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const RunOptions& options) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps stray copies of the write ends out of other programs, where they would
    // hold back the end of output. The child's dup2 copies on 1 and 2 stay open across exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // Build argv and envp before fork: only async-signal-safe calls in the child.
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the strings in `argv_s`, which must not change from here until exec.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        // Split at the first '=', so a value may contain more of them: "A=b=c" gives A the value
        // "b=c".
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Removal comes before the additions, so a name in both lists ends up set.
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = options.cwd.string();
    std::string stdin_path = options.stdin_path;
    int stdin_fd = options.stdin_fd;
    std::vector<int> ignored = options.ignored_signals;

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = stdin_fd >= 0 ? stdin_fd : ::open(stdin_path.c_str(), O_RDONLY);
        if (in >= 0 && in != 0) {
            ::dup2(in, 0);  // dup2 clears close-on-exec on the copy
            ::close(in);
        } else if (in == 0) {
            ::fcntl(0, F_SETFD, 0);
        }
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // Ignored signals stay ignored across exec, and so does the signal mask, which is cleared
        // next so that no signal blocked in the test stays blocked in the program.
        for (int sig : ignored) ::signal(sig, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A failed start is not an exception in the parent: it shows as exit status 127, as in a
        // shell. _exit skips the exit handlers and buffered output copied from the test process.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are closed by now; otherwise reading would never reach the end of
    // output.
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];
}

Process::~Process() {
    // Once reaped, the pid may belong to another process, so it must not be signalled. Otherwise
    // waitpid follows the kill so that no zombie remains.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

template <typename Done>
bool Process::pump(int timeout_ms, Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // `done` is asked before any reading, so output gathered earlier can satisfy it at once.
    while (!done()) {
        if (fds_[0] < 0 && fds_[1] < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // poll skips negative descriptors, so a closed stream can keep its place in the array.
        pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable too: the read then fetches what is left or returns 0,
            // which closes this side.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                ::close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }
    return true;
}

bool Process::wait_for(const std::string& (Process::*stream)() const, std::string_view text, int timeout_ms) {
    // Searches all output since the start, so text split between two reads is found, and text that
    // an earlier wait has seen matches again.
    return pump(timeout_ms, [&] { return (this->*stream)().find(text) != std::string::npos; });
}

bool Process::wait_for_out(std::string_view text, int timeout_ms) { return wait_for(&Process::out, text, timeout_ms); }
bool Process::wait_for_err(std::string_view text, int timeout_ms) { return wait_for(&Process::err, text, timeout_ms); }

void Process::send_signal(int signal) {
    if (!reaped_) ::kill(pid_, signal);
}

bool Process::wait_for_signal_handler(int signal, int timeout_ms) {
    const auto status_path = "/proc/" + std::to_string(pid_) + "/status";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
        std::ifstream status(status_path);
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            // The rest of the line is a hexadecimal mask with signal n at bit n - 1: SIGTERM, 15,
            // is 0x4000.
            auto caught = std::stoull(line.substr(7), nullptr, 16);
            if (caught & (1ull << (signal - 1))) return true;
        }
        // Keep reading output so that the program never blocks on a full pipe.
        pump(10, [] { return false; });
    }
    return false;
}

RunResult Process::wait(int timeout_ms) {
    if (!reaped_) {
        // This pump never reports success, so the open pipes tell the cases apart: one still open
        // means the time ran out. The program is then killed, and what is left in the pipes is
        // read for up to a second.
        if (!pump(timeout_ms, [] { return false; }) && (fds_[0] >= 0 || fds_[1] >= 0)) {
            ::kill(pid_, SIGKILL);
            pump(1000, [] { return false; });
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (WIFEXITED(status)) {
            result_.exit_status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            // `exit_status` keeps its -1 here; a program killed for running too long shows signal
            // 9.
            result_.signal = WTERMSIG(status);
        }
    }
    // Later calls come straight here and return the same stored result.
    return result_;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    Process process(program, args, options);
    return process.wait(options.timeout_ms);
}

}  // namespace quelm_testing
