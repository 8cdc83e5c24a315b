// The controller's listener and its stop, run as built: TCP, Unix socket, inherited socket.
#include <quelm/testing/support.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>

namespace {

using quelm_testing::built_program;
using quelm_testing::Process;
using quelm_testing::RunOptions;
using quelm_testing::run_program;
using quelm_testing::TempDir;

// A function and not a constant, so the path is looked up when a test runs and not during static
// initialisation.
const auto kController = [] { return built_program("controller/quelm-controller"); };

// The lines these tests wait for are at INFO, which the controller does not print by default.
RunOptions with_info_log() {
    RunOptions options;
    options.env["QUELM_LOG"] = "info";
    return options;
}

// A socket descriptor the test owns; closed on destruction.
class Fd {
public:
    // Takes over the descriptor. A negative value from a failed call is accepted, so the caller
    // can test get() afterwards, and is not closed.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and by then it might belong to another open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a listening socket on the loopback address of `family` and reports the port the system
// chose. The caller owns the returned descriptor. On failure the result is -1 and *port is left
// alone.
int listening_tcp(int family, std::uint16_t* port) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    // Zeroed, so the port field stays 0 and bind picks a free port.
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    }
    // A machine without IPv6 loopback fails here at bind. A failed socket call also ends up here,
    // because bind refuses the descriptor -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Writes at most the size of sun_path including the final zero, so a longer path would be cut
    // and name another file. The tests keep their paths short enough.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

// True when something is listening at `path`. A socket file left by a finished process refuses the
// connection, so this tells a live socket from a stale one. Nothing is sent.
bool unix_connects(const std::string& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    auto address = unix_address(path);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool tcp_connects(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Stops a listening controller with `signal` (SIGINT unless told otherwise) and checks the two
// stop lines and exit status 0. Unless told otherwise, the signal goes once the controller's
// handler is seen installed.
void expect_clean_stop(Process& controller, int signal = SIGINT, bool await_handler = true) {
    // Before the handler is installed the signal would have its default effect and kill the
    // process without the stop lines. The ASSERT leaves only this function, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE to stop as well.
    if (await_handler) {
        ASSERT_TRUE(controller.wait_for_signal_handler(signal)) << controller.out() << controller.err();
    }
    controller.send_signal(signal);
    auto result = controller.wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    auto received = result.out.find("INFO  quelm_controller: Shutdown signal received");
    auto stopped = result.out.find("INFO  quelm_controller: Management service stopped.");
    EXPECT_NE(received, std::string::npos) << result.out;
    EXPECT_NE(stopped, std::string::npos) << result.out;
    // Compares positions in the output, so the signal must be reported before the stop.
    EXPECT_LT(received, stopped);
}

// Without address or socket options the controller tries to take over descriptor 0. Here that is
// no socket, which must end the start and not make it fall back to another listener.
TEST(DefaultListener, DescriptorZeroThatIsNoSocketEndsStartUp) {
    const std::string expected =
        "Error: \"Failed to create listener: Invalid file descriptor type: getsockopt failed for fd 0: "
        "Socket operation on non-socket (os error 88)\"\n";
    RunOptions quiet;
    // Removes a level the test run itself may have set, so the default one is really in force.
    quiet.unset_env = {"QUELM_LOG"};
    auto result = run_program(kController(), {}, quiet);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.out, "");  // only ERROR lines by default, and a fatal failure logs none

    // At INFO the reason appears twice: on stdout as a log line, and on stderr in the same final
    // message as before.
    auto logged = run_program(kController(), {}, with_info_log());
    EXPECT_EQ(logged.exit_status, 1);
    EXPECT_EQ(logged.err, expected);
    EXPECT_NE(logged.out.find("INFO  quelm_controller: FD 0 socket not available (Invalid file descriptor type: "
                              "getsockopt failed for fd 0: Socket operation on non-socket (os error 88))"),
              std::string::npos)
        << logged.out;
}

TEST(TcpListener, LogsTheBoundPortServesAndStopsOnSigint) {
    Process controller(kController(), {"--tcp-address", "127.0.0.1", "--tcp-port", "0"}, with_info_log());
    // Port 0 was asked for, so the line has to name the port actually bound; the number in it is
    // then used to connect.
    ASSERT_TRUE(controller.wait_for_out("on http://127.0.0.1:", 30000)) << controller.out() << controller.err();
    ASSERT_TRUE(controller.wait_for_out("\n"));
    std::smatch match;
    const std::string out = controller.out();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("INFO  quelm_controller: Management service listening on "
                                                         "http://127\\.0\\.0\\.1:([0-9]+)\n")))
        << out;
    const int port = std::stoi(match[1]);
    EXPECT_GT(port, 0);
    EXPECT_TRUE(tcp_connects(static_cast<std::uint16_t>(port)));
    ASSERT_NO_FATAL_FAILURE(expect_clean_stop(controller));
}

