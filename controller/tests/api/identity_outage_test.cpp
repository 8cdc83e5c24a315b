// The built controller started while the identity service is down: it starts anyway, "/v1"
// answers 500 while no service token can be had, and the first request after the identity
// service is back passes.
#include "controller_process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quelm_controller::test {
namespace {

using namespace std::chrono_literals;

TEST(IdentityOutage, V1AnswersServerErrorUntilTheIdentityServiceIsBack) {
    ControllerProcess controller(db::Backend::Sqlite);
    controller.identity().stop();
    ASSERT_TRUE(controller.start());
    ASSERT_TRUE(controller.wait_for_log("Failed to update Keystone client during reauthentication: "));

    const auto down = controller.get("/v1/tasks");
    EXPECT_EQ(down.status, 500u);
    EXPECT_EQ(down.body, "");
    EXPECT_FALSE(down.header("x-request-id").has_value());

    controller.identity().start();
    const auto up = controller.get("/v1/tasks");
    EXPECT_EQ(up.status, 200u) << up.body;
    EXPECT_EQ(up.json(), nlohmann::json::parse(R"({"tasks": [], "meta": null})"));
    EXPECT_TRUE(up.header("x-request-id").has_value());
}

}  // namespace
}  // namespace quelm_controller::test
