#include "quelm/common/log.hpp"

#include <gtest/gtest.h>

namespace {

using quelm_common::log::Filter;
using quelm_common::log::Level;

struct FilterCase {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
};

void PrintTo(const FilterCase& c, std::ostream* out) {
    *out << '"' << c.spec << "\" " << quelm_common::log::level_name(c.level) << " " << c.target;
}

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, AdmitsExactlyWhatTheDirectivesSay) {
    const auto& c = GetParam();
    EXPECT_EQ(Filter(c.spec).enabled(c.level, c.target), c.enabled)
        << "spec=\"" << c.spec << "\" target=" << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilter,
    ::testing::Values(
        // Unset, empty or nothing valid: ERROR only.
        FilterCase{"", Level::Error, "quelm_controller", true},
        FilterCase{"", Level::Warn, "quelm_controller", false},
        FilterCase{"bogus=loud,=info,,", Level::Warn, "quelm_controller", false},
        // A bare word that is not a level is no directive.
        FilterCase{"quelm_controller", Level::Info, "quelm_controller", false},
        FilterCase{"quelm_controller,info", Level::Info, "quelm_controller", true},
        // A bare level sets the default.
        FilterCase{"info", Level::Info, "quelm_common::socket", true},
        FilterCase{"info", Level::Debug, "quelm_common::socket", false},
        FilterCase{"INFO", Level::Info, "x", true},
        // A target covers itself and every path below it, but not a longer sibling name.
        FilterCase{"quelm_controller::db=debug", Level::Debug, "quelm_controller::db", true},
        FilterCase{"quelm_controller::db=debug", Level::Debug, "quelm_controller::db::pool", true},
        FilterCase{"quelm_controller::db=debug", Level::Debug, "quelm_controller::dbx", false},
        FilterCase{"quelm_controller::db=debug", Level::Debug, "quelm_controller", false},
        // The most specific directive wins, whatever the order.
        FilterCase{"quelm_controller=debug,quelm_controller::db=warn", Level::Info, "quelm_controller::db::pool", false},
        FilterCase{"quelm_controller::db=warn,quelm_controller=debug", Level::Debug, "quelm_controller::app", true},
        FilterCase{"quelm_controller::db=debug,warn", Level::Warn, "other", true},
        FilterCase{"quelm_controller::db=debug,warn", Level::Info, "other", false},
        // An invalid directive beside a valid one is ignored.
        FilterCase{"quelm_controller=nope,info", Level::Info, "quelm_controller", true},
        FilterCase{"off", Level::Error, "quelm_controller", true},
        FilterCase{"off", Level::Warn, "quelm_controller", false},
        // Spaces around the parts of a directive do not matter; a later duplicate replaces an earlier one.
        FilterCase{" quelm_controller = info ", Level::Info, "quelm_controller::app", true},
        FilterCase{"a=trace,a=warn", Level::Info, "a", false}));

TEST(LogFilter, MaxLevelIsTheLoudestDirective) {
    EXPECT_EQ(Filter("").max_level(), Level::Error);
    EXPECT_EQ(Filter("warn,a::b=trace").max_level(), Level::Trace);
}

TEST(LogLine, FieldsOfTheSpanFollowTheMessage) {
    using quelm_common::log::Span;
    const Span task{{"task_id", "7c1"}};
    const Span step = task.with({{"node_id", 42}});
    EXPECT_EQ(quelm_common::log::format_line(Level::Info, "quelm_controller::task", "Step done", &step),
              "INFO  quelm_controller::task: Step done task_id=7c1 node_id=42");
    EXPECT_EQ(quelm_common::log::format_line(Level::Error, "t", "m", nullptr), "ERROR t: m");
    const Span call = Span::named("stop_ve", {{"task_id", "None"}, {"node_id", "n1"}});
    EXPECT_EQ(quelm_common::log::format_line(Level::Info, "t", "Initiating gRPC req", &call),
              "INFO  t: Initiating gRPC req stop_ve{task_id=None node_id=n1}");
    EXPECT_EQ(task.fields().size(), 1u);  // the child did not change its parent
}

}  // namespace

namespace {

// Counts how often it is formatted.
struct Counted {
    int* count;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.count;
        return fmt::formatter<int>::format(*c.count, ctx);
    }
};

namespace {

TEST(LogFacade, DisabledEventsAreNeverFormatted) {
    quelm_common::log::init("quelm_controller::db=debug");
    int count = 0;
    quelm_common::log::debug("quelm_controller::app", "{}", Counted{&count});
    quelm_common::log::trace("quelm_controller::db", "{}", Counted{&count});
    quelm_common::log::info(quelm_common::log::Span{{"task_id", 1}}, "other", "{}", Counted{&count});
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(quelm_common::log::enabled(Level::Debug, "quelm_controller::db::pool"));
    EXPECT_FALSE(quelm_common::log::enabled(Level::Warn, "quelm_controller::app"));
    quelm_common::log::init("");
}

}  // namespace
