// PostgreSQL connections over libpq.
#include "db/backend.hpp"
#include "db/url.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <unordered_map>

namespace quelm_controller::db::backend {

namespace {

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

ErrorKind classify(std::string_view sqlstate) {
    if (sqlstate == "23505") return ErrorKind::UniqueViolation;
    if (sqlstate == "23503") return ErrorKind::ForeignKey;
    if (sqlstate.substr(0, 2) == "08" || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03")
        return ErrorKind::Connection;
    return ErrorKind::Statement;
}

// One connection. Every prepared statement, blocking or not, goes through the same steps:
// sent without blocking (preparing its text first on this connection's first use of it),
// then the socket is awaited for what `want` says and `step` goes on, until the result is in.
// The blocking calls drive those steps with poll(); the pool drives them with its reactor.
class PgConnection final : public Connection, public PendingStatement {
public:
    PgConnection(PGconn* conn, std::string password)
        : conn_(conn), password_(std::move(password)), interrupter_(::fcntl(PQsocket(conn), F_DUPFD_CLOEXEC, 0)) {
        PQsetnonblocking(conn_, 1);  // the blocking calls poll for themselves
    }
    ~PgConnection() override {
        PQfinish(conn_);
        if (interrupter_ >= 0) ::close(interrupter_);
    }

    bool interruptible() const { return interrupter_ >= 0; }

    Backend backend() const override { return Backend::Postgres; }

    PendingStatement* pending_statement() override { return this; }

    tl::expected<Rows, DbError> run_query(std::string_view sql, std::span<const Value> params) override {
        if (auto done = drive(sql, params); !done) return tl::unexpected(done.error());
        return take();
    }

    tl::expected<std::uint64_t, DbError> run_execute(std::string_view sql, std::span<const Value> params) override {
        if (auto done = drive(sql, params); !done) return tl::unexpected(done.error());
        const char* count = PQcmdTuples(result_.get());
        std::uint64_t n = 0;
        if (count && *count) std::from_chars(count, count + std::char_traits<char>::length(count), n);
        result_.reset();
        return n;
    }

    tl::expected<void, DbError> execute_raw(std::string_view sql) override {
        const Timing timing(*this);
        log_statement(sql, 0);
        Result r(PQexec(conn_, std::string(sql).c_str()));
        if (auto error = check(r.get())) return timing.result(tl::expected<void, DbError>(tl::unexpect, std::move(*error)));
        return {};
    }

    bool test() override {
        if (PQstatus(conn_) != CONNECTION_OK) return false;
        // An idle connection has nothing to read unless the server wrote to it meanwhile (a
        // notice, or its last words before closing). Read that without waiting until the
        // socket is drained; a closed socket fails the read.
        for (int round = 0; round < 4; ++round) {
            pollfd fd{PQsocket(conn_), POLLIN, 0};
            if (::poll(&fd, 1, 0) <= 0) break;
            if (!PQconsumeInput(conn_)) return false;
        }
        return PQstatus(conn_) == CONNECTION_OK;
    }

    bool healthy() const override { return PQstatus(conn_) == CONNECTION_OK; }

    void reset() override {
        auto status = PQtransactionStatus(conn_);
        if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) (void)execute_raw("ROLLBACK");
    }

    int socket() const override { return PQsocket(conn_); }

    Want start(std::string_view sql, std::span<const Value> params) override {
        log_statement(sql, params.size());
        sql_ = sql;
        params_ = params;
        result_.reset();
        error_.reset();
        if (auto it = prepared_.find(sql); it != prepared_.end()) {
            statement_ = &it->second;
            return send_execute();
        }
        if (prepared_.size() >= kCacheCapacity) {
            prepared_.clear();
            return sent(Phase::Deallocating, PQsendQuery(conn_, "DEALLOCATE ALL"));
        }
        return send_prepare();
    }

    Want step() override {
        if (!PQconsumeInput(conn_)) return failed();
        if (flushing_) {
            int left = PQflush(conn_);
            if (left < 0) return failed();
            if (left > 0) return Want::Write;
            flushing_ = false;
        }
        return collect();
    }

    tl::expected<Rows, DbError> take() override {
        if (error_) return tl::unexpected(std::move(*error_));
        Result result = std::move(result_);
        PGresult* r = result.get();
        int fields = PQnfields(r), tuples = PQntuples(r);
        // The column names of a prepared statement stay as they were first read.
        if (!statement_->columns || statement_->columns->size() != static_cast<std::size_t>(fields)) {
            std::vector<std::string> names;
            names.reserve(static_cast<std::size_t>(fields));
            for (int f = 0; f < fields; ++f) names.emplace_back(PQfname(r, f));
            statement_->columns = Rows::intern(std::move(names));
        }
        // The texts stay in libpq's result, which the rows keep.
        std::shared_ptr<const void> holder(result.release(), [](const void* held) {
            PQclear(static_cast<PGresult*>(const_cast<void*>(held)));
        });
        tl::expected<Rows, DbError> out(tl::in_place, Backend::Postgres, statement_->columns, std::move(holder));  // filled where the caller receives it
        Rows& rows = *out;
        rows.reserve(static_cast<std::size_t>(tuples));
        for (int t = 0; t < tuples; ++t) {
            rows.add_row();
            for (int f = 0; f < fields; ++f) {
                if (PQgetisnull(r, t, f)) continue;
                rows.set_held(static_cast<std::size_t>(f), Cell::Type::Text, PQgetvalue(r, t, f), static_cast<std::size_t>(PQgetlength(r, t, f)));
            }
        }
        return out;
    }

private:
    // Shuts the socket down under the statement, through a descriptor of its own that stays
    // open while libpq may close and reuse its number: the waits for the server end at once
    // and the statement fails as the server had closed the connection.
    void cancel() override {
        if (interrupter_ >= 0) ::shutdown(interrupter_, SHUT_RDWR);
    }

    enum class Phase { Idle, Deallocating, Preparing, Executing };

    std::optional<DbError> check(PGresult* r) {
        if (!r) return DbError{ErrorKind::Connection, scrub(trimmed(PQerrorMessage(conn_)), password_), {}};
        auto status = PQresultStatus(r);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return std::nullopt;
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        std::string message = primary ? primary : trimmed(PQresultErrorMessage(r));
        std::string code = state ? state : "";
        auto kind = classify(code);
        if (PQstatus(conn_) != CONNECTION_OK) kind = ErrorKind::Connection;
        return DbError{kind, scrub(std::move(message), password_), std::move(code)};
    }

    struct Prepared {
        std::string name;
        Rows::Columns columns = nullptr;
    };

    // Runs the steps to the end on this thread, waiting in poll().
    tl::expected<void, DbError> drive(std::string_view sql, std::span<const Value> params) {
        for (Want want = start(sql, params); want != Want::Nothing;) {
            pollfd fd{PQsocket(conn_), static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0};
            int ready = ::poll(&fd, 1, -1);
            if (ready < 0 && errno != EINTR) {
                phase_ = Phase::Idle;
                return tl::unexpected(DbError{ErrorKind::Connection, "poll failed while waiting for the server", {}});
            }
            if (ready > 0) want = step();
        }
        if (error_) return tl::unexpected(std::move(*error_));
        return {};
    }

    // After a command went into libpq's buffer (or failed to): pushes it out.
    Want sent(Phase phase, int ok) {
        phase_ = phase;
        if (!ok) return failed();
        int left = PQflush(conn_);
        if (left < 0) return failed();
        flushing_ = left > 0;
        return flushing_ ? Want::Write : Want::Read;
    }

    // The connection failed under the statement: libpq's message is the error.
    Want failed() {
        phase_ = Phase::Idle;
        flushing_ = false;
        result_.reset();
        error_ = check(nullptr);
        return Want::Nothing;
    }

    Want send_prepare() {
        pending_name_ = "quelm_s" + std::to_string(++counter_);
        const std::string text(sql_);
        return sent(Phase::Preparing, PQsendPrepare(conn_, pending_name_.c_str(), text.c_str(), 0, nullptr));
    }

    // Text goes in text form with the server inferring its type from the statement; bytes go
    // as binary bytea. PostgreSQL text cannot hold a NUL byte: such a value is refused here,
    // as the server would, rather than cut short at the NUL.
    Want send_execute() {
        constexpr int kMax = 64;
        const char* small_values[kMax];
        int small_lengths[kMax], small_formats[kMax];
        std::vector<const char*> big_values;
        std::vector<int> big_lengths, big_formats;
        const char** values = small_values;
        int* lengths = small_lengths;
        int* formats = small_formats;
        if (params_.size() > kMax) {
            big_values.resize(params_.size());
            big_lengths.resize(params_.size());
            big_formats.resize(params_.size());
            values = big_values.data();
            lengths = big_lengths.data();
            formats = big_formats.data();
        }
        std::vector<std::string> texts;
        texts.reserve(params_.size());
        for (std::size_t i = 0; i < params_.size(); ++i) {
            formats[i] = 0;
            lengths[i] = 0;
            values[i] = nullptr;
            const auto& v = params_[i].storage();
            if (std::holds_alternative<std::monostate>(v)) continue;
            if (auto* s = std::get_if<std::string>(&v)) {
                if (s->find('\0') != std::string::npos) {
                    phase_ = Phase::Idle;
                    error_ = DbError{ErrorKind::Statement, "invalid byte sequence for encoding \"UTF8\": 0x00", "22021"};
                    return Want::Nothing;
                }
                values[i] = s->c_str();
                lengths[i] = static_cast<int>(s->size());
                continue;
            }
            if (auto* b = std::get_if<Blob>(&v)) {
                values[i] = b->bytes.data();
                lengths[i] = static_cast<int>(b->bytes.size());
                formats[i] = 1;
                continue;
            }
            std::string& text = texts.emplace_back(*bound_text(params_[i]));
            values[i] = text.c_str();
            lengths[i] = static_cast<int>(text.size());
        }
        return sent(Phase::Executing, PQsendQueryPrepared(conn_, statement_->name.c_str(), static_cast<int>(params_.size()),
                                                          values, lengths, formats, 0));
    }

    // Reads the results that are in; the command is over when libpq has no more.
    Want collect() {
        while (!PQisBusy(conn_)) {
            PGresult* r = PQgetResult(conn_);
            if (!r) return finish_phase();
            result_.reset(r);
        }
        return Want::Read;
    }

    Want finish_phase() {
        const Phase phase = std::exchange(phase_, Phase::Idle);
        auto error = check(result_.get());
        switch (phase) {
            case Phase::Deallocating:
                result_.reset();
                return send_prepare();
            case Phase::Preparing:
                result_.reset();
                if (error) break;
                statement_ = &prepared_.emplace(std::string(sql_), Prepared{std::move(pending_name_), nullptr}).first->second;
                return send_execute();
            case Phase::Executing:
                if (error && error->code == "26000") {
                    if (auto it = prepared_.find(sql_); it != prepared_.end()) prepared_.erase(it);
                }
                break;
            case Phase::Idle:
                break;
        }
        if (error) {
            result_.reset();
            error_ = std::move(error);
        }
        return Want::Nothing;
    }

    static constexpr std::size_t kCacheCapacity = 512;
    PGconn* conn_;
    std::string password_;
    const int interrupter_;
    std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_;
    std::uint64_t counter_ = 0;

    // The statement under way.
    Phase phase_ = Phase::Idle;
    bool flushing_ = false;
    std::string_view sql_;
    std::span<const Value> params_;
    Prepared* statement_ = nullptr;
    std::string pending_name_;
    Result result_;
    std::optional<DbError> error_;
};

}  // namespace

tl::expected<PostgresOptions, DbError> parse_postgres_url(const std::string& url) {
    PostgresOptions out;
    out.password = url_password(url);
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (!options) {
        std::string message = error ? trimmed(error) : "out of memory";
        if (error) PQfreemem(error);
        return tl::unexpected(DbError{ErrorKind::Configuration, scrub(std::move(message), out.password), {}});
    }
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val) out.params.emplace_back(o->keyword, o->val);
    PQconninfoFree(options);
    return out;
}

