// SQLite connections.
#include "db/backend.hpp"

#include <quelm/common/url.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace quelm_controller::db::backend {

namespace {

using Clock = std::chrono::steady_clock;

// How long a statement waits for a lock on the file that another connection holds (SQLite's
// busy time-out), and a writer of this process for its turn.
constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

// How this process's connections to one database file share it.
//
// Writers: SQLite lets one connection write at a time, and its own waiting for that is a poll that
// favours no one: under load a writer could miss its chance for the whole busy time-out, and a
// transaction that had read before it wrote fails at once. So the connections of this process
// write in turn, in the order they asked, and a writer holds its turn until its transaction ends.
//
// Readers take no turn, and read beside a writer's transaction; only its commit, which writes
// the file itself (a rollback journal's exclusive lock), keeps them out. SQLite would make them
// poll for the end of each commit, and under a steady stream of commits a reader could miss every
// gap for the whole busy time-out. Here a commit waits for the readers under way, holds back the
// readers that come meanwhile, and lets every one of those in when it ends, before the next commit
// can start. What SQLite still waits for is another process.
class WriteTurns {
public:
    // Waits for the writers' turn until `deadline`; false when it did not come by then.
    bool enter(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!taken_ && queue_.empty()) {
            taken_ = true;
            return true;
        }
        Waiter self;
        queue_.push_back(&self);
        while (!self.admitted) {
            if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout && !self.admitted) {
                queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
                return false;
            }
        }
        return true;
    }

    // Hands the turn to the longest waiting writer.
    void leave() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            taken_ = false;
            return;
        }
        Waiter* next = queue_.front();
        queue_.pop_front();
        next->admitted = true;
        next->cv.notify_one();  // under the lock: once admitted, the waiter and its condition may go
    }

    // A reader's statement, from its first step to its reset: waits while a commit is under
    // way, until `deadline`; false when the commit lasted beyond it.
    bool begin_read(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!committing_) {
            ++reading_;
            return true;
        }
        const std::uint64_t seen = commits_;
        ++held_;
        while (commits_ == seen) {
            if (let_in_.wait_until(lock, deadline) == std::cv_status::timeout && commits_ == seen) {
                --held_;
                return false;
            }
        }
        return true;  // counted among the readers by the commit's end
    }

    void end_read() {
        std::lock_guard lock(mutex_);
        if (--reading_ == 0 && committing_) drained_.notify_one();
    }

    // The turn's holder about to write the file: holds back new readers and waits for those under
    // way, until `deadline` (past it SQLite's own lock decides).
    void begin_commit(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        committing_ = true;
        drained_.wait_until(lock, deadline, [this] { return reading_ == 0; });
    }

    // Lets in the readers held back.
    void end_commit() {
        std::lock_guard lock(mutex_);
        committing_ = false;
        ++commits_;
        reading_ += held_;
        held_ = 0;
        let_in_.notify_all();
    }

private:
    struct Waiter {
        std::condition_variable cv;
        bool admitted = false;
    };
    std::mutex mutex_;
    bool taken_ = false;
    std::deque<Waiter*> queue_;
    std::condition_variable let_in_;   // readers held back by a commit
    std::condition_variable drained_;  // a commit waiting for the readers under way
    std::uint32_t reading_ = 0;        // readers let in and not yet done
    std::uint32_t held_ = 0;           // readers held back by the commit under way
    bool committing_ = false;
    std::uint64_t commits_ = 0;        // commits ended
};

// The turns for the database file `db` has open, shared by every connection of the process to that
// file (found by its device and inode, else by its path).
std::shared_ptr<WriteTurns> turns_for(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name) return nullptr;
    std::string key = name;
    if (struct stat st{}; ::stat(name, &st) == 0) key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    static std::mutex mutex;
    static std::unordered_map<std::string, std::weak_ptr<WriteTurns>> files;
    std::lock_guard lock(mutex);
    std::erase_if(files, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = files[key];
    auto turns = slot.lock();
    if (!turns) slot = turns = std::make_shared<WriteTurns>();
    return turns;
}

ErrorKind classify(int extended) {
    if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY) return ErrorKind::UniqueViolation;
    if (extended == SQLITE_CONSTRAINT_FOREIGNKEY) return ErrorKind::ForeignKey;
    if ((extended & 0xff) == SQLITE_CANTOPEN || (extended & 0xff) == SQLITE_NOTADB) return ErrorKind::Connection;
    return ErrorKind::Statement;
}

