// quelm-controller: the management service.
#include "app/startup.hpp"
#include "task/registry.hpp"

int main(int argc, char** argv) {
    // The registries are filled before run_controller starts; its result becomes the exit code.
    quelm_controller::task::register_all_task_types();
    return quelm_controller::app::run_controller(argc, argv);
}
