// The command line of both programs, run as built, and the settings it contributes.
#include "config/args.hpp"

#include <quelm/testing/support.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace {

using quelm_controller::config::Args;
using quelm_controller::config::parse_args;
using quelm_controller::config::parse_octal_mode;
using quelm_testing::built_program;
using quelm_testing::run_program;

// INSTANTIATE_TEST_SUITE_P below reads this list, so a program added here goes through each TEST_P
// of BothPrograms.
const char* const kPrograms[] = {"controller/quelm-controller", "controller/quelm-vnc-proxy"};

class BothPrograms : public ::testing::TestWithParam<const char*> {};

TEST_P(BothPrograms, VersionAndHelpGoToStandardOutput) {
    // Both programs must print the same line, the proxy included, so a change of version or name
    // has to be made in this literal too.
    auto version = run_program(built_program(GetParam()), {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "quelm-controller 0.1.0\n");
    EXPECT_EQ(version.err, "");

    // Help is a success: status 0, text on standard output and nothing on standard error. A
    // rejected command line is the reverse, with status 2 and text on standard error alone.
    for (const char* flag : {"--help", "-h"}) {
        auto help = run_program(built_program(GetParam()), {flag});
        EXPECT_EQ(help.exit_status, 0) << flag;
        EXPECT_EQ(help.err, "") << flag;
        EXPECT_NE(help.out.find("-c,--config PATH"), std::string::npos) << flag << "\n" << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << flag << "\n" << help.out;
    }
}

// Each program's help describes that program: the proxy's names what it reads and serves, and
// leaves out the listener options, which choose nothing for it.
TEST(Help, DescribesEachProgram) {
    // Names and descriptions are separate entries because the help pads the space between them;
    // each is searched for on its own, so the column layout may change freely.
    const std::vector<std::string> listener_options = {
        "--tcp-address TCP_ADDRESS",
        "Listen on TCP: address to bind to (e.g., 0.0.0.0, 127.0.0.1)",
        "--tcp-port TCP_PORT",
        "Listen on TCP: port to bind to (e.g., 5124)",
        "--unix-socket PATH",
        "Listen on Unix socket: path to socket file (conflicts with TCP options)",
        "--unix-permissions UNIX_PERMISSIONS",
        "Unix socket permissions (octal, e.g., 660)",
    };
    struct Row {
        const char* program;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    std::vector<std::string> controller = {
        "QUELM Management Controller",
        "Usage: quelm-controller",
        "Path to management config file (.toml, .json, .yaml/.yml, .ini or .json5; a path without one of them is "
        "tried with each). If omitted, defaults are used",
    };
    controller.insert(controller.end(), listener_options.begin(), listener_options.end());
    // Even the bare word "quelm-controller" must be missing from the proxy's help. This holds for
    // help only: the proxy's usage line after a rejected command line does say "quelm-controller",
    // as the test of rejected lines expects.
    std::vector<std::string> proxy_absent = {"QUELM Management Controller", "quelm-controller", "--tcp-address",
                                             "--tcp-port", "--unix-socket", "--unix-permissions"};
    const Row rows[] = {
        {"controller/quelm-controller", controller, {"VNC_PROXY_PORT", "json/toml/yaml"}},
        {"controller/quelm-vnc-proxy",
         {"QUELM console proxy", "Usage: quelm-vnc-proxy", "the proxy uses its database, auth, tls and vnc_proxy sections",
          "the socket inherited on descriptor 0", "VNC_PROXY_PORT (default 5125)",
          "POST /v1/nodes/{node_id}/ves/{ve_id}/vnc", "the browser client below /vnc/"},
         proxy_absent},
    };
    for (const Row& row : rows) {
        auto help = run_program(built_program(row.program), {"--help"});
        EXPECT_EQ(help.exit_status, 0) << row.program;
        // Each text is looked for separately, so the order within the help is not fixed, and a
        // failure names the text along with the whole output.
        for (const auto& text : row.present)
            EXPECT_NE(help.out.find(text), std::string::npos) << row.program << " lacks: " << text << "\n" << help.out;
        for (const auto& text : row.absent)
            EXPECT_EQ(help.out.find(text), std::string::npos) << row.program << " holds: " << text << "\n" << help.out;
    }
}

TEST_P(BothPrograms, RejectedCommandLinesExitWithStatus2) {
    // The first three rows give an option without the one it depends on: address and port need
    // each other, and permissions need a socket. Then come socket and TCP options mixed, ports
    // that are too large, negative or not a number, and options given twice. -c and --config count
    // as the same option, so using both is a repeat. The last rows lack a value, name an unknown
    // option or pass a stray word.
    const std::vector<std::vector<std::string>> rejected = {
        {"--tcp-address", "127.0.0.1"},
        {"--tcp-port", "5124"},
        {"--unix-permissions", "660"},
        {"--unix-socket", "/run/q.sock", "--tcp-address", "127.0.0.1", "--tcp-port", "1"},
        {"--unix-socket", "/run/q.sock", "--tcp-address", "127.0.0.1"},
        {"--tcp-address", "127.0.0.1", "--tcp-port", "70000"},
        {"--tcp-address", "127.0.0.1", "--tcp-port", "-1"},
        {"--tcp-address", "127.0.0.1", "--tcp-port", "http"},
        {"--tcp-address", "a", "--tcp-address", "b", "--tcp-port", "1"},
        {"--unix-socket", "/a", "--unix-socket", "/b"},
        {"-c", "a.toml", "--config", "b.toml"},
        {"--config"},
        {"--no-such-option"},
        {"positional"},
    };
    for (const auto& args : rejected) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        auto result = run_program(built_program(GetParam()), args);
        EXPECT_EQ(result.exit_status, 2) << line;
        EXPECT_EQ(result.out, "") << line;
        // The usage line names quelm-controller for the proxy as well, since both programs take
        // the same command line.
        EXPECT_NE(result.err.find("Usage: quelm-controller"), std::string::npos) << line << "\n" << result.err;
        // A position above 0 means that some message comes before the usage line. find() returns
        // npos when the text is missing, which is also above 0, so this check relies on the one
        // before it to prove that the usage line is there.
        EXPECT_GT(result.err.find("Usage:"), 0u) << "no parser message before the usage line: " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BothPrograms, ::testing::ValuesIn(kPrograms));

TEST(VncProxy, AcceptsTheControllerCommandLine) {
    quelm_testing::TempDir dir;  // the proxy reads the configuration file: an empty one
    // Opening the stream creates the file and nothing is written to it. Without the file the proxy
    // would stop at "not found" and never get as far as its listener.
    std::ofstream(dir / "x.toml").flush();
    // Past the command line and the file the proxy fails only at its own listener, which
    // the listener options do not choose (a port out of range ends it).
    quelm_testing::RunOptions options;
    // 70000 is above 65535, the largest TCP port, so the run ends by itself instead of leaving a
    // server waiting for connections.
    options.env = {{"VNC_PROXY_PORT", "70000"}};
    auto result = run_program(built_program("controller/quelm-vnc-proxy"),
                              {"--unix-socket", "/nonexistent/q.sock", "--unix-permissions", "660", "-c",
                               (dir / "x.toml").string()},
                              options);
    // Status 1 is a failure after parsing, whereas a rejected command line gives 2. The unix
    // socket path lies in a directory that should not exist, yet the error is about the proxy's
    // own address, which shows that the path was not used.
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.err, "Error: \"invalid socket address\"\n");
}

// Puts the program name in front, where parse_args expects it, so that cases list only the
// options. The vector is taken by value, which leaves the caller's case unchanged. When parsing
// fails, the expectation records it and a default Args is returned, because std::get on the wrong
// alternative would throw.
Args parsed(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "quelm-controller");
    auto result = parse_args(argv);
    EXPECT_TRUE(std::holds_alternative<Args>(result));
    return std::holds_alternative<Args>(result) ? std::get<Args>(result) : Args{};
}

