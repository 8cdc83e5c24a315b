#include "quelm/common/log.hpp"
#include "quelm/common/proto/compute.hpp"

#include <quelm/testing/log_capture.hpp>

#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <sstream>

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

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(LogLine, ControlBytesOfMessagesAndFieldValuesAreEscaped) {
    struct Row {
        std::string_view text;
        std::string_view written;
    };
    const Row rows[] = {
        {"plain text", "plain text"},
        {"a\nERROR  t: forged", "a\\nERROR  t: forged"},
        {"a\rERROR  t: forged", "a\\rERROR  t: forged"},
        {"tab\there", "tab\\there"},
        {"nul\0byte"sv, "nul\\x00byte"},
        {"\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
        {"esc\x1b[31m red", "esc\\x1b[31m red"},
        {"del\x7f", "del\\x7f"},
        {"\n", "\\n"},
        {"\r\n\r\n", "\\r\\n\\r\\n"},
        // UTF-8 text stands as it is, and so does a quote; a backslash is doubled, so that a
        // written \n can be told from an escaped newline.
        {"Grüße, 世界 🙂 \xc3\xa9 \xef\xbf\xbd", "Grüße, 世界 🙂 \xc3\xa9 \xef\xbf\xbd"},
        {R"(say "no" \ C:\dir \n)", R"(say "no" \\ C:\\dir \\n)"},
        // C1 controls (U+009B is an 8-bit CSI) and the Unicode line and paragraph separators.
        {"csi\xc2\x9b[2J nel\xc2\x85 pad\xc2\x80\xc2\x9f", "csi\\u009b[2J nel\\u0085 pad\\u0080\\u009f"},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c \xe2\x80\xa7\xc2\xa0", "a\\u2028b\\u2029c \xe2\x80\xa7\xc2\xa0"},
        // Bytes that are not UTF-8, each on its own: raw C1 bytes, a stray continuation, a
        // truncated sequence, an overlong form, a surrogate, a lead byte that never starts one.
        {"\x9b\x85", "\\x9b\\x85"},
        {"a\x80" "b", "a\\x80b"},
        {"cut \xe4\xb8", "cut \\xe4\\xb8"},
        {"\xc0\xaf \xed\xa0\x80 \xff", "\\xc0\\xaf \\xed\\xa0\\x80 \\xff"},
    };
    using quelm_common::log::format_line;
    using quelm_common::log::Span;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::string(row.text)));
        EXPECT_EQ(format_line(Level::Info, "t", row.text, nullptr), "INFO  t: " + std::string(row.written));
        const Span fields{{"node_id", row.text}, {"n", 1}};
        EXPECT_EQ(format_line(Level::Warn, "t", "m", &fields),
                  "WARN  t: m node_id=" + std::string(row.written) + " n=1");
        const Span named = Span::named("create_vn", {{"vn_name", row.text}});
        EXPECT_EQ(format_line(Level::Error, "t", row.text, &named),
                  "ERROR t: " + std::string(row.written) + " create_vn{vn_name=" + std::string(row.written) + "}");
    }
    // Every control byte, whatever its neighbours.
    std::string all;
    for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
    all += '\x7f';
    const std::string line = format_line(Level::Info, "t", all, nullptr);
    EXPECT_EQ(line, "INFO  t: \\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r\\x0e\\x0f"
                    "\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f\\x7f");
}

// Through the writer itself: each event is one line of standard output, ended by its own
// newline, whichever way it was logged.
TEST(LogFacade, EveryEventIsOneLine) {
    namespace log = quelm_common::log;
    quelm_testing::LogCapture capture("info");
    const std::string forged = "x\nERROR t: forged\r\0\x1b[2J"s;
    log::info("t", "formatted {}", forged);
    log::write(Level::Warn, "t", forged);
    log::write(Level::Error, log::Span{{"err_str", forged}}, "t", "");
    log::error(log::Span::named("stop_ve", {{"node_id", forged}}), "t", "spanned {}", forged);
    const std::string text = capture.text();
    const std::string escaped = "x\\nERROR t: forged\\r\\x00\\x1b[2J";
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO  t: formatted " + escaped,
                         "WARN  t: " + escaped,
                         "ERROR t:  err_str=" + escaped,
                         "ERROR t: spanned " + escaped + " stop_ve{node_id=" + escaped + "}",
                     }));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// What protobuf and gRPC log themselves is written as the program's own lines: its format, its
// escaping, its filter, and a bounded number of lines however often a library repeats one.
TEST(LogFacade, LibraryLinesGoThroughTheWriter) {
    using testing::HasSubstr;
    using testing::Not;
    testing::internal::CaptureStderr();
    quelm_testing::LogCapture capture("warn,grpc=error");
    // A string field that is not UTF-8 in each of many messages read (a node's reports).
    std::string encoded;
    {
        protocol::VeRef ref;
        ref.set_uuid("ve\x1b[2J\xff");
        ASSERT_TRUE(ref.SerializeToString(&encoded));
    }
    for (int i = 0; i < 30; ++i) {
        protocol::VeRef read;
        EXPECT_FALSE(read.ParseFromString(encoded));
    }
    grpc_init();  // gRPC logs once it is initialised, as by the first channel or server
    gpr_log(GPR_ERROR, "grpc says %s", "a\nERROR forged: b");
    gpr_log(GPR_INFO, "%s", "below the filter");
    grpc_shutdown();
    const std::string text = capture.text();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("libprotobuf")));
    EXPECT_THAT(err, Not(HasSubstr("grpc says")));
    EXPECT_THAT(text, HasSubstr("Z ERROR protobuf: String field 'protocol.VeRef.uuid' contains invalid UTF-8 data"));
    EXPECT_THAT(text, Not(HasSubstr("[libprotobuf")));
    const std::size_t lines = count_of(text, "ERROR protobuf:");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u) << text;  // five a window; a slow host may see the loop cross into a second one
    EXPECT_THAT(text, testing::ContainsRegex("ERROR grpc: grpc says a\\\\nERROR forged: b at=[^ ]*:[0-9]+\n"));
    EXPECT_THAT(text, Not(HasSubstr("below the filter")));
    EXPECT_EQ(count_of(text, "\n"), count_of(text, "Z "));  // one line an event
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
