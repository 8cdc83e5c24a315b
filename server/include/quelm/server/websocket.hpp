// WebSocket connections (RFC 6455) of our own, in either role, on any byte stream: the
// frame codec (every length form, masking, control frames between the fragments of a
// message, the UTF-8 of text and close reasons) and a message reader and writer over it.
// There is no handshake here: a connection starts on a stream whose opening handshake is
// done, so the caller decides every header of it. No extension is ever spoken, and nothing
// is answered on the caller's behalf: pings, pongs and closes are handed to the caller like
// data messages.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quelm_server::websocket {

enum class Role { Server, Client };

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct Message {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Binary;
    std::string payload;                // for a close: its reason
    std::optional<std::uint16_t> code;  // a close's status code, if it had one

    static Message close(std::optional<std::uint16_t> code = std::nullopt, std::string reason = {}) {
        return Message{Kind::Close, std::move(reason), code};
    }
};

std::string_view kind_name(Message::Kind kind);

// Larger frames or messages are read errors.
struct Limits {
    std::size_t max_message = 64 * 1024 * 1024;
    std::size_t max_frame = 16 * 1024 * 1024;
};

struct Error {
    enum class Kind { Io, Protocol, Capacity, Utf8 };
    Kind kind;
    std::string text;

    // "Io(Connection reset by peer)", "Protocol(unmasked frame from the client)", ...
    std::string debug() const;
};

// ---- the codec

struct FrameHeader {
    bool fin = true;
    std::uint8_t rsv = 0;  // the three reserved bits
    std::uint8_t opcode = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
    std::uint64_t length = 0;
    std::size_t size = 0;  // bytes of the header itself
};

inline constexpr std::size_t kMaxHeaderSize = 14;

// The header at the start of `data`, or nothing while it is incomplete. Fails on a length
// that is not written in its shortest form or needs the 64th bit.
tl::expected<std::optional<FrameHeader>, Error> parse_header(std::string_view data);

// Writes a frame header into `out` and returns its size; `mask` present in the client role.
std::size_t write_header(std::uint8_t* out, bool fin, Opcode opcode, std::uint64_t length,
                         const std::array<std::uint8_t, 4>* mask);

// XORs `data` with `mask`, `offset` bytes into the frame's payload.
void apply_mask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset);

// The "sec-websocket-accept" value for a "sec-websocket-key" value, as sent.
std::string accept_key(std::string_view key);

// ---- connections

// The byte stream under a connection.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads what is there (at least a byte) into the buffers, in order.
    virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        std::span<const boost::asio::mutable_buffer> space) = 0;
    // Writes every buffer whole, in order.
    virtual boost::asio::awaitable<boost::system::error_code> write(std::span<const boost::asio::const_buffer> buffers) = 0;
    // Drops the stream (no closing handshake of the stream's own).
    virtual void close() = 0;
    // Ends the sending direction; reading goes on.
    virtual void shutdown_send() = 0;
};

// A ByteStream over a plain stream socket's descriptor (TCP or Unix), which it owns.
//
// Reads and writes are first tried without waiting: while the peer keeps up, a relay runs on
// the thread it is on instead of handing every operation to the scheduler (and so, often, to
// another thread). The descriptor is in the reactor only while an operation waits for it:
// while the stream is busy, data that arrives wakes no thread that waits for events. After
// `kImmediateBudget` operations in a row that did not wait, the coroutine yields once, so
// that a busy stream does not keep its thread from others. The stream's operations are
// called from one strand (a read and a write may wait at the same time).
std::unique_ptr<ByteStream> socket_byte_stream(int fd);