TEST(CommandLineLayer, ListenerOptionsBecomeTheListenerTable) {
    struct Case {
        std::vector<std::string> argv;
        nlohmann::json layer;
    };
    // The layer holds only what was typed. Without listener options it is an empty object, and
    // --config adds nothing to it. The listener type follows from which options are used. The mode
    // is stored as a number: 660 in octal is 6*64 + 6*8 = 432. Port 0 is accepted here, although
    // -1 and 70000 are rejected at parsing.
    const Case cases[] = {
        {{}, nlohmann::json::object()},
        {{"--config", "x.toml"}, nlohmann::json::object()},
        {{"--tcp-address", "127.0.0.1", "--tcp-port", "8080"},
         {{"listener", {{"type", "tcp"}, {"address", "127.0.0.1"}, {"port", 8080}}}}},
        {{"--tcp-address=::1", "--tcp-port=0"}, {{"listener", {{"type", "tcp"}, {"address", "::1"}, {"port", 0}}}}},
        {{"--unix-socket", "/run/q.sock"}, {{"listener", {{"type", "unix"}, {"path", "/run/q.sock"}}}}},
        {{"--unix-socket", "/run/q.sock", "--unix-permissions", "660"},
         {{"listener", {{"type", "unix"}, {"path", "/run/q.sock"}, {"permissions", 432}}}}},
        // An unreadable mode is no failure: the command line sets no permissions.
        {{"--unix-socket", "/run/q.sock", "--unix-permissions", "0o660"},
         {{"listener", {{"type", "unix"}, {"path", "/run/q.sock"}}}}},
        {{"--unix-socket", "/run/q.sock", "--unix-permissions", ""},
         {{"listener", {{"type", "unix"}, {"path", "/run/q.sock"}}}}},
    };
    for (const auto& c : cases) {
        auto args = parsed(c.argv);
        EXPECT_EQ(args.layer(), c.layer) << args.layer().dump();
    }
}

