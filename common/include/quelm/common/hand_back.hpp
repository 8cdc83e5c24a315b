// Completions handed back to an execution context from threads that are not its own (gRPC's
// threads, a thread pool that runs blocking calls, a thread that publishes a value).
//
// A completion takes a completion handler on one of its context's threads. Another thread then
// hands it back: the handler, and the work it holds on its executor, travel in one operation
// posted to the handler's executor; nothing of the caller's is destroyed on the other thread.
// What the other thread may use, and what the context's end does, is the completion's policy:
//
// - Completion (owned): the other thread uses only what is its own (copies, shared state), never
//   the awaiting frame. Should the context end first, it destroys the handlers still waiting (on
//   the thread that ends it, as it destroys its queued work) and a later completion does nothing.
// - Lent: the other thread borrows the awaiting frame's storage by reference until it hands the
//   handler back, which it must do once. The context's end waits for that, after telling the
//   borrower, which should then give up what it can (`ended()`).
//
// The strands of a context take the hand-backs until the context has waited for them: the
// context's end shuts its services down newest first, and the strands' service is made before
// the hand-back's (by a strand made for that alone).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace quelm_common::hand_back {

namespace detail {

namespace asio = boost::asio;

// A handler, with the work it holds on its executor, waiting for its completion.
struct Held {
    virtual ~Held() = default;
    // Posts this to the handler's context, to be destroyed there without being called.
    virtual void post_drop(std::unique_ptr<Held> self) = 0;
};

template <typename... Args>
struct Callable : Held {
    // Posts this to the handler's context, to be called there with the arguments.
    virtual void post_call(std::unique_ptr<Callable> self, std::tuple<Args...> args) = 0;
};

// A waiting handler's place in its context's registry.
struct Entry {
    Entry* prev = nullptr;
    Entry* next = nullptr;
    // Owned: the handler, guarded by the registry's mutex; empty once handed back or dropped.
    std::unique_ptr<Held> held;
    // Lent: what tells the borrower that the context ends (called with the registry's mutex held).
    bool lent = false;
    std::function<void()> on_end;
};

// The handlers of one execution context that wait for other threads.
struct Registry {
    std::mutex mutex;
    std::condition_variable posted;
    std::atomic<bool> ended{false};  // the context has ended: nothing owned is handed back any more
    std::size_t posting = 0;         // owned hand-backs between taking their handler and the end of their post
    std::size_t lent = 0;            // lent handlers not yet handed back
    Entry* first = nullptr;

    // Both with the mutex held.
    void link(Entry& entry) {
        entry.next = first;
        if (first) first->prev = &entry;
        first = &entry;
    }
    void unlink(Entry& entry) {
        (entry.prev ? entry.prev->next : first) = entry.next;
        if (entry.next) entry.next->prev = entry.prev;
        entry.prev = entry.next = nullptr;
    }

    // Owned: takes the entry's handler to hand it back, unless it is gone (handed back already,
    // or destroyed with the context). The context cannot end until post_done() follows.
    std::unique_ptr<Held> take(Entry& entry) {
        std::lock_guard lock(mutex);
        if (!entry.held) return nullptr;
        unlink(entry);
        ++posting;
        return std::move(entry.held);
    }
    // The last thing an owned hand-back does: from here on the context may end.
    void post_done() {
        std::lock_guard lock(mutex);
        if (--posting == 0 && ended) posted.notify_all();
    }

    // Lent: from the handler's arrival to the end of its hand-back the context cannot end.
    void lend(Entry& entry) {
        std::lock_guard lock(mutex);
        entry.lent = true;
        link(entry);
        ++lent;
    }
    void returned(Entry& entry) {
        std::lock_guard lock(mutex);
        unlink(entry);
        if (--lent == 0 && ended) posted.notify_all();
    }
};

// Ends a context's waiting handlers when the context ends. Every service is shut down before
// any is destroyed, so the handlers destroyed here may still use the context's other services.
class Service final : public asio::execution_context::service {
public:
    using key_type = Service;
    static inline asio::execution_context::id id;

    explicit Service(asio::execution_context& context)
        : asio::execution_context::service(context), registry(std::make_shared<Registry>()) {}

