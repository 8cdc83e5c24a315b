// The share of the server's body bound that a request holds.
#pragma once

#include <cstddef>
#include <utility>

#include "server_impl.hpp"

namespace quelm_server::detail {

// The share of the server's body bound that one request holds; given back when it ends.
class BodyCharge {
public:
    explicit BodyCharge(Server::Impl& server) : server_(&server) {}
    BodyCharge(BodyCharge&& other) noexcept
        : server_(other.server_), bytes_(std::exchange(other.bytes_, 0)) {}
    BodyCharge& operator=(BodyCharge&&) = delete;
    ~BodyCharge() { reset(); }

    std::size_t bytes() const { return bytes_; }
    // Raises the charge to `total` bytes; false (and nothing charged) past the bound.
    bool cover(std::size_t total) {
        if (total <= bytes_) return true;
        if (!server_->charge_body(total - bytes_)) return false;
        bytes_ = total;
        return true;
    }
    void reset() {
        if (bytes_ > 0) server_->release_body(std::exchange(bytes_, 0));
    }

private:
    Server::Impl* server_;
    std::size_t bytes_ = 0;
};

}  // namespace quelm_server::detail
