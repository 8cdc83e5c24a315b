// A connection's socket watched on the reactor of the caller that awaits its statement.
#pragma once

#include "db/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <tl/expected.hpp>

#include <memory>

namespace quelm_controller::db::pooling {

struct WatchRegistry;

// A connection's socket as a descriptor on the caller's reactor, kept with the connection and
// made again only when a caller on another execution context uses it. It only watches: the
// socket belongs to the connection, which closes it.
class Watch {
public:
    using Descriptor = boost::asio::posix::stream_descriptor;
    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { drop(); }

    // The descriptor for `fd` on the context of `executor` (an I/O thread's own).
    tl::expected<Descriptor*, DbError> on(const boost::asio::any_io_executor& executor, int fd);

    // With the registry's lock held.
    void end_locked();

private:
    void drop();

    std::shared_ptr<WatchRegistry> registry_;
    std::unique_ptr<Descriptor> descriptor_;
    const boost::asio::execution_context* context_ = nullptr;
    int fd_ = -1;
};

}  // namespace quelm_controller::db::pooling
