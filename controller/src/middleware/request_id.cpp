#include "middleware/request_id.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace quelm_controller::middleware::request_id {

namespace {

std::string random_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The operating system's generator backs RAND_bytes; should it ever fail, fall back
        // to std::random_device, which reads the same source.
        std::random_device rd;
        for (auto& x : b) x = static_cast<std::uint8_t>(rd());
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string UuidRequestId::make_request_id() const { return "req-" + random_uuid_v4(); }

quelm_server::Middleware set_request_id(UuidRequestId maker) {
    return [maker](quelm_server::Request request,
                   const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        if (const std::string* existing = request.headers.find(kRequestIdHeader)) {
            if (!request.extensions.contains<RequestId>()) request.extensions.insert(RequestId{*existing});
        } else {
            std::string id = maker.make_request_id();
            request.extensions.insert(RequestId{id});
            request.headers.add(kRequestIdHeader, std::move(id));
        }
        co_return co_await next(std::move(request));
    };
}

quelm_server::Middleware propagate_request_id() {
    return [](quelm_server::Request request,
              const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        const std::string* header = request.headers.find(kRequestIdHeader);
        std::string id = header ? *header : std::string();
        const bool had = header != nullptr;
        quelm_server::Response response = co_await next(std::move(request));
        if (had && !response.headers.contains(kRequestIdHeader)) response.headers.add(kRequestIdHeader, std::move(id));
        co_return response;
    };
}

}  // namespace quelm_controller::middleware::request_id