// Binds a time stamp or UUID in its text form, which SQLite copies.
[[gnu::noinline]] int bind_as_text(sqlite3_stmt* s, int at, const Value& value) {
    const std::string text = *bound_text(value);
    return sqlite3_bind_text64(s, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Binds one value at bind index `at`; texts and bytes are bound where they are, not copied.
struct Binder {
    sqlite3_stmt* s;
    int at;
    const Value& value;
    int operator()(std::monostate) const { return sqlite3_bind_null(s, at); }
    int operator()(bool v) const { return sqlite3_bind_int(s, at, v ? 1 : 0); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, at, v); }
    int operator()(double v) const { return sqlite3_bind_double(s, at, v); }
    int operator()(const std::string& v) const { return sqlite3_bind_text64(s, at, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8); }
    int operator()(const Blob& v) const { return sqlite3_bind_blob64(s, at, v.bytes.data(), v.bytes.size(), SQLITE_STATIC); }
    int operator()(const auto&) const { return bind_as_text(s, at, value); }
};

[[gnu::noinline, gnu::cold]] DbError missing_value(std::size_t slot, std::size_t bound) {
    return DbError{ErrorKind::Statement,
                   "statement uses $" + std::to_string(slot + 1) + " but only " + std::to_string(bound) + " values are bound", {}};
}

class SqliteConnection final : public Connection {
public:
    // `turns` orders the writers of the file; none for a memory database.
    SqliteConnection(sqlite3* db, std::shared_ptr<WriteTurns> turns) : db_(db), turns_(std::move(turns)) {}

    ~SqliteConnection() override {
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt.handle);
        sqlite3_close_v2(db_);  // ends a transaction still open
        if (writing_) turns_->leave();
    }

    // Reads the file's journal mode: in a write-ahead log a commit and the readers leave each other
    // alone. It does not wait for a lock that another process holds on the file: a connection
    // opened meanwhile keeps the rollback journal's rule, which holds for either mode.
    void read_journal_mode() {
        sqlite3_busy_timeout(db_, 0);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            commits_hold_readers_ = !mode || std::string_view(mode) != "wal";
        }
        sqlite3_finalize(s);
        busy_ms_ = static_cast<int>(kBusyTimeout.count());
        sqlite3_busy_timeout(db_, busy_ms_);
    }

    Backend backend() const override { return Backend::Sqlite; }

    tl::expected<Rows, DbError> run_query(std::string_view sql, std::span<const Value> params) override {
        log_statement(sql, params.size());
        auto found = statement(sql);
        // One result object on every path, built where the caller receives it and filled there.
        tl::expected<Rows, DbError> out = found ? tl::expected<Rows, DbError>(tl::in_place, Backend::Sqlite, (*found)->columns)
                                               : tl::expected<Rows, DbError>(tl::unexpect, std::move(found.error()));
        if (out) {
            if (auto done = sharing(use_of(**found), [&] { return run(**found, params, &*out); }); !done) [[unlikely]]
                out = tl::unexpected(std::move(done.error()));
        }
        return out;
    }

    tl::expected<std::uint64_t, DbError> run_execute(std::string_view sql, std::span<const Value> params) override {
        log_statement(sql, params.size());
        auto found = statement(sql);
        if (!found) return tl::unexpected(std::move(found.error()));
        Statement* stmt = *found;
        if (auto done = sharing(use_of(*stmt), [&] { return run(*stmt, params, nullptr); }); !done)
            return tl::unexpected(std::move(done.error()));
        return static_cast<std::uint64_t>(sqlite3_changes64(db_));
    }

    // Raw SQL is a BEGIN, a COMMIT or a schema change: it runs in the writers' turn, which a BEGIN
    // keeps until its transaction ends. Every transaction the controller opens on a file writes, and
    // begins as a writer: one begun deferred that read first could not wait for the write lock
    // later, and would fail as busy while another process writes.
    tl::expected<void, DbError> execute_raw(std::string_view sql) override {
        if (turns_ && sql == "BEGIN") sql = "BEGIN IMMEDIATE";
        return sharing(sql.starts_with("BEGIN") ? Use::Begin : Use::Raw, [&] { return exec(sql); });
    }

    // Raw SQL without a turn: for settings of the connection itself (PRAGMA foreign_keys).
    tl::expected<void, DbError> exec(std::string_view sql) {
        log_statement(sql, 0);
        char* message = nullptr;
        int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errstr(rc);
            sqlite3_free(message);
            return tl::unexpected(error(rc, std::move(text)));
        }
        return {};
    }

    bool test() override { return true; }
    bool healthy() const override { return true; }
    void cancel() override { sqlite3_interrupt(db_); }

    void reset() override {
        if (!sqlite3_get_autocommit(db_)) (void)execute_raw("ROLLBACK");
    }

