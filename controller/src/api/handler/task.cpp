#include "api/handler/operations.hpp"

namespace quelm_controller::api::handler::task {

std::vector<OperationDescription> operations(const SharedState&) { return {}; }

}  // namespace quelm_controller::api::handler::task
