/*
 * Turns a command line into an Args record, or into an exit status with the text to print, and
 * turns the listener options into a JSON layer for the configuration. The parser is bound directly
 * to the fields of an Args, so a successful parse leaves the values in place with no copying step.
 * Parsing itself reports every outcome as a value; printing and ending the process happen in one
 * wrapper around it.
 */
#include "config/args.hpp"

#include "version.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace quelm_controller::config {

namespace {

// Binds the options to fields of `args` by reference, so `args` must outlive the parse. The
// defaults are set before the first add_option because only options added later take them over.
void describe(CLI::App& app, Args& args, const Help& help) {
    app.description(std::string(help.description));
    if (!help.footer.empty()) app.footer(std::string(help.footer));
    app.set_version_flag("--version", std::string(version_line()));
    // Every option takes one value and may be given once.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    app.add_option("-c,--config", args.basic.config, std::string(help.config))->option_text("PATH");
    auto* tcp_address = app.add_option("--tcp-address", args.listener.tcp_address,
                                       "Listen on TCP: address to bind to (e.g., 0.0.0.0, 127.0.0.1)")
                            ->option_text("TCP_ADDRESS");
    auto* tcp_port = app.add_option("--tcp-port", args.listener.tcp_port,
                                    "Listen on TCP: port to bind to (e.g., 5124)")
                         ->option_text("TCP_PORT");
    auto* unix_socket =
        app.add_option("--unix-socket", args.listener.unix_socket,
                       "Listen on Unix socket: path to socket file (conflicts with TCP options)")
            ->option_text("PATH");
    auto* unix_permissions = app.add_option("--unix-permissions", args.listener.unix_permissions,
                                            "Unix socket permissions (octal, e.g., 660)")
                                 ->option_text("UNIX_PERMISSIONS");

    // A rejected command line shows the parser's message, then the usage line.
    app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
        // The name shown here is the one the parser has when it rejects the line: kProgramName,
        // not `usage_name`.
        return std::string(e.what()) + "\nUsage: " + parser->get_name() + " [OPTIONS]\n" +
               "Run with --help for more information.\n";
    });

    // Address and port are accepted only together. A port beside --unix-socket is refused too,
    // since it needs the address, which excludes the socket.
    tcp_address->needs(tcp_port)->excludes(unix_socket);
    tcp_port->needs(tcp_address);
    unix_permissions->needs(unix_socket);
    // An empty group name hides an option from the help while it is still parsed and checked.
    if (!help.listener_options) {
        for (auto* option : {tcp_address, tcp_port, unix_socket, unix_permissions}) option->group("");
    }
}

}  // namespace

const Help& controller_help() {
    static const Help help{
        kProgramName, kProgramDescription,
        "Path to management config file (.toml, .json, .yaml/.yml, .ini or .json5; a path without one of them is "
        "tried with each). If omitted, defaults are used",
        true, {}};
    return help;
}

// Each digit shifts the value by three bits: "660" goes 6, 54, 432. A lone "+" or a second sign
// gives nullopt.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot wrap however long the text is.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A socket at /run/a.sock with permissions "660" gives {"listener": {"type": "unix", "path":
// "/run/a.sock", "permissions": 432}}: the mode is stored as a number, not as its octal digits.
nlohmann::json Args::layer() const {
    auto table = nlohmann::json::object();
    if (listener.unix_socket) {
        nlohmann::json section = {{"type", "unix"}, {"path", *listener.unix_socket}};
        if (listener.unix_permissions) {
            if (auto mode = parse_octal_mode(*listener.unix_permissions)) section["permissions"] = *mode;
        }
        table["listener"] = std::move(section);
    } else if (listener.tcp_address) {
        nlohmann::json section = {{"type", "tcp"}, {"address", *listener.tcp_address}};
        if (listener.tcp_port) section["port"] = *listener.tcp_port;
        table["listener"] = std::move(section);
    }
    return table;
}

// Set strings are quoted, so a value of "none" differs from an absent one.
std::string to_debug_string(const Args& args) {
    auto text = [](const std::optional<std::string>& value) {
        return value ? "\"" + *value + "\"" : std::string("none");
    };
    const auto& l = args.listener;
    std::optional<std::string> config;
    if (args.basic.config) config = args.basic.config->string();
    return "Args{basic=BasicArgs{config=" + text(config) + "}, listener=ListenerArgs{tcp_address=" +
           text(l.tcp_address) + ", tcp_port=" + (l.tcp_port ? std::to_string(*l.tcp_port) : "none") +
           ", unix_socket=" + text(l.unix_socket) + ", unix_permissions=" + text(l.unix_permissions) + "}}";
}

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv, const Help& help) {
    Args args;
    CLI::App app;
    describe(app, args, help);
    app.name(std::string(kProgramName));

    // CLI11 takes a vector of arguments last first, which puts the program's path at the back.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program's own path
    std::ostringstream out, err;
    try {
        // Help and version requests arrive as exceptions derived from ParseError, so their
        // handlers must stay ahead of the general one.
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        // exit() renders the help, so the name is changed just before it.
        app.name(std::string(help.usage_name));
        return ParseExit{app.exit(e, out, err), out.str(), err.str()};
    } catch (const CLI::CallForAllHelp& e) {
        app.name(std::string(help.usage_name));
        return ParseExit{app.exit(e, out, err), out.str(), err.str()};
    } catch (const CLI::CallForVersion& e) {
        return ParseExit{app.exit(e, out, err), out.str(), err.str()};
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        // One status for each rejection, in place of the parser's own code for the kind of error.
        return ParseExit{2, out.str(), err.str()};
    }
    return args;
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
Args parse_args_or_exit(int argc, char** argv, const Help& help) {
    auto parsed = parse_args(std::vector<std::string>(argv, argv + argc), help);
    if (auto* args = std::get_if<Args>(&parsed)) return std::move(*args);
    const auto& exit = std::get<ParseExit>(parsed);
    std::fputs(exit.out.c_str(), stdout);
    std::fputs(exit.err.c_str(), stderr);
    std::fflush(stdout);
    std::exit(exit.status);
}

}  // namespace quelm_controller::config