TEST(CommandLineLayer, ParsedFieldsKeepTheTextAsTyped) {
    // "+0755" must survive with its plus and leading zero: the field keeps a string, and the
    // number is worked out only when the layer is built.
    auto args = parsed({"-c", "conf/q.yaml", "--unix-socket", "q.sock", "--unix-permissions", "+0755"});
    EXPECT_EQ(args.basic.config, std::filesystem::path("conf/q.yaml"));
    EXPECT_EQ(args.listener.unix_socket, "q.sock");
    EXPECT_EQ(args.listener.unix_permissions, "+0755");
    // An option that was not given is nullopt, which differs from one given with an empty value.
    EXPECT_EQ(args.listener.tcp_address, std::nullopt);
    Args copy = args;
    EXPECT_EQ(copy, args);
    EXPECT_NE(to_debug_string(args).find("unix_permissions=\"+0755\""), std::string::npos) << to_debug_string(args);
}

TEST(OctalMode, ReadsOptionalPlusThenOctalDigitsThatFit32Bits) {
    // 755 in octal is 7*64 + 5*8 + 5 = 493. 37777777777 is 2^32 - 1, the largest value that fits,
    // and 40000000000 is 2^32, one too many. The limit is on the value and not on the number of
    // digits, so a long run of leading zeros still reads as 432. The whole text must match: a
    // prefix such as 0o, a second sign or a space on either side gives nullopt, as does a plus
    // with no digits.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"660", 432},
        {"0660", 432},
        {"+755", 493},
        {"0", 0},
        {"000000000000000660", 432},
        {"37777777777", 4294967295u},
        {"40000000000", std::nullopt},
        {"77777777777777777777777", std::nullopt},
        {"0o660", std::nullopt},
        {"8", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"++1", std::nullopt},
        {" 660", std::nullopt},
        {"660 ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The quotes around the text make the empty case and the ones with spaces visible in a
        // failure.
        EXPECT_EQ(parse_octal_mode(text), expected) << '"' << text << '"';
    }
}

}  // namespace
