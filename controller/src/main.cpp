// quelm-controller: the management service.
#include "app/startup.hpp"

int main(int argc, char** argv) { return quelm_controller::app::run_controller(argc, argv); }
