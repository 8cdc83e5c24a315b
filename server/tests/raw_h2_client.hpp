// A client of raw HTTP/2 frames on a blocking socket, for tests that send what a library would
// not; it sends less than the initial flow-control window.
#pragma once

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "h2_frames.hpp"

namespace quelm_server::testing {

class RawH2Client {
public:
    // `settings`: the payload of the client's SETTINGS frame.
    explicit RawH2Client(int port, const std::string& settings = {}) : socket_(ioc_) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        send(std::string(h2_frames::kPreface) + h2_frames::frame(h2_frames::kSettings, 0, 0, settings));
    }

    void send(const std::string& bytes) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    }

    void headers(std::uint32_t stream, const std::string& method, const std::string& path, bool end_stream) {
        send(h2_frames::request_headers(stream, method, path, end_stream));
    }

    void data(std::uint32_t stream, const std::string& bytes, bool end_stream) {
        send(h2_frames::frame(h2_frames::kData, end_stream ? h2_frames::kEndStream : 0, stream, bytes));
    }

    // The next frame, or nullopt once the server has closed the connection or `limit` passed.
    std::optional<h2_frames::Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto f = h2_frames::take_frame(buffer_)) return f;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_more(left)) return std::nullopt;
        }
    }

    // Frames up to the first of `type` (on `stream`, unless 0); nullopt when none came.
    std::optional<h2_frames::Frame> next_of(std::uint8_t type, std::uint32_t stream = 0) {
        while (auto f = next()) {
            if (f->type == type && (stream == 0 || f->stream == stream)) return f;
            seen_.push_back(*f);
        }
        return std::nullopt;
    }

    // The next frame on `stream` of one of `types` (others are skipped), or nullopt once the
    // connection ends or `limit` passes.
    std::optional<h2_frames::Frame> next_on(std::uint32_t stream, const std::vector<std::uint8_t>& types,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto f = next(left);
            if (!f) return std::nullopt;
            if (f->stream == stream && std::find(types.begin(), types.end(), f->type) != types.end()) return f;
            seen_.push_back(*f);
        }
    }

    // True when the server ends the connection within `limit` (frames before that are skipped).
    bool closed_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (!next(left)) return eof_;
        }
        return false;
    }

    const std::vector<h2_frames::Frame>& skipped() const { return seen_; }

private:
    bool read_more(std::chrono::milliseconds limit) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(limit.count(), 1))) != 1) return false;
        char chunk[16384];
        boost::system::error_code ec;
        const std::size_t got = socket_.read_some(boost::asio::buffer(chunk), ec);
        if (ec) {
            eof_ = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
            return false;
        }
        buffer_.append(chunk, got);
        return true;
    }

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
    std::vector<h2_frames::Frame> seen_;
    bool eof_ = false;
};

}  // namespace quelm_server::testing