TEST(TcpListener, PortInUseEndsStartUp) {
    std::uint16_t port = 0;
    // Holds the port until the end of the test, so it is still taken when the controller tries to
    // bind it.
    Fd taken(listening_tcp(AF_INET, &port));
    ASSERT_GE(taken.get(), 0);
    auto result = run_program(kController(), {"--tcp-address", "127.0.0.1", "--tcp-port", std::to_string(port)});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: \"Failed to create listener: IO error: Address already in use (os error 98)\"\n");
}

TEST(TcpListener, HostNameIsLookedUp) {
    Process controller(kController(), {"--tcp-address", "localhost", "--tcp-port", "0"}, with_info_log());
    // Stops short of the address, since "localhost" may resolve to IPv4 or IPv6 depending on the
    // machine.
    ASSERT_TRUE(controller.wait_for_out("Management service listening on http://", 30000)) << controller.out() << controller.err();
    ASSERT_NO_FATAL_FAILURE(expect_clean_stop(controller));
}

// An ignored signal stays ignored across exec, as happens to programs started in the background by
// some shells. The controller must therefore install its handlers whatever it inherits; the four
// runs cover both signals with both starting states.
TEST(Signals, SigintAndSigtermStopGracefullyEvenWhenStartedIgnored) {
    for (int signal : {SIGINT, SIGTERM}) {
        for (bool ignored : {false, true}) {
            auto options = with_info_log();
            if (ignored) options.ignored_signals = {signal};
            Process controller(kController(), {"--tcp-address", "127.0.0.1", "--tcp-port", "0"}, options);
            ASSERT_TRUE(controller.wait_for_out("Management service listening", 30000)) << controller.err();
            SCOPED_TRACE(std::string(strsignal(signal)) + (ignored ? ", ignored at start" : ", default at start"));
            ASSERT_NO_FATAL_FAILURE(expect_clean_stop(controller, signal));
        }
    }
}

TEST(Signals, OtherSignalsKeepTheirDefault) {
    Process controller(kController(), {"--tcp-address", "127.0.0.1", "--tcp-port", "0"}, with_info_log());
    ASSERT_TRUE(controller.wait_for_out("Management service listening", 30000)) << controller.err();
    // Shows that the stop handlers are in place, so the death by SIGHUP below is not just a matter
    // of sending it too early.
    ASSERT_TRUE(controller.wait_for_signal_handler(SIGINT));
    controller.send_signal(SIGHUP);
    auto result = controller.wait();
    // The process was ended by the signal itself and did not exit with a status, hence neither
    // stop line.
    EXPECT_EQ(result.signal, SIGHUP);
    EXPECT_EQ(result.out.find("Shutdown signal received"), std::string::npos);
    EXPECT_EQ(result.out.find("Management service stopped."), std::string::npos);
}

// A stop signal sent the moment the controller says it listens stops it as gracefully as a
// later one: its handlers are in place before that line is written.
TEST(Signals, StopSignalSentAsSoonAsTheServiceListensStopsItGracefully) {
    for (int signal : {SIGINT, SIGTERM}) {
        // The gap being tested is a matter of timing, so one passing run says little; each signal
        // gets five.
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", round " + std::to_string(round));
            Process controller(kController(), {"--tcp-address", "127.0.0.1", "--tcp-port", "0"}, with_info_log());
            ASSERT_TRUE(controller.wait_for_out("Management service listening", 30000)) << controller.err();
            // `false` skips the wait for the handler, which would otherwise hide the very gap this
            // test looks for.
            ASSERT_NO_FATAL_FAILURE(expect_clean_stop(controller, signal, false));
        }
    }
}

// Uses lstat, so a symbolic link is reported as a link and not as its target. If the call fails,
// the test is marked as failed and the zeroed mode is returned.
mode_t file_mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

