// The header block of an answer on HTTP/2.
#pragma once

#include <nghttp2/nghttp2.h>

#include <string>
#include <vector>

#include "quelm/server/message.hpp"

namespace quelm_server::detail {

// ":status", the answer's own headers but those HTTP/2 has no use for (connection management,
// its own "content-length"), the length of a status that has a body, and "date" unless the
// answer has one. The list points into `response` and into itself: it is used while both live
// (nghttp2 copies it when the answer is submitted).
class Http2AnswerHead {
public:
    explicit Http2AnswerHead(const Response& response);
    Http2AnswerHead(const Http2AnswerHead&) = delete;
    Http2AnswerHead& operator=(const Http2AnswerHead&) = delete;

    const nghttp2_nv* data() const { return fields_.data(); }
    std::size_t size() const { return fields_.size(); }

private:
    void push(const std::string& name, const std::string& value, bool sensitive);

    std::string status_, length_, date_;
    std::vector<nghttp2_nv> fields_;
};

}  // namespace quelm_server::detail
