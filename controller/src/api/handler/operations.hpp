// The "/v1" operations, one group per endpoint module. Each module supplies its operations
// (route, handler and document entry) in route-table order; the handlers hold the shared state.
#pragma once

#include "api/openapi.hpp"

#include <quelm/server/message.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace quelm_controller::app::state {
struct AppState;
}

namespace quelm_controller::api::handler {

using SharedState = std::shared_ptr<const app::state::AppState>;

// The route handler that calls `Fn(state, request)`; the handler keeps its own copy of the state.
template <auto Fn>
quelm_server::Handler bind(const SharedState& state) {
    return [state](quelm_server::Request request) { return Fn(state, std::move(request)); };
}

namespace node {
std::vector<OperationDescription> operations(const SharedState& state);
}
namespace vn {
std::vector<OperationDescription> operations(const SharedState& state);
}
namespace node_vn {
std::vector<OperationDescription> operations(const SharedState& state);
}
namespace ve {
std::vector<OperationDescription> operations(const SharedState& state);
}
namespace node_ve {
std::vector<OperationDescription> operations(const SharedState& state);
}
namespace ve_template {
std::vector<OperationDescription> operations(const SharedState& state);
}
namespace ct_template {
std::vector<OperationDescription> operations(const SharedState& state);
}
// The unified template list.
namespace templates {
std::vector<OperationDescription> operations(const SharedState& state);
}
namespace task {
std::vector<OperationDescription> operations(const SharedState& state);
}
namespace vn_template {
std::vector<OperationDescription> operations(const SharedState& state);
}

}  // namespace quelm_controller::api::handler