// A ByteStream over an Asio stream: a plain socket (its descriptor taken over as above), or
// a TLS stream over one.
template <typename Stream>
class AsioByteStream final : public ByteStream {
public:
    explicit AsioByteStream(Stream stream) : stream_(std::move(stream)) {
        if constexpr (kPlainSocket) {
            boost::system::error_code ec;
            const int fd = stream_.is_open() ? stream_.release(ec) : -1;
            plain_ = socket_byte_stream(ec ? -1 : fd);
        }
    }
    ~AsioByteStream() override { close(); }

    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        std::span<const boost::asio::mutable_buffer> space) override {
        if constexpr (kPlainSocket)
            return plain_->read_some(space);
        else
            return stream_.async_read_some(space, boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    boost::asio::awaitable<boost::system::error_code> write(std::span<const boost::asio::const_buffer> buffers) override {
        if constexpr (kPlainSocket) {
            co_return co_await plain_->write(buffers);
        } else {
            auto [ec, n] = co_await boost::asio::async_write(stream_, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)n;
            co_return ec;
        }
    }

    void shutdown_send() override {
        if constexpr (kPlainSocket) {
            plain_->shutdown_send();
        } else {
            boost::system::error_code ignored;
            auto& socket = stream_.lowest_layer();
            if (socket.is_open()) socket.shutdown(std::decay_t<decltype(socket)>::shutdown_send, ignored);
        }
    }

    void close() override {
        if constexpr (kPlainSocket) {
            plain_->close();
        } else {
            auto& socket = stream_.lowest_layer();
            boost::system::error_code ignored;
            if (!socket.is_open()) return;
            socket.shutdown(std::decay_t<decltype(socket)>::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

private:
    static constexpr bool kPlainSocket = requires(Stream& s) { s.non_blocking(true); };

    Stream stream_;                      // a TLS stream; a plain socket is handed to `plain_`
    std::unique_ptr<ByteStream> plain_;  // over a plain socket's descriptor
};

class Connection {
public:
    // `buffered`: bytes of the stream that were already read (past the handshake).
    Connection(std::unique_ptr<ByteStream> stream, Role role, std::string buffered = {}, Limits limits = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next message: a whole data message (its fragments joined), or a control message
    // (also one that arrives between fragments). Nothing at the end of the stream.
    boost::asio::awaitable<tl::expected<std::optional<Message>, Error>> read();

    // The next message if all of its frames are already buffered, without reading or
    // waiting; nothing otherwise (a frame that is not whole stays unread).
    boost::asio::awaitable<tl::expected<std::optional<Message>, Error>> read_buffered();

    // Sends `message` as one frame. The message is used up: in the client role a large
    // payload is masked in place, and a close's payload becomes its code and reason.
    boost::asio::awaitable<tl::expected<void, Error>> write(Message& message);
    // Sends each message as one frame, in order, in as few writes as the stream takes
    // (the messages are used up likewise).
    boost::asio::awaitable<tl::expected<void, Error>> write(std::span<Message> messages);

    // Takes back the payloads of messages read from this connection and used up, so that
    // later reads fill their storage instead of allocating (up to a bounded amount).
    void recycle(std::span<Message> used);

    // Drops the connection.
    void close();
    // Sends nothing more (the peer reads the end of the stream); reading goes on.
    void shutdown_send();

    // False once a read failed in a way that leaves the stream out of step (or it ended);
    // a read cancelled while waiting for a frame to begin leaves it readable.
    bool readable() const { return !read_broken_ && !eof_; }
    // False once a write failed (possibly half done).
    bool writable() const { return !write_failed_; }

    // Bytes written in frames so far.
    std::uint64_t bytes_written() const { return bytes_written_; }

private:
    boost::asio::awaitable<tl::expected<void, Error>> fill(std::size_t want);
    // Reads frames until a message is whole. `buffered_only`: never reads, and stops
    // (with nothing) before a frame that is not whole in the buffer.
    boost::asio::awaitable<tl::expected<std::optional<Message>, Error>> read_frames(bool& between_frames,
                                                                                  bool buffered_only);
    boost::asio::awaitable<tl::expected<std::optional<Message>, Error>> read_next(bool buffered_only);
    // A control frame's payload, whole in the buffer, as its message.
    tl::expected<Message, Error> take_control(const FrameHeader& header);
    // Why a frame with this header may not come next, if it may not.
    std::optional<Error> check_header(const FrameHeader& header) const;
    std::array<std::uint8_t, 4> next_mask();
    std::string_view available() const { return {buffer_.data() + start_, end_ - start_}; }
    // An empty payload, with the storage of a recycled one if there is one.
    std::string take_spare();

    std::unique_ptr<ByteStream> stream_;
    Role role_;
    Limits limits_;
    std::vector<char> buffer_;
    std::size_t start_ = 0, end_ = 0;
    bool eof_ = false;
    bool read_broken_ = false;
    bool write_failed_ = false;
    // A data message whose later fragments are still to come.
    std::optional<Message> partial_;
    std::array<std::uint8_t, 256> mask_pool_{};
    std::size_t mask_used_ = mask_pool_.size();
    std::uint64_t bytes_written_ = 0;
    // Recycled payloads, and the bytes of storage they hold.
    std::vector<std::string> spares_;
    std::size_t spare_bytes_ = 0;
    // Reused by each write: the frame headers and small payloads copied together, where
    // each piece of the output lies, and the buffers handed to the stream.
    struct Piece {
        const char* data;  // null: a range of `gathered_`
        std::size_t offset, size;
    };
    std::string gathered_;
    std::vector<Piece> pieces_;
    std::vector<boost::asio::const_buffer> out_;
};

}  // namespace quelm_server::websocket