tl::expected<std::unique_ptr<Connection>, DbError> open_postgres(const PostgresOptions& options, Deadline deadline) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options.params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
    auto fail = [&](ErrorKind kind, std::string message) -> tl::expected<std::unique_ptr<Connection>, DbError> {
        PQfinish(conn);
        return tl::unexpected(DbError{kind, scrub(std::move(message), options.password), {}});
    };
    if (!conn) return tl::unexpected(DbError{ErrorKind::Connection, "out of memory", {}});
    // Server notices ("relation ... already exists, skipping") go to the log at DEBUG, not to
    // standard error as libpq would print them.
    PQsetNoticeProcessor(
        conn,
        [](void*, const char* message) {
            quelm_common::log::debug(kStatementTarget, "Server notice: {}", trimmed(message ? message : ""));
        },
        nullptr);
    if (PQstatus(conn) == CONNECTION_BAD) return fail(ErrorKind::Connection, trimmed(PQerrorMessage(conn)));
    auto state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK) break;
        if (state == PGRES_POLLING_FAILED) return fail(ErrorKind::Connection, trimmed(PQerrorMessage(conn)));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(ErrorKind::Timeout, "pool timed out while waiting for an open connection");
        pollfd fd{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return fail(ErrorKind::Connection, "poll failed while connecting");
        if (ready > 0) state = PQconnectPoll(conn);
    }
    auto connection = std::make_unique<PgConnection>(conn, options.password);
    if (!connection->interruptible())
        return tl::unexpected(DbError{ErrorKind::Connection, "cannot keep a descriptor of the connection's socket: " + std::string(std::strerror(errno)), {}});
    return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace quelm_controller::db::backend