    const std::shared_ptr<Registry> registry;

private:
    // Drops the owned handlers and waits for the lent ones. A hand-back in progress puts its
    // operation in the context's queue (a strand's or the scheduler's, both shut down after
    // this), which the context destroys after this.
    void shutdown() override {
        std::vector<std::unique_ptr<Held>> dropped;
        {
            std::unique_lock lock(registry->mutex);
            registry->ended = true;
            for (Entry* entry = registry->first; entry;) {
                Entry* next = entry->next;
                if (entry->lent) {
                    if (entry->on_end) entry->on_end();
                } else {
                    dropped.push_back(std::move(entry->held));
                    registry->unlink(*entry);
                }
                entry = next;
            }
            registry->posted.wait(lock, [this] { return registry->posting == 0 && registry->lent == 0; });
        }
        // Outside the lock: a handler may own completions of its own.
    }
};

// The registry of the context that runs `executor`'s handlers.
template <typename Executor>
const std::shared_ptr<Registry>& registry_of(const Executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    // Services shut down newest first, and a strand's queue must take the hand-backs until the
    // hand-back's service has shut down: a strand made first makes the strands' service first.
    if (!asio::has_service<Service>(context)) (void)asio::make_strand(executor);
    return asio::use_service<Service>(context).registry;
}

// Runs a handed-back handler on its executor. The work is given up once the handler is done.
template <typename Handler, typename Work, typename Arguments>
void finish(Handler& slot, Work& held_work, Arguments args) {
    auto work = std::move(held_work);
    Handler handler = std::move(slot);
    if (!args) return;
    // The operation is over: a later cancellation has nothing left to cancel.
    asio::get_associated_cancellation_slot(handler).clear();
    std::apply(std::move(handler), std::move(*args));
}

template <typename Handler, typename... Args>
class HandlerOp final : public Callable<Args...> {
public:
    explicit HandlerOp(Handler handler)
        : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_)) {}

    void post_drop(std::unique_ptr<Held> self) override { post(own(std::move(self)), std::nullopt); }
    void post_call(std::unique_ptr<Callable<Args...>> self, std::tuple<Args...> args) override {
        post(own(std::move(self)), std::move(args));
    }

private:
    using Self = std::unique_ptr<HandlerOp>;
    using Arguments = std::optional<std::tuple<Args...>>;

    template <typename P>
    static Self own(P p) {
        return Self(static_cast<HandlerOp*>(p.release()));
    }

    // On the completing thread: the operation owns all of the caller's, and so does the copy of
    // the executor that leaves with this call.
    static void post(Self self, Arguments args) {
        const auto executor = self->work_.get_executor();
        asio::post(executor, [self = std::move(self), args = std::move(args)]() mutable {
            run(std::move(self), std::move(args));
        });
    }

    // On the handler's executor.
    static void run(Self self, Arguments args) {
        Handler handler = std::move(self->handler_);
        auto work = std::move(self->work_);
        self.reset();
        detail::finish(handler, work, std::move(args));
    }

    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace detail

// One completion handler waiting on its context for another thread, which uses nothing of the
// awaiting frame's (owned). Copies share the handler; callable from any thread.
template <typename... Args>
class Completion {
public:
    // On one of the handler's context's threads.
    template <typename Handler>
    explicit Completion(Handler handler) {
        auto cell = std::make_shared<Cell>(detail::registry_of(boost::asio::get_associated_executor(handler)));
        std::unique_ptr<detail::Held> held = std::make_unique<detail::HandlerOp<Handler, Args...>>(std::move(handler));
        {
            std::lock_guard lock(cell->registry->mutex);
            if (!cell->registry->ended) {
                cell->held = std::move(held);
                cell->registry->link(*cell);
            }
        }
        cell_ = std::move(cell);
        // A handler still held here came when its context had ended; it goes with `held`.
    }

    // Hands the handler back with the arguments. Only the first call does anything; nor does a
    // call once the context has ended. Whether this call handed the handler back.
    bool operator()(Args... args) const {
        std::unique_ptr<detail::Held> held = cell_->registry->take(*cell_);
        if (!held) return false;
        // Once posted, the handler may run on another of its context's threads and destroy
        // this copy (a cancellation handler holding it, say): only locals are used from there.
        const std::shared_ptr<detail::Registry> registry = cell_->registry;
        auto* callable = static_cast<detail::Callable<Args...>*>(held.release());
        try {
            callable->post_call(std::unique_ptr<detail::Callable<Args...>>(callable),
                                std::tuple<Args...>(std::move(args)...));
        } catch (...) {
            // Nothing could be posted: the handler, gone with the operation, is not called.
        }
        registry->post_done();
        return true;
    }

private:
    struct Cell : detail::Entry {
        explicit Cell(std::shared_ptr<detail::Registry> r) : registry(std::move(r)) {}
        Cell(const Cell&) = delete;
        Cell& operator=(const Cell&) = delete;

