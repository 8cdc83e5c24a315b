// quelm-vnc-proxy: the console proxy. It shares the controller's command line and reads the
// same configuration file with the same loader.
#include <cstdio>

#include "app/error.hpp"
#include "config/args.hpp"
#include "config/loader.hpp"

namespace {

int fail(const quelm_controller::app::AppError& error) {
    std::fprintf(stderr, "Error: %s\n", error.rendering().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using quelm_controller::app::AppError;
    auto args = quelm_controller::config::parse_args_or_exit(argc, argv);
    auto config = quelm_controller::config::load_config(args);
    if (!config) return fail(AppError::diagnostic(config.error()));
    auto identity_connection = config->auth.connection.parse_config();
    if (!identity_connection) return fail(AppError::message(identity_connection.error()));
    return 0;
}