private:
    struct Statement {
        sqlite3_stmt* handle = nullptr;
        std::vector<std::size_t> param_of;  // bind index k (1-based) -> position in the bound values
        Rows::Columns columns = nullptr;    // result column names, read once
        // The size of the last result, bounded: the next is likely alike, and its room is
        // then taken at once.
        std::uint32_t rows_hint = 0;
        std::uint32_t bytes_hint = 0;
        bool writes = false;  // may change the database
    };

    // What a statement does to the file, for its share of it (see WriteTurns).
    enum class Use {
        Read,   // a statement that only reads
        Write,  // one that may change the database; outside a transaction it commits as well
        Begin,  // a BEGIN: takes the writers' turn for its transaction
        Raw,    // other raw SQL: a COMMIT or a ROLLBACK, a schema change (which commits by itself)
    };

    // Runs `fn` in its share of the file. A read outside a transaction waits for a commit under
    // way; anything else runs in this process's turn to write (taken unless an open transaction of
    // this connection has it already, and given back once no transaction is open), and what may
    // commit waits for the readers under way.
    template <typename F>
    [[gnu::always_inline]] auto sharing(Use use, F fn) -> decltype(fn()) {
        if (!turns_) return fn();
        const bool in_transaction = !sqlite3_get_autocommit(db_);
        const auto now = Clock::now();
        auto deadline = now + kBusyTimeout;
        if (auto until = work_deadline(); until && *until < deadline) deadline = std::max(*until, now);
        wait_for_locks(deadline - now);
        struct Phase {
            WriteTurns* turns;
            void (WriteTurns::*end)();
            ~Phase() {
                if (turns) (turns->*end)();
            }
        };
        if (use == Use::Read) {
            if (in_transaction || !commits_hold_readers_) return fn();
            if (!turns_->begin_read(deadline)) return tl::unexpected(locked("a commit of this process", deadline - now));
            Phase reading{turns_.get(), &WriteTurns::end_read};
            return fn();
        }
        if (!writing_) {
            if (!turns_->enter(deadline)) return tl::unexpected(locked("the other writers of this process", deadline - now));
            writing_ = true;
        }
        auto result = [&] {
            const bool commits = commits_hold_readers_ && (use == Use::Raw || (use == Use::Write && !in_transaction));
            if (commits) turns_->begin_commit(deadline);
            Phase committing{commits ? turns_.get() : nullptr, &WriteTurns::end_commit};
            return fn();
        }();
        if (sqlite3_get_autocommit(db_)) {
            writing_ = false;
            turns_->leave();
        }
        return result;
    }

    static Use use_of(const Statement& stmt) { return stmt.writes ? Use::Write : Use::Read; }

    [[gnu::noinline, gnu::cold]] static DbError locked(std::string_view by, Clock::duration waited) {
        const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(waited).count();
        return DbError{ErrorKind::Statement, fmt::format("database is locked: held by {} for {:g} s", by, std::round(secs * 10) / 10),
                       std::to_string(SQLITE_BUSY)};
    }

    // SQLite's own wait for a lock that another process holds, for the statement about to run.
    void wait_for_locks(Clock::duration limit) {
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
        if (ms == busy_ms_) return;
        busy_ms_ = ms;
        sqlite3_busy_timeout(db_, ms);
    }

    [[gnu::noinline, gnu::cold]] DbError error(int rc, std::string message) const {
        int extended = sqlite3_extended_errcode(db_);
        if ((extended & 0xff) != (rc & 0xff)) extended = rc;
        return DbError{classify(extended), std::move(message), std::to_string(extended)};
    }
    [[gnu::noinline, gnu::cold]] DbError last_error(int rc) const { return error(rc, sqlite3_errmsg(db_)); }

    // The prepared statement for `sql`. Loops run one statement many times: the last one is
    // compared before the cache is looked at.
    [[gnu::always_inline]] tl::expected<Statement*, DbError> statement(std::string_view sql) {
        if (last_ && last_->first == sql) return &last_->second;
        return prepared(sql);
    }

    tl::expected<Statement*, DbError> prepared(std::string_view sql) {
        if (auto it = cache_.find(sql); it != cache_.end()) {
            last_ = &*it;
            return &it->second;
        }
        last_ = nullptr;
        std::string key(sql);
        if (cache_.size() >= kCacheCapacity) {
            for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt.handle);
            cache_.clear();
        }
        Statement stmt;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt.handle, &tail);
        if (rc != SQLITE_OK) return tl::unexpected(last_error(rc));
        if (!stmt.handle) return tl::unexpected(DbError{ErrorKind::Statement, "empty statement", {}});
        stmt.writes = !sqlite3_stmt_readonly(stmt.handle);
        int count = sqlite3_bind_parameter_count(stmt.handle);
        for (int k = 1; k <= count; ++k) {
            const char* name = sqlite3_bind_parameter_name(stmt.handle, k);
            std::size_t n = 0;
            if (name && name[0] == '$') {
                auto end = name + std::char_traits<char>::length(name);
                auto [p, ec] = std::from_chars(name + 1, end, n);
                if (ec != std::errc() || p != end) n = 0;
            }
            if (n == 0) {
                sqlite3_finalize(stmt.handle);
                return tl::unexpected(DbError{ErrorKind::Statement, "parameters must be written $1, $2, ...", {}});
            }
            stmt.param_of.push_back(n - 1);
        }
        std::vector<std::string> names;
        for (int c = 0; c < sqlite3_column_count(stmt.handle); ++c) names.emplace_back(sqlite3_column_name(stmt.handle, c));
        stmt.columns = Rows::intern(std::move(names));
        last_ = &*cache_.emplace(std::move(key), std::move(stmt)).first;
        return &last_->second;
    }

    // Binds `params` to the prepared statement and steps it to its end, filling `rows` when
    // given.
    [[gnu::always_inline]] tl::expected<void, DbError> run(Statement& stmt, std::span<const Value> params, Rows* rows) {
        sqlite3_stmt* s = stmt.handle;
        // Every run binds all parameters before it steps, so bindings left after the reset
        // are never read.
        struct Cleanup {
            sqlite3_stmt* s;
            ~Cleanup() { sqlite3_reset(s); }
        } cleanup{s};
        const auto& slots = stmt.param_of;
        for (std::size_t k = 0; k < slots.size(); ++k) {
            if (slots[k] >= params.size()) [[unlikely]]
                return tl::unexpected(missing_value(slots[k], params.size()));
            const Value& value = params[slots[k]];
            if (int rc = std::visit(Binder{s, static_cast<int>(k + 1), value}, value.storage()); rc != SQLITE_OK) [[unlikely]]
                return tl::unexpected(last_error(rc));
        }
        if (rows && stmt.rows_hint > 1) rows->reserve(stmt.rows_hint, stmt.bytes_hint);  // a single row is sized as it comes
        const std::size_t width = rows ? rows->columns().size() : 0;
        for (;;) {
            int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) [[unlikely]]
                return tl::unexpected(last_error(rc));
            if (!rows) continue;
            rows->add_row();
            for (std::size_t c = 0; c < width; ++c) {
                // One column call per cell (each checks the statement and the connection's
                // mutex), then the value's own accessors. The value is read before the next
                // step by the one thread holding this connection, which is opened without a
                // mutex (SQLITE_OPEN_NOMUTEX), so it needs no protection of its own.
                sqlite3_value* value = sqlite3_column_value(s, static_cast<int>(c));
                switch (sqlite3_value_type(value)) {
                    case SQLITE_INTEGER: rows->set_integer(c, sqlite3_value_int64(value)); break;
                    case SQLITE_FLOAT: rows->set_real(c, sqlite3_value_double(value)); break;
                    case SQLITE_TEXT: {
                        // A text value reads back as no text only when SQLite ran out of memory
                        // converting it: that fails the statement rather than reading as "".
                        auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));  // before its length
                        if (!p) [[unlikely]]
                            return tl::unexpected(error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
                        rows->set_bytes(c, Cell::Type::Text, p, static_cast<std::size_t>(sqlite3_value_bytes(value)));
                        break;
                    }
                    case SQLITE_BLOB: {
                        auto* p = static_cast<const char*>(sqlite3_value_blob(value));
                        rows->set_bytes(c, Cell::Type::Blob, p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
                        break;
                    }
                    default: break;
                }
            }
        }
        if (rows) {
            stmt.rows_hint = static_cast<std::uint32_t>(std::min<std::size_t>(rows->size(), kRowsHint));
            stmt.bytes_hint = static_cast<std::uint32_t>(std::min<std::size_t>(rows->bytes(), kBytesHint));
        }
        return {};
    }

    static constexpr std::size_t kCacheCapacity = 512;
    static constexpr std::size_t kRowsHint = 256;
    static constexpr std::size_t kBytesHint = 64 * 1024;
    sqlite3* db_;
    const std::shared_ptr<WriteTurns> turns_;
    bool writing_ = false;  // this connection has the writers' turn
    bool commits_hold_readers_ = true;  // a rollback journal's commit locks the readers out
    int busy_ms_ = -1;  // the busy time-out set on the connection
    std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> cache_;
    std::pair<const std::string, Statement>* last_ = nullptr;  // stays valid: entries never move
};

