// The black-box fixture itself: the controller starts on either backend, answers, and its
// output keeps flowing while it logs more than a pipe holds.
#include "controller_process.hpp"

#include <gtest/gtest.h>

namespace quelm_controller::test {
namespace {

class ControllerProcessTest : public ::testing::TestWithParam<db::Backend> {};

TEST_P(ControllerProcessTest, StartsServesAndStopsAgain) {
    ControllerProcess controller(GetParam());
    ControllerOptions chatty;
    chatty.log = "trace";
    ASSERT_TRUE(controller.start(chatty));
    // At trace level every request writes several lines; 300 requests are far more output
    // than a pipe buffers, so this only finishes while the output is read.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(controller.get("/api-docs/openapi.json", nullptr).status, 200u);
    EXPECT_EQ(controller.stop(), 0);
    EXPECT_NE(controller.log().find("Management service stopped."), std::string::npos);

    ASSERT_TRUE(controller.start());
    EXPECT_EQ(controller.get("/v1", nullptr).status, 404u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ControllerProcessTest, ::testing::ValuesIn(db::test::backends()),
                         db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::test
