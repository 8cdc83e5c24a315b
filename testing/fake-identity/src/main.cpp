// The fake identity service as a program: serves until it gets SIGTERM or SIGINT. Prints "listening on PORT" once it accepts requests.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "quelm/testing/fake_identity.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Fake identity service"};
    quelm_testing::FakeIdentityOptions options;
    std::vector<std::string> user_tokens;
    app.add_option("--port", options.port, "port on 127.0.0.1 (0: a free one)");
    app.add_option("--user-id", options.user_id);
    app.add_option("--user-name", options.user_name);
    app.add_option("--domain", options.domain);
    app.add_option("--password", options.password);
    app.add_option("--admin-token", user_tokens, "a user token with the role admin (repeatable)");
    CLI11_PARSE(app, argc, argv);

    // Blocked before the server's thread starts, so that only sigwait below sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    quelm_testing::FakeIdentity fake(options);
    for (const auto& token : user_tokens) fake.add_user_token(token);
    std::cout << "listening on " << fake.port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
