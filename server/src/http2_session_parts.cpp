#include "http2_session_parts.hpp"

#include "server_impl.hpp"

namespace quelm_server::detail {

nghttp2_session* new_http2_session(const Http2Callbacks& callbacks, void* user, std::size_t max_head_bytes) {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, callbacks.begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, callbacks.header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, callbacks.data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, callbacks.frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, callbacks.stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, callbacks.frame_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(cbs);
        return nullptr;
    }
    // The windows open as bodies are taken on, not as they arrive.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_server_new2(&session, cbs, user, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return nullptr;
    // 100 streams: what common clients expect to be offered, and each may hold a head of up to
    // `max_head_bytes` before the connection's bound refuses more. A body waiting for its
    // request to be admitted holds at most its stream's window (the default 64 KiB); the
    // connection's window is wider so that a few uploads at once are not held back.
    constexpr std::uint32_t kMaxStreams = 100;
    constexpr std::int32_t kConnectionWindow = 1024 * 1024;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_head_bytes)},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return session;
}

Http2AnswerHead::Http2AnswerHead(const Response& response)
    : status_(std::to_string(response.status)), length_(std::to_string(response.body.size())) {
    static const std::string kStatus = ":status", kLength = "content-length", kDate = "date";
    fields_.reserve(response.headers.size() + 3);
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
    fields_.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(),
                                 static_cast<std::uint8_t>(sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
}

}  // namespace quelm_server::detail
