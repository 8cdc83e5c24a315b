// Both programs, run as a user runs them, with configuration files that fail or load.
#include <gtest/gtest.h>

#include <fstream>

#include "quelm/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using quelm_testing::run_program;

// Each test starts the real programs inside its own temporary directory, so configuration files
// can be given by bare name and the messages can be compared with names the test knows.
class ConfigCli : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    quelm_testing::RunResult run(const std::string& program, std::vector<std::string> args) {
        quelm_testing::RunOptions options;
        options.cwd = dir_.path();
        // Standard error is compared as a whole in many cases, so a value of this variable in the
        // tester's own environment is kept away from the program.
        options.unset_env = {"QUELM_LOG"};
        return run_program(fs::path(QUELM_BINARY_DIR) / program, args, options);
    }
    quelm_testing::TempDir dir_;
};

const char* const kCliPrograms[] = {"controller/quelm-controller", "controller/quelm-vnc-proxy"};

TEST_F(ConfigCli, RejectedFilesEndWithTheLoadersText) {
    // The files are written once and then read by both programs. missing.toml and missing.pem are
    // left out on purpose, as the cases need them to be absent.
    write("settings.conf", "a = 1\n");
    write("unknown.toml", "foo = 1\n");
    write("database.json", "{\"database\": 5}");
    write("tcp.toml", "[listener]\ntype = \"tcp\"\naddress = \"0.0.0.0\"\nport = 5124\n");
    write("no-cacert.toml", "[auth.connection]\ncacert = \"missing.pem\"\n");
    write("garbage.pem", "this is no certificate\n");
    write("bad-cacert.toml", "[auth.connection]\ncacert = \"garbage.pem\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;  // standard error as a whole, or its start when `prefix`
        bool prefix = false;
    };
    // A missing file is quoted as typed, an unsupported one with its full path. In the tcp.toml
    // case the command line changes the type to unix, but the address from the file remains, and a
    // unix listener does not accept that key. The certificate messages appear inside quotes,
    // unlike those about the file's own contents. The last one is compared by its start, since the
    // parser's details follow.
    const std::vector<Case> cases = {
        {{"--config", "missing.toml"}, "Error: configuration file \"missing.toml\" not found\n"},
        {{"--config", "settings.conf"},
         "Error: configuration file \"" + (dir_.path() / "settings.conf").string() +
             "\" is not of a supported file format\n"},
        {{"-c", "unknown.toml"},
         "Error: unknown field `foo`, expected one of `listener`, `database`, `nodes`, `reconnect_interval_secs`, "
         "`health_check_interval_secs`, `durable_tasks`, `auth`, `notification`, `tls`, `vnc_proxy`\n"},
        {{"--config", "database.json"},
         "Error: invalid type: integer `5`, expected struct DatabaseConfig for key `database`\n"},
        {{"--config", "tcp.toml", "--unix-socket", "/run/q.sock"},
         "Error: unknown field `address`, expected `path` or `permissions` for key `listener`\n"},
        {{"--config", "no-cacert.toml"}, "Error: \"Failed to read cacert: No such file or directory (os error 2)\"\n"},
        {{"--config", "bad-cacert.toml"}, "Error: \"Failed to parse cacert: ", true},
    };
    // Both programs must give identical results, so the proxy also rejects a faulty listener
    // section, although it does not listen by it.
    for (const char* program : kCliPrograms) {
        for (const auto& c : cases) {
            // The trace shows the second argument, the file name, so each case needs at least two
            // arguments.
            SCOPED_TRACE(std::string(program) + " " + c.args[1]);
            auto result = run(program, c.args);
            EXPECT_EQ(result.exit_status, 1);
            if (c.prefix) {
                EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << result.err;
            } else {
                EXPECT_EQ(result.err, c.err);
            }
            EXPECT_EQ(result.out, "");
        }
    }
}

TEST_F(ConfigCli, MalformedYamlEndsAtOnceWithAnError) {
    // Builds a small text that grows enormously when its aliases are expanded. a0 holds ten items
    // and each later line lists the one before it ten times, so a1 stands for 100 items and a9 for
    // 10^10. The loader has to give up before expanding that.
    std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
        const std::string name = std::to_string(i), previous = std::to_string(i - 1);
        laughs += "a";
        laughs += name;
        laughs += ": &a";
        laughs += name;
        laughs += " [";
        for (int j = 0; j < 10; ++j) {
            // The first alias in a list has no comma before it.
            laughs += j ? ", *a" : "*a";
            laughs += previous;
        }
        laughs += "]\n";
    }
    // The second document opens 100,000 brackets and closes none, which would exhaust the stack of
    // a reader that recurses without a limit. The third refers to itself. The last one is
    // balanced, yet it must end with an error as well.
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"comma", ",a: b\n"},
        {"brackets", std::string(100'000, '[')},
        {"self-alias", "&a [*a]\n"},
        {"laughs", laughs},
        {"deep", std::string(200, '[') + std::string(200, ']') + "\n"},
    };
    for (const auto& [name, text] : documents) {
        SCOPED_TRACE(name);
        write(name + ".yaml", text);
        auto result = run("controller/quelm-controller", {"--config", name + ".yaml"});
        // A regular exit with status 1 is required, so a crash or a kill for lack of memory fails
        // the test.
        EXPECT_EQ(result.exit_status, 1);
        // rfind with position 0 looks only at the very start, so this means "begins with".
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(" in " + name + ".yaml"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(ConfigCli, UnrecognisedListenerTypeReachesTheListener) {
    // Type names are case-sensitive. "TCP" does not fail while loading: it counts as no listener
    // at all, and the error comes only when the controller tries to create one.
    write("upper.toml", "[listener]\ntype = \"TCP\"\n");
    auto result = run("controller/quelm-controller", {"--config", "upper.toml"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              "Error: \"Failed to create listener: Invalid file descriptor type: No listener configuration provided\"\n");
}

TEST_F(ConfigCli, ExampleFileLoadsInBothPrograms) {
    const std::string example = std::string(QUELM_SOURCE_DIR) + "/config/example.toml";
    // The proxy gets past the configuration to its TCP fallback (a port out of range ends it).
    quelm_testing::RunOptions options;
    // The options are built here because run() offers no way to set a variable for the program.
    options.cwd = dir_.path();
    options.env = {{"VNC_PROXY_PORT", "70000"}};
    auto proxy = run_program(fs::path(QUELM_BINARY_DIR) / "controller/quelm-vnc-proxy", {"--config", example}, options);
    EXPECT_EQ(proxy.exit_status, 1) << proxy.err;
    EXPECT_EQ(proxy.err, "Error: \"invalid socket address\"\n");
    // The controller gets past the configuration to the listener: the example inherits
    // descriptor 0, which is no socket here.
    auto controller = run("controller/quelm-controller", {"--config", example});
    EXPECT_EQ(controller.exit_status, 1);
    // The text after this start is left open, as it depends on what descriptor 0 happens to be
    // when the test runs.
    EXPECT_EQ(controller.err.rfind("Error: \"Failed to create listener: ", 0), 0u) << controller.err;
}

}  // namespace
