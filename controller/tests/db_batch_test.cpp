// Steps applied in order on one connection (db/repository/batch.hpp), on both backends: one
// transaction for the whole batch, a failing step failing alone, and what the steps report
// written once for the run that stands.
#include "db/repository/batch.hpp"
#include "db_async.hpp"
#include "db_fixture.hpp"

#include <quelm/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quelm_controller::db::test {
namespace {

using repository::Outbox;

constexpr std::string_view kTarget = "quelm_controller::db::repository::batch_test";

class Batch : public ::testing::TestWithParam<Backend> {
protected:
    Batch() : fresh_(GetParam()), db_(fresh_.open(PoolSettings{.max_connections = 2, .min_connections = 1})) {}

    void SetUp() override {
        must(db_.run_blocking([](Connection& c) {
            return c.execute_raw("CREATE TABLE items (k TEXT PRIMARY KEY, v INTEGER NOT NULL)");
        }));
    }

    const Database& db() const { return db_; }
    const std::string& url() const { return fresh_.url(); }

    std::string items() {
        auto rows = db_.run_blocking([](Connection& c) { return c.query("SELECT k, v FROM items ORDER BY k"); });
        EXPECT_TRUE(rows) << rows.error().display();
        std::string out;
        for (auto row : rows.value_or(Rows{}))
            out += row.get<std::string>("k").value() + "=" + std::to_string(row.get<std::int64_t>("v").value()) + " ";
        return out;
    }

    // The resource ids of the change events published since the last call.
    std::vector<std::string> published() {
        std::vector<std::string> out;
        while (auto got = events_.try_recv())
            if (auto* e = std::get_if<event::Event>(&*got)) out.push_back(e->resource_id);
        return out;
    }

private:
    FreshDatabase fresh_;
    Database db_;
    event::Receiver events_ = event::subscribe_to_db_events();
};

// One item to store: a key taken already fails the step, unless the step updates the row
// instead (as an upsert that lost a race does, after its own statement failed).
struct Item {
    std::string key;
    std::int64_t value;
    bool update_when_taken = false;
};

// Stores items[i]; the failures' kinds go to `failures` when given.
repository::Step store(const std::vector<Item>& items, std::vector<ErrorKind>* failures = nullptr) {
    return [&items, failures](Connection& c, Outbox& out, std::size_t i, repository::Run) {
        const Item& item = items[i];
        auto stored = c.execute("INSERT INTO items (k, v) VALUES ($1, $2)", {Value(item.key), Value(item.value)});
        if (!stored && item.update_when_taken)
            stored = c.execute("UPDATE items SET v = $2 WHERE k = $1", {Value(item.key), Value(item.value)});
        if (!stored) {
            out.info(kTarget, "{} refused", item.key);
            if (failures) failures->push_back(stored.error().kind);
            return;
        }
        out.info(kTarget, "{} stored {}", item.key, item.value);
        out.publish(event::Event::make(event::Operation::Created, event::ResourceType::vn, item.key, std::nullopt,
                                       std::nullopt));
    };
}

// Applies the batch and waits for it, as a node's connection task does.
void apply(const Database& db, std::size_t count, repository::Step step) {
    auto work = [](const Database& d, std::size_t n, repository::Step s) -> boost::asio::awaitable<int> {
        auto batch = repository::apply_batch(d, n, std::move(s));
        Outbox reported = co_await std::move(batch);
        reported.flush();
        co_return 0;
    };
    run_coroutine(work(db, count, std::move(step)));
}

// The lines of this test's target, in order.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    const std::string marker = std::string(kTarget) + ": ";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        at += marker.size();
        out.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return out;
}

TEST_P(Batch, AFailingStepFailsAloneAndTheOthersStandInOrder) {
    // On PostgreSQL the refused INSERT of "a" dooms the transaction, and so would the one of
    // "b", whose step then recovers: both steps must end as they would alone.
    const std::vector<Item> batch = {{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}, {"b", 5, true}, {"d", 6}};
    quelm_testing::LogCapture log("quelm_controller=info");
    apply(db(), batch.size(), store(batch));

    EXPECT_EQ(items(), "a=1 b=5 c=4 d=6 ");
    EXPECT_EQ(lines_of(log.text()), (std::vector<std::string>{"a stored 1", "b stored 2", "a refused", "c stored 4",
                                                              "b stored 5", "d stored 6"}))
        << "each step's report once, from the run that stands";
    EXPECT_EQ(published(), (std::vector<std::string>{"a", "b", "c", "b", "d"}));
}

TEST_P(Batch, TheStepsShareOneTransaction) {
    // While the batch runs, another connection sees none of its rows; afterwards all of them.
    const Database other = make_database(url(), PoolSettings{}).value();
    std::vector<std::int64_t> seen;
    auto step = [&](Connection& c, Outbox&, std::size_t i, repository::Run) {
        ASSERT_TRUE(c.execute("INSERT INTO items (k, v) VALUES ($1, 0)", {Value("k" + std::to_string(i))}));
        auto rows = other.run_blocking([](Connection& o) { return o.query("SELECT COUNT(*) AS n FROM items"); });
        ASSERT_TRUE(rows) << rows.error().display();
        seen.push_back((*rows)[0].get<std::int64_t>("n").value());
    };
    apply(db(), 3, step);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(items(), "k0=0 k1=0 k2=0 ");
}

TEST_P(Batch, WithoutAConnectionEveryStepReportsThePoolsError) {
    auto settings = PoolSettings{.max_connections = 1, .min_connections = 0};
    settings.acquire_timeout = std::chrono::seconds(1);
    const Database busy = make_database(url(), settings).value();
    std::atomic<bool> held{false};
    std::thread holder([&] {
        (void)busy.run_blocking([&](Connection&) -> tl::expected<void, DbError> {
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            return {};
        });
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<Item> batch = {{"a", 1}, {"b", 2}};
    std::vector<ErrorKind> failures;
    quelm_testing::LogCapture log("quelm_controller=info");
    apply(busy, batch.size(), store(batch, &failures));
    holder.join();
    EXPECT_EQ(lines_of(log.text()), (std::vector<std::string>{"a refused", "b refused"}));
    EXPECT_EQ(failures, (std::vector<ErrorKind>{ErrorKind::Timeout, ErrorKind::Timeout}));
    EXPECT_EQ(items(), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, Batch, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
}  // namespace quelm_controller::db::test
