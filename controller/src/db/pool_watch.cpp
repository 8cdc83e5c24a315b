#include "db/pool_watch.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <mutex>
#include <unordered_set>

namespace quelm_controller::db::pooling {

// The watches made on one execution context, for as long as it lives.
struct WatchRegistry {
    std::mutex mutex;
    bool alive = true;
    std::unordered_set<Watch*> watches;
};

namespace {

// Ends the watches of its execution context when the context ends: a descriptor must not
// outlive the reactor it is registered with.
class WatchService : public boost::asio::execution_context::service {
public:
    using key_type = WatchService;
    static inline boost::asio::execution_context::id id;
    explicit WatchService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), registry(std::make_shared<WatchRegistry>()) {}
    void shutdown() override;
    const std::shared_ptr<WatchRegistry> registry;
};

}  // namespace

tl::expected<Watch::Descriptor*, DbError> Watch::on(const boost::asio::any_io_executor& executor, int fd) {
    // Asked at every wait of a statement: the kept descriptor is found without the
    // service lookup, which locks the context's registry. A context that ended has ended
    // its descriptors, so a kept one belongs to the live context at that address.
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    if (descriptor_ && context_ == &context && fd_ == fd) return descriptor_.get();
    auto& service = boost::asio::use_service<WatchService>(context);
    drop();
    boost::system::error_code ec;
    auto descriptor = std::make_unique<Descriptor>(executor);
    descriptor->assign(fd, ec);
    if (ec) return tl::unexpected(DbError{ErrorKind::Connection, "cannot watch the connection's socket: " + ec.message(), {}});
    std::lock_guard lock(service.registry->mutex);
    registry_ = service.registry;
    registry_->watches.insert(this);
    descriptor_ = std::move(descriptor);
    context_ = &context;
    fd_ = fd;
    return descriptor_.get();
}

void Watch::end_locked() {
    if (!descriptor_) return;
    (void)descriptor_->release();
    descriptor_.reset();
}

void Watch::drop() {
    if (!registry_) return;
    std::lock_guard lock(registry_->mutex);
    if (registry_->alive) {
        end_locked();
        registry_->watches.erase(this);
    }
    registry_.reset();
}

void WatchService::shutdown() {
    std::lock_guard lock(registry->mutex);
    registry->alive = false;
    for (Watch* w : registry->watches) w->end_locked();
    registry->watches.clear();
}

}  // namespace quelm_controller::db::pooling
