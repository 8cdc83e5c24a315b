/*
 * Turns a response into the name/value array nghttp2 takes without copying header text: the
 * constructor picks the fields in order and push records pointers to them.
 */
#include "http2_answer_head.hpp"

#include "server_impl.hpp"

namespace quelm_server::detail {

// The length is fixed here, so the caller may move the body out before submitting.
Http2AnswerHead::Http2AnswerHead(const Response& response)
    : status_(std::to_string(response.status)), length_(std::to_string(response.body.size())) {
    // Static because push keeps their addresses; temporaries would leave dangling entries.
    static const std::string kStatus = ":status", kLength = "content-length", kDate = "date";
    fields_.reserve(response.headers.size() + 3);
    // HTTP/2 requires pseudo-header fields before all others.
    push(kStatus, status_, false);
    for (const auto& h : response.headers) {
        if (h.name == "connection" || h.name == "keep-alive" || h.name == "transfer-encoding" ||
            h.name == "content-length")
            continue;
        push(h.name, h.value, h.sensitive);
    }
    if (has_body(response.status)) push(kLength, length_, false);
    if (!response.headers.contains("date")) {
        date_ = http_date();
        push(kDate, date_, false);
    }
}

void Http2AnswerHead::push(const std::string& name, const std::string& value, bool sensitive) {
    // NO_INDEX keeps a sensitive value out of the header compression tables.
    fields_.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(),
                                 static_cast<std::uint8_t>(sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
}

}  // namespace quelm_server::detail