std::atomic<unsigned> g_memory_databases{0};

}  // namespace

tl::expected<SqliteOptions, DbError> parse_sqlite_url(const std::string& url) {
    std::string_view rest(url);
    rest.remove_prefix(rest.find(':') + 1);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    SqliteOptions out;
    std::string path = quelm_common::url::percent_decode(rest);
    out.in_memory = path == ":memory:" || path.empty();
    int mode = SQLITE_OPEN_READWRITE;
    bool immutable = false;
    int cache = 0;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::string key = quelm_common::url::percent_decode(item.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : quelm_common::url::percent_decode(item.substr(eq + 1));
        if (key == "mode") {
            if (value == "ro") mode = SQLITE_OPEN_READONLY;
            else if (value == "rw") mode = SQLITE_OPEN_READWRITE;
            else if (value == "rwc") mode = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            else if (value == "memory") out.in_memory = true;
            else return tl::unexpected(DbError{ErrorKind::Configuration, "unknown value `" + value + "` for `mode`", {}});
        } else if (key == "cache") {
            if (value == "shared") cache = SQLITE_OPEN_SHAREDCACHE;
            else if (value == "private") cache = SQLITE_OPEN_PRIVATECACHE;
            else return tl::unexpected(DbError{ErrorKind::Configuration, "unknown value `" + value + "` for `cache`", {}});
        } else if (key == "immutable") {
            if (value == "true" || value == "1") immutable = true;
            else if (value == "false" || value == "0") immutable = false;
            else return tl::unexpected(DbError{ErrorKind::Configuration, "unknown value `" + value + "` for `immutable`", {}});
        } else if (key == "vfs") {
            out.vfs = value;
        } else {
            return tl::unexpected(DbError{ErrorKind::Configuration, "unknown query parameter `" + key + "` while parsing connection URL", {}});
        }
    }
    if (out.in_memory) {
        // Every connection of one pool opens the same private, shared-cache memory database.
        out.filename = "file:quelm-memory-" + std::to_string(++g_memory_databases) + "?mode=memory&cache=shared";
        out.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_MEMORY;
    } else if (immutable) {
        out.filename = "file:" + path + "?immutable=1";
        out.flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | cache;
    } else {
        out.filename = path;
        out.flags = mode | cache;
    }
    out.flags |= SQLITE_OPEN_NOMUTEX;
    return out;
}

tl::expected<std::unique_ptr<Connection>, DbError> open_sqlite(const SqliteOptions& options) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(options.filename.c_str(), &db, options.flags, options.vfs.empty() ? nullptr : options.vfs.c_str());
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return tl::unexpected(DbError{ErrorKind::Connection, std::move(message), std::to_string(rc)});
    }
    sqlite3_extended_result_codes(db, 1);
    std::shared_ptr<WriteTurns> turns;
    if (!options.in_memory) {
        sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
        turns = turns_for(db);
    }
    auto connection = std::make_unique<SqliteConnection>(db, std::move(turns));
    if (auto on = connection->exec("PRAGMA foreign_keys = ON"); !on) {
        auto e = on.error();
        e.kind = ErrorKind::Connection;
        return tl::unexpected(std::move(e));
    }
    if (!options.in_memory) connection->read_journal_mode();
    return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace quelm_controller::db::backend