TEST(UnixListener, CreatesDirectoriesSetsTheModeAndReplacesAStaleSocket) {
    TempDir dir;
    // Neither "sub" nor "deeper" exists yet; the controller has to create both before it can bind.
    const std::string path = (dir / "sub/deeper/c.sock").string();
    const std::vector<std::string> args = {"--unix-socket", path, "--unix-permissions", "660"};
    {
        Process controller(kController(), args, with_info_log());
        ASSERT_TRUE(controller.wait_for_out("Management service listening on Unix socket\n", 30000)) << controller.err();
        EXPECT_NE(controller.out().find("INFO  quelm_controller: Set Unix socket permissions to 660\n"), std::string::npos);
        // On the first start there is nothing at the path, so the removal line must be absent; the
        // second start below must print it.
        EXPECT_EQ(controller.out().find("Removed existing Unix socket"), std::string::npos);
        EXPECT_TRUE(S_ISSOCK(file_mode(path)));
        // The mask drops the file type and keeps the permission bits together with setuid, setgid
        // and sticky. The option's "660" is read as octal.
        EXPECT_EQ(file_mode(path) & 07777, 0660u);
        EXPECT_TRUE(unix_connects(path));
        ASSERT_NO_FATAL_FAILURE(expect_clean_stop(controller));
    }
    EXPECT_TRUE(S_ISSOCK(file_mode(path)));  // left behind for the next start to remove
    {
        Process controller(kController(), args, with_info_log());
        ASSERT_TRUE(controller.wait_for_out("Management service listening on Unix socket\n", 30000)) << controller.err();
        EXPECT_NE(controller.out().find("INFO  quelm_controller: Removed existing Unix socket: " + path + "\n"),
                  std::string::npos)
            << controller.out();
        // The file alone proves nothing, as the old one was there before; a connection shows that
        // the new process is behind the path.
        EXPECT_TRUE(unix_connects(path));
        ASSERT_NO_FATAL_FAILURE(expect_clean_stop(controller));
    }
}

