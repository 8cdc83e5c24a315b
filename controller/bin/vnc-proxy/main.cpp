// quelm-vnc-proxy: the console proxy. It shares the controller's command line.
#include "config/args.hpp"

int main(int argc, char** argv) {
    quelm_controller::config::parse_args_or_exit(argc, argv);
    return 0;
}