        // Dropped without being completed: the handler is destroyed on its own executor.
        ~Cell() {
            std::unique_ptr<detail::Held> left = registry->take(*this);
            if (!left) return;
            detail::Held* h = left.get();
            try {
                h->post_drop(std::move(left));
            } catch (...) {
            }
            registry->post_done();
        }

        const std::shared_ptr<detail::Registry> registry;
    };

    std::shared_ptr<Cell> cell_;
};

// One completion handler waiting on its context for another thread that borrows the awaiting
// frame's storage (lent). Made on one of the handler's context's threads; the other thread
// calls it once, when it is done with what it borrowed, and may keep it (it holds nothing of the
// caller's once called). `on_end` is called should the context end first: the context then waits
// for the call, and the borrower should get there soon (`ended()` tells it too). Destroyed
// uncalled, it destroys the handler on its executor.
template <typename Handler, typename... Args>
class Lent : detail::Entry {
public:
    Lent(Handler handler, std::function<void()> on_end)
        : handler_(std::move(handler)),
          work_(boost::asio::get_associated_executor(*handler_)),
          registry_(detail::registry_of(work_.get_executor())) {
        this->on_end = std::move(on_end);
        registry_->lend(*this);
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() {
        if (handler_) hand_back(std::nullopt);
    }

    // Set once the handler's context ends.
    const std::atomic<bool>& ended() const { return registry_->ended; }

    // Hands the handler back with the arguments; only the first call does anything. From the end
    // of this call on the awaiting frame, and whatever it holds, may be gone.
    void operator()(Args... args) { hand_back(std::tuple<Args...>(std::move(args)...)); }

private:
    using Arguments = std::optional<std::tuple<Args...>>;
    using Work = boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>;

    void hand_back(Arguments args) {
        if (!handler_) return;
        {
            const auto executor = work_.get_executor();
            auto run = [handler = std::move(*handler_), work = std::move(work_), args = std::move(args)]() mutable {
                detail::finish(handler, work, std::move(args));
            };
            handler_.reset();
            try {
                boost::asio::post(executor, std::move(run));
            } catch (...) {
                // Nothing could be posted: the handler, gone with the operation, is not called.
            }
        }
        registry_->returned(*this);
    }

    std::optional<Handler> handler_;
    Work work_;
    const std::shared_ptr<detail::Registry> registry_;
};

// Awaits one value that another thread hands back. `start` gets the Completion and returns what
// cancels the operation (called on the awaiting coroutine's executor when its cancellation slot
// is emitted), or an empty function.
template <typename T, typename Start>
boost::asio::awaitable<T> await_completion(Start start) {
    auto initiate = [start = std::move(start)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        const Completion<T> done(std::move(handler));
        std::function<void()> cancel = start(done);
        if (slot.is_connected() && cancel)
            slot.assign([cancel = std::move(cancel)](boost::asio::cancellation_type) { cancel(); });
    };
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(std::move(initiate),
                                                                                      boost::asio::use_awaitable);
}

// Awaits a wake-up from another thread, or the end of `timeout`, whichever comes first; true
// when woken. `start` gets the Completion that wakes it (called with true) and keeps it where the
// waking thread finds it. Nothing of the waiter's is left to the other thread: no timer, no
// executor.
template <typename Start>
boost::asio::awaitable<bool> await_wake(std::chrono::steady_clock::duration timeout, Start start) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, timeout);
    auto begin = [&timer, &start](Completion<bool> done) -> std::function<void()> {
        timer.async_wait([done](const boost::system::error_code&) { done(false); });
        start(std::move(done));
        return {};
    };
    auto woken = await_completion<bool>(std::move(begin));
    co_return co_await std::move(woken);
}

// Runs `work` (a blocking call) on `executor`, a thread pool's, and awaits its result; what it
// throws is rethrown to the awaiting coroutine. The call gets no reference to the awaiting
// frame: `work` is moved along. The result must be default-constructible.
template <typename Executor, typename Work>
auto run_elsewhere(Executor executor, Work work) -> boost::asio::awaitable<decltype(work())> {
    using Result = decltype(work());
    auto initiate = [&executor, &work](auto handler) {
        const Completion<std::exception_ptr, Result> done(std::move(handler));
        boost::asio::post(executor, [work = std::move(work), done]() mutable {
            std::optional<Result> result;
            std::exception_ptr failure;
            try {
                result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
            done(failure, result ? std::move(*result) : Result{});
        });
    };
    const auto& token = boost::asio::use_awaitable;
    auto result = boost::asio::async_initiate<decltype(token), void(std::exception_ptr, Result)>(initiate, token);
    co_return co_await std::move(result);
}

}  // namespace quelm_common::hand_back