TEST(UnixListener, ModeIsExactlyTheConfiguredOneAndAbsentWithoutIt) {
    TempDir dir;
    struct Case {
        std::vector<std::string> extra;
        std::optional<mode_t> mode;  // expected exact mode; nullopt: whatever the umask gives
        const char* logged;          // the permissions line, or nullptr for none
    };
    // 777 shows that the umask takes nothing away: under the common 022 a plain bind would give
    // 755. "0" is a real mode and not the same as no setting. "0o660" is not accepted as a mode,
    // and the controller then starts as if the option were absent.
    const Case cases[] = {
        {{"--unix-permissions", "777"}, 0777, "Set Unix socket permissions to 777\n"},
        {{"--unix-permissions", "0"}, 0, "Set Unix socket permissions to 0\n"},
        {{"--unix-permissions", "0o660"}, std::nullopt, nullptr},
        {{}, std::nullopt, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has a path of its own, so no socket from an earlier case is in the way.
        const std::string path = (dir / ("s" + std::to_string(n++) + ".sock")).string();
        std::vector<std::string> args = {"--unix-socket", path};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Process controller(kController(), args, with_info_log());
        ASSERT_TRUE(controller.wait_for_out("Management service listening on Unix socket\n", 30000)) << controller.err();
        if (c.mode) {
            EXPECT_EQ(file_mode(path) & 07777, *c.mode) << path;
        }
        if (c.logged) {
            EXPECT_NE(controller.out().find(c.logged), std::string::npos) << controller.out();
        } else {
            EXPECT_EQ(controller.out().find("Set Unix socket permissions"), std::string::npos) << controller.out();
        }
        ASSERT_NO_FATAL_FAILURE(expect_clean_stop(controller));
    }
}

TEST(UnixListener, BareFileNameIsCreatedInTheWorkingDirectory) {
    TempDir dir;
    auto options = with_info_log();
    // The name has no directory part, so it is relative to the working directory, which is set to
    // the temporary one to keep the socket there.
    options.cwd = dir.path();
    Process controller(kController(), {"--unix-socket", "sock"}, options);
    ASSERT_TRUE(controller.wait_for_out("Management service listening on Unix socket\n", 30000)) << controller.err();
    EXPECT_TRUE(S_ISSOCK(file_mode((dir / "sock").string())));
    ASSERT_NO_FATAL_FAILURE(expect_clean_stop(controller));
}

// Clearing the path before binding applies to stale sockets alone. Whatever else is found there
// must survive, and the start must fail with the system's error.
TEST(UnixListener, OnlyASocketIsRemovedFromThePath) {
    TempDir dir;
    const std::string file = (dir / "file.sock").string();
    std::ofstream(file) << "keep me";
    const std::string directory = (dir / "dir.sock").string();
    std::filesystem::create_directory(directory);
    const std::string dangling = (dir / "link.sock").string();
    // The link exists but its target does not. A check that follows links would take the path for
    // free, while bind still finds the name in use.
    std::filesystem::create_symlink(dir / "missing", dangling);
    const std::string in_use = "Error: \"Failed to create listener: IO error: Address already in use (os error 98)\"\n";

    // The last path runs through a regular file as if it were a directory, so the missing parent
    // cannot be created and the error is a different one.
    const std::pair<std::string, std::string> cases[] = {
        {file, in_use},
        {dangling, in_use},
        {directory, "Error: \"Failed to create listener: IO error: Is a directory (os error 21)\"\n"},
        {(dir / "file.sock/below.sock").string(),
         "Error: \"Failed to create listener: IO error: Not a directory (os error 20)\"\n"},
    };
    for (const auto& [path, expected] : cases) {
        auto result = run_program(kController(), {"--unix-socket", path, "--unix-permissions", "600"}, with_info_log());
        EXPECT_EQ(result.exit_status, 1) << path;
        EXPECT_EQ(result.err, expected) << path;
        EXPECT_EQ(result.out.find("Removed existing Unix socket"), std::string::npos) << path;
    }
    // Reads the text back, as the file could still be there but emptied.
    std::ifstream kept(file);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    // is_symlink looks at the link itself, so it works although the target is missing.
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
}

// Hands `fd` to the controller as descriptor 0 and waits for it to serve on it.
std::string adopt(int fd) {
    auto options = with_info_log();
    // The controller gets the descriptor as its stdin; the test's own copy stays open and is
    // closed by its Fd.
    options.stdin_fd = fd;
    // No listener options, so that descriptor 0 is tried.
    Process controller(kController(), {}, options);
    EXPECT_TRUE(controller.wait_for_out("Management service listening on ", 30000)) << controller.err();
    controller.wait_for_out("\n", 2000);
    // Called without ASSERT_NO_FATAL_FAILURE, which cannot be used in a function that returns a
    // value; a failure inside is still recorded.
    expect_clean_stop(controller);
    return controller.out();
}

TEST(SocketActivation, AdoptsInheritedTcpSockets) {
    for (int family : {AF_INET, AF_INET6}) {
        std::uint16_t port = 0;
        Fd socket(listening_tcp(family, &port));
        // Only a missing IPv6 loopback is tolerated. IPv4 comes first in the loop, so its checks
        // are complete when the rest is skipped.
        if (socket.get() < 0) {
            ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        auto out = adopt(socket.get());
        // In a URL an IPv6 address stands in brackets, to keep its colons apart from the one
        // before the port.
        const std::string address = family == AF_INET ? "127.0.0.1" : "[::1]";
        EXPECT_NE(out.find("INFO  quelm_common::socket: Creating TCP socket listener from fd 0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("INFO  quelm_controller: Using fd 0 socket\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Management service listening on http://" + address + ":" + std::to_string(port) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_LT(out.find("Creating TCP socket"), out.find("Using fd 0 socket"));
    }
}

TEST(SocketActivation, AdoptsAnInheritedUnixSocket) {
    TempDir dir;
    const std::string path = (dir / "a.sock").string();
    Fd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    auto address = unix_address(path);
    // The test binds and listens itself, so the controller receives a finished socket and has no
    // path option to work from.
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socket.get(), 16), 0);
    auto out = adopt(socket.get());
    EXPECT_NE(out.find("INFO  quelm_common::socket: Creating Unix socket listener from fd 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO  quelm_controller: Using fd 0 socket\n"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO  quelm_controller: Management service listening on Unix socket\n"), std::string::npos) << out;
}

// Descriptor 0 is a real socket here, unlike in the first test, so it passes the question whether
// it is one and fails on its family: AF_NETLINK is 16 on Linux, the number in the message.
TEST(SocketActivation, SocketOfAnotherFamilyIsRefused) {
    Fd netlink(::socket(AF_NETLINK, SOCK_RAW, 0));
    ASSERT_GE(netlink.get(), 0);
    auto options = with_info_log();
    options.stdin_fd = netlink.get();
    auto result = run_program(kController(), {}, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: \"Failed to create listener: Invalid file descriptor type: Unsupported socket domain: 16\"\n");
    EXPECT_NE(result.out.find("FD 0 socket not available (Invalid file descriptor type: Unsupported socket domain: 16)"),
              std::string::npos)
        << result.out;
}

}  // namespace
