// Parses one HTTP/1 request: the target and the head fields straight into a Request, the body
// into a string of its own once the request has been admitted, or nowhere when it is not.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <string>

#include "memory_account.hpp"
#include "quelm/server/message.hpp"

namespace quelm_server::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The parser's body limit refuses a longer body; `max_body` bounds what is reserved for it ahead.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    RequestParser(Request& request, std::size_t max_body, Charge& charge)
        : request_(request), max_body_(max_body), charge_(charge) {}

    bhttp::verb method() const { return method_; }
    unsigned version() const { return version_; }
    bool expects_continue() const { return expects_continue_; }
    // The body did not fit in the server's bound (the parse ended with an error then).
    bool out_of_room() const { return out_of_room_; }
    // The head names a transfer coding the server does not implement (the parse ended then).
    bool unknown_coding() const { return unknown_coding_; }

    // The body is kept from here on, charged by the room taken for it as its bytes arrive.
    void keep_body() {
        const auto length = content_length();
        expected_ = length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, max_body_)) : max_body_;
    }
    // The rest of the body is read and dropped.
    void discard_body() { discard_ = true; }
    std::string take_body() { return std::move(body_); }

private:
    void on_request_impl(bhttp::verb method, beast::string_view method_text, beast::string_view target,
                         int version, beast::error_code&) override {
        method_ = method;
        version_ = static_cast<unsigned>(version);
        request_.method.assign(method_text.data(), method_text.size());
        request_.target.assign(target.data(), target.size());
        request_.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

    void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                       beast::error_code&) override {
        if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) expects_continue_ = true;
        if (name == bhttp::field::transfer_encoding) {
            // The codings of all the fields form one list.
            has_transfer_encoding_ = true;
            for (const auto coding : bhttp::token_list{value}) {
                ++codings_;
                last_chunked_ = beast::iequals(coding, "chunked");
                if (last_chunked_)
                    ++chunked_;
                else
                    unknown_coding_ = true;
            }
        }
        request_.headers.add(std::string_view(name_text.data(), name_text.size()),
                             std::string(value.data(), value.size()));
    }

    // The body's length is unknowable unless chunked comes last, once; HTTP/1.0 has no transfer
    // codings: either way the message cannot be framed. Of the codings only chunked is
    // implemented: a framed message with another one is refused as not implemented.
    void on_header_impl(beast::error_code& ec) override {
        if (!has_transfer_encoding_) return;
        if (version_ == 10 || codings_ == 0 || !last_chunked_ || chunked_ > 1) {
            unknown_coding_ = false;
            ec = bhttp::error::bad_transfer_encoding;
        } else if (unknown_coding_) {
            ec = bhttp::error::bad_transfer_encoding;
        }
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return append(body, ec); }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        return append(body, ec);
    }

    // The room grows by doubling, up to the declared length, and is charged before it is taken:
    // a body sent slowly holds, and is charged, about what has arrived.
    std::size_t append(beast::string_view body, beast::error_code& ec) {
        if (discard_) return body.size();
        const std::size_t needed = body_.size() + body.size();
        if (needed > body_.capacity()) {
            const std::size_t room = std::max(needed, std::min(std::max<std::size_t>(2 * body_.capacity(), 4096), expected_));
            if (!cover(room, ec)) return 0;
            body_.reserve(room);
        }
        body_.append(body.data(), body.size());
        return body.size();
    }

    bool cover(std::size_t total, beast::error_code& ec) {
        if (charge_.cover(total) == Refusal::none) return true;
        out_of_room_ = true;
        ec = boost::asio::error::no_buffer_space;
        return false;
    }

    void on_finish_impl(beast::error_code&) override {}

    Request& request_;
    std::string body_;
    std::size_t max_body_;
    std::size_t expected_ = 0;  // the room a body needs at most
    Charge& charge_;
    bool discard_ = false;
    bool out_of_room_ = false;
    bhttp::verb method_ = bhttp::verb::unknown;
    unsigned version_ = 11;
    bool expects_continue_ = false;
    bool has_transfer_encoding_ = false;
    bool last_chunked_ = false;
    bool unknown_coding_ = false;
    std::size_t codings_ = 0;
    std::size_t chunked_ = 0;
};

}  // namespace quelm_server::detail
