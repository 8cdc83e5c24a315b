// What an HTTP/2 connection's session is made of that does not depend on its socket: the
// nghttp2 session with the server's settings, and the header block of an answer.
#pragma once

#include <nghttp2/nghttp2.h>

#include <string>
#include <vector>

#include "quelm/server/message.hpp"

namespace quelm_server::detail {

// The callbacks through which the session tells of what it receives and sends.
struct Http2Callbacks {
    nghttp2_on_begin_headers_callback begin_headers;
    nghttp2_on_header_callback header;
    nghttp2_on_data_chunk_recv_callback data_chunk;
    nghttp2_on_frame_recv_callback frame_recv;
    nghttp2_on_stream_close_callback stream_close;
    nghttp2_on_frame_send_callback frame_send;
};

// A server session whose settings are submitted and whose windows open only as received bytes
// are handed back (nghttp2_session_consume); nullptr when nghttp2 is out of memory.
nghttp2_session* new_http2_session(const Http2Callbacks& callbacks, void* user, std::size_t max_head_bytes);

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
