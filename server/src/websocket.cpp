/*
 * Runs the WebSocket protocol over a non-blocking socket: bytes read are split into frames,
 * checked, unmasked and joined into messages, and messages written are framed and handed to the
 * socket in as few pieces as possible. `Connection` does the framing over a `ByteStream`, whose
 * socket version tries the system call first and waits in the reactor only when the kernel has
 * nothing to give or take. The unread input is `buffer_[start_, end_)`, and `partial_` holds a
 * fragmented message across calls. A read and a write may overlap, but two reads or two writes may
 * not, because each direction reuses its own member buffers.
 */
#include "quelm/server/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quelm/common/serde/json_text.hpp"
#include "quelm/common/socket.hpp"

namespace quelm_server::websocket {

namespace asio = boost::asio;
using asio::awaitable;

using quelm_common::serde::valid_utf8;

namespace {

Error protocol(std::string text) { return Error{Error::Kind::Protocol, std::move(text)}; }

// The control opcodes are those with the top bit of the four-bit opcode set, 8 to 15;
// `check_header` refuses the ones above 10.
bool is_control(std::uint8_t opcode) { return opcode >= 8; }

// Status codes a peer may send in a close (RFC 6455 7.4).
bool valid_close_code(std::uint16_t code) {
    // 3000 to 4999 is the range for libraries and applications, so any value there is accepted.
    if (code >= 3000 && code <= 4999) return true;
    // 1005 and 1006 only report locally that no code came or that the connection broke, so they
    // must not appear in a frame; 1004 is reserved.
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

namespace {

using boost::system::error_code;

// Owns the descriptor. Each operation is attempted at once, and the descriptor is registered with
// the reactor only while some operation has to wait.
class SocketByteStream final : public ByteStream {
public:
    // Non-blocking mode is what makes `readv` and `sendmsg` report EAGAIN instead of holding up
    // the thread. A negative descriptor is accepted and gives a stream that is already closed.
    explicit SocketByteStream(int fd) : fd_(fd) {
        if (fd_ < 0) return;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    ~SocketByteStream() override { close(); }

    // Completes with what one `readv` delivers, which may be less than the space offered. Buffers
    // past the first `kMaxPieces` are left unused by the call.
    awaitable<std::tuple<error_code, std::size_t>> read_some(std::span<const asio::mutable_buffer> space) override {
        std::array<iovec, kMaxPieces> pieces;
        std::size_t count = 0, room = 0;
        for (const auto& buffer : space) {
            if (count == pieces.size()) break;
            pieces[count++] = iovec{buffer.data(), buffer.size()};
            room += buffer.size();
        }
        // With no room `readv` would return 0, which below means end of stream, so this case is
        // answered first.
        if (room == 0) co_return std::tuple{error_code{}, std::size_t{0}};
        while (true) {
            // Checked on every round, since `close()` may run while the coroutine is suspended in
            // `wait`.
            if (fd_ < 0) co_return std::tuple{error_code(asio::error::bad_descriptor), std::size_t{0}};
            const ssize_t n = ::readv(fd_, pieces.data(), static_cast<int>(count));
            if (n > 0) {
                co_await spend_immediate();
                co_return std::tuple{error_code{}, static_cast<std::size_t>(n)};
            }
            if (n == 0) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                co_return std::tuple{error_code(errno, boost::system::system_category()), std::size_t{0}};
            // A real wait gives other work its turn, so the count of immediate operations starts
            // again.
            immediate_ = 0;
            if (auto ec = co_await wait(asio::posix::descriptor_base::wait_read)) co_return std::tuple{ec, std::size_t{0}};
        }
    }

    // Returns only when everything is sent or an error occurs. `pending_` copies the buffer
    // descriptions, not their bytes, so the caller's memory must stay in place until then.
    awaitable<error_code> write(std::span<const asio::const_buffer> buffers) override {
        pending_.assign(buffers.begin(), buffers.end());
        std::size_t first = 0;  // the first buffer not written whole
        while (true) {
            while (first < pending_.size() && pending_[first].size() == 0) ++first;
            if (first == pending_.size()) {
                co_await spend_immediate();
                co_return error_code{};
            }
            if (fd_ < 0) co_return error_code(asio::error::bad_descriptor);
            std::array<iovec, kMaxPieces> pieces;
            std::size_t count = 0;
            // At most `kMaxPieces` buffers go into one call; the outer loop sends the others on
            // later rounds.
            for (std::size_t i = first; i < pending_.size() && count < pieces.size(); ++i)
                pieces[count++] = iovec{const_cast<void*>(pending_[i].data()), pending_[i].size()};
            msghdr message{};
            message.msg_iov = pieces.data();
            message.msg_iovlen = count;
            // `sendmsg` is used because it takes flags: with MSG_NOSIGNAL a connection closed by
            // the peer yields an error instead of a SIGPIPE that could end the process.
            const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
            if (n >= 0) {
                // Steps over what was sent. With buffers of 10 and 3000 bytes and 1010 sent, the
                // first is used up, the second advances by 1000, and the `break` keeps `first` on
                // it with 2000 bytes left.
                for (auto written = static_cast<std::size_t>(n); written > 0; ++first) {
                    const std::size_t taken = std::min(written, pending_[first].size());
                    pending_[first] += taken;
                    written -= taken;
                    if (pending_[first].size() > 0) break;
                }
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return error_code(errno, boost::system::system_category());
            immediate_ = 0;
            if (auto ec = co_await wait(asio::posix::descriptor_base::wait_write)) co_return ec;
        }
    }

    void shutdown_send() override {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }

    // May be called repeatedly, and while operations wait: they end as aborted. The descriptor
    // leaves the reactor before it is closed, as its number may be reused by the next file opened.
    void close() override {
        if (fd_ < 0) return;
        leave_reactor();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }

private:
    static constexpr std::size_t kMaxPieces = 64;
    // The number of operations in a row that may finish without waiting before the coroutine
    // yields.
    static constexpr int kImmediateBudget = 64;

    // Waits until the descriptor is ready for `type`, in the reactor for that long only.
    awaitable<error_code> wait(asio::posix::descriptor_base::wait_type type) {
        // A reader and a writer waiting together share one registration; whichever comes first
        // creates it.
        if (!waiter_) {
            auto exec = co_await asio::this_coro::executor;
            // Registering with the reactor can throw; the failure is turned into a code so that
            // callers have a single error path.
            try {
                waiter_.emplace(exec, fd_);
            } catch (const boost::system::system_error& e) {
                co_return e.code();
            }
        }
        ++waiting_;
        // `as_tuple` delivers a failure or cancellation as a value rather than an exception, so
        // the count below is lowered in every case.
        auto [ec] = co_await waiter_->async_wait(type, asio::as_tuple(asio::use_awaitable));
        // The last one to finish removes the registration; removing it earlier would abort the
        // other direction's wait.
        if (--waiting_ == 0) leave_reactor();
        co_return ec;
    }

    // Takes the descriptor out of the reactor (an operation still waiting ends as aborted);
    // it stays open.
    void leave_reactor() {
        if (!waiter_) return;
        // `release` gives up ownership without closing. Resetting alone would close the
        // descriptor, which `fd_` still refers to.
        waiter_->release();
        waiter_.reset();
    }

    // On a socket that is ready each time, a coroutine would never return to the executor and
    // would starve the others. The first 63 calls in a row return directly; the 64th posts the
    // coroutine to the back of the queue. Reads and writes draw on the same count.
    awaitable<void> spend_immediate() {
        if (++immediate_ < kImmediateBudget) co_return;
        immediate_ = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

    // -1 once closed; every system call is preceded by a check for that.
    int fd_;
    std::optional<asio::posix::stream_descriptor> waiter_;  // while an operation waits
    int waiting_ = 0;
    std::vector<asio::const_buffer> pending_;  // what write() still has to send
    int immediate_ = 0;                        // operations in a row that did not wait
};

}  // namespace

// The stream takes over the descriptor and closes it when destroyed.
std::unique_ptr<ByteStream> socket_byte_stream(int fd) { return std::make_unique<SocketByteStream>(fd); }

std::string_view kind_name(Message::Kind kind) {
    switch (kind) {
        case Message::Kind::Text: return "Text";
        case Message::Kind::Binary: return "Binary";
        case Message::Kind::Ping: return "Ping";
        case Message::Kind::Pong: return "Pong";
        case Message::Kind::Close: return "Close";
    }
    return "";
}

std::string Error::debug() const {
    switch (kind) {
        case Kind::Io: return "Io(" + text + ")";
        case Kind::Protocol: return "Protocol(" + text + ")";
        case Kind::Capacity: return "Capacity(" + text + ")";
        case Kind::Utf8: return "Utf8(" + text + ")";
    }
    return text;
}

// Has three outcomes: a header, an error, or nullopt when more bytes are needed. It consumes
// nothing, so the caller can retry from the same start with more data. The bytes 0x81 0x85
// announce a final, masked text frame of 5 bytes; nullopt is returned until the 4 mask bytes are
// there too, and then `size` is 6.
tl::expected<std::optional<FrameHeader>, Error> parse_header(std::string_view data) {
    if (data.size() < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    FrameHeader h;
    h.fin = (p[0] & 0x80) != 0;
    h.rsv = static_cast<std::uint8_t>((p[0] >> 4) & 0x07);
    h.opcode = p[0] & 0x0f;
    h.masked = (p[1] & 0x80) != 0;
    const std::uint8_t short_length = p[1] & 0x7f;
    std::size_t size = 2;
    if (short_length == 126) {
        if (data.size() < 4) return std::nullopt;
        h.length = (std::uint64_t{p[2]} << 8) | p[3];
        // Each length has just one valid encoding: 126 and up need the two-byte form, and a
        // shorter length written that way is refused.
        if (h.length < 126) return tl::unexpected(protocol("frame length not in its shortest form"));
        size = 4;
    } else if (short_length == 127) {
        if (data.size() < 10) return std::nullopt;
        h.length = 0;
        for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | p[2 + i];
        // The top bit of the eight-byte length must be zero, so lengths stay below 2^63.
        if (h.length >> 63) return tl::unexpected(protocol("frame length uses the most significant bit"));
        if (h.length <= 0xffff) return tl::unexpected(protocol("frame length not in its shortest form"));
        size = 10;
    } else {
        h.length = short_length;
    }
    if (h.masked) {
        if (data.size() < size + 4) return std::nullopt;
        std::memcpy(h.mask.data(), p + size, 4);
        size += 4;
    }
    // Covers the extended length and the mask, so the payload begins exactly `size` bytes after
    // the header's start.
    h.size = size;
    return h;
}

// Writes 2 to 14 bytes at `out`, which must have room for them, and returns how many. The shortest
// length form is chosen, as `parse_header` demands: 300 becomes 126, 0x01, 0x2c.
std::size_t write_header(std::uint8_t* out, bool fin, Opcode opcode, std::uint64_t length,
                         const std::array<std::uint8_t, 4>* mask) {
    out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
    const std::uint8_t mask_bit = mask ? 0x80 : 0;
    std::size_t size = 2;
    if (length < 126) {
        out[1] = static_cast<std::uint8_t>(mask_bit | length);
    } else if (length <= 0xffff) {
        out[1] = mask_bit | 126;
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        size = 4;
    } else {
        out[1] = mask_bit | 127;
        for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
        size = 10;
    }
    if (mask) {
        std::memcpy(out + size, mask->data(), 4);
        size += 4;
    }
    return size;
}

// XOR undoes itself, so the same call masks and unmasks. `offset` is the position of `data` within
// the frame's payload, for payloads handled in parts.
void apply_mask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset) {
    // Words of eight bytes with the mask rotated to this payload position, four at a time
    // while they last (about half the time of one at a time on large payloads).
    std::uint8_t rotated[8];
    // With offset 5 the word begins with mask bytes 1, 2, 3, 0. Since 8 is a multiple of 4, the
    // same word fits at every later step.
    for (int i = 0; i < 8; ++i) rotated[i] = mask[(offset + static_cast<std::uint64_t>(i)) % 4];
    std::uint64_t word;
    // Copying through `memcpy` avoids alignment demands on `data`, and byte order does not matter
    // because mask and data are loaded the same way.
    std::memcpy(&word, rotated, 8);
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        std::uint64_t chunk[4];
        std::memcpy(chunk, data + i, 32);
        for (std::uint64_t& c : chunk) c ^= word;
        std::memcpy(data + i, chunk, 32);
    }
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    // `i` is a multiple of 8 on entry, so the index lines up with the word: 45 bytes are done as
    // 32, then 8, then 5 here.
    for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i % 8]);
}

// Computes the handshake answer to the client's key: the key is joined to the protocol's fixed
// GUID, hashed with SHA-1 and encoded in base64. The key is used as given, without decoding or
// checking it.
std::string accept_key(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input;
    input.reserve(key.size() + kGuid.size());
    input.append(key).append(kGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // 20 digest bytes make 28 characters; the extra byte is for the terminating NUL that
    // `EVP_EncodeBlock` writes but does not count in `n`.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// `buffered` holds bytes already taken from the stream; they are placed first and read before
// anything new. The buffer grows beyond 64 KiB if they need it.
Connection::Connection(std::unique_ptr<ByteStream> stream, Role role, std::string buffered, Limits limits)
    : stream_(std::move(stream)), role_(role), limits_(limits), buffer_(std::max<std::size_t>(64 * 1024, buffered.size())) {
    std::memcpy(buffer_.data(), buffered.data(), buffered.size());
    end_ = buffered.size();
}

Connection::~Connection() = default;

namespace {
// Recycled payloads a connection keeps at most: their number, their storage in all, and the
// storage of one (small messages are the ones whose allocation counts).
constexpr std::size_t kMaxSpares = 1024;
// Reached with sixteen strings of the largest size kept; the full 1024 fit only if they average 64
// bytes or less.
constexpr std::size_t kMaxSpareBytes = 64 * 1024;
constexpr std::size_t kMaxSpareSize = 4 * 1024;
}  // namespace

// Takes payload storage back from messages the caller is done with, so that `take_spare` can give
// it to new ones. Messages whose storage is kept are left with a moved-from payload.
void Connection::recycle(std::span<Message> used) {
    for (Message& message : used) {
        const std::size_t capacity = message.payload.capacity();
        if (spares_.size() == kMaxSpares || spare_bytes_ + capacity > kMaxSpareBytes) return;
        if (capacity > kMaxSpareSize) continue;
        // Clearing keeps the capacity, which is the part worth saving.
        message.payload.clear();
        spare_bytes_ += capacity;
        spares_.push_back(std::move(message.payload));
    }
}

std::string Connection::take_spare() {
    if (spares_.empty()) return {};
    std::string spare = std::move(spares_.back());
    spares_.pop_back();
    // Must mirror the amount added in `recycle`, or the byte limit would drift.
    spare_bytes_ -= spare.capacity();
    return spare;
}

void Connection::close() {
    if (stream_) stream_->close();
}

void Connection::shutdown_send() {
    if (stream_) stream_->shutdown_send();
}

// Reads until at least `want` bytes are buffered; an end of stream sets `eof_`.
awaitable<tl::expected<void, Error>> Connection::fill(std::size_t want) {
    // Reaching the end of the stream is not an error here: the call succeeds with fewer than
    // `want` bytes, and callers compare the buffered size afterwards.
    while (end_ - start_ < want && !eof_) {
        // Moves the unread bytes to the front when the space from `start_` is too small or the end
        // is reached. With 65536 bytes of buffer, `start_` 65530, `end_` 65534 and `want` 10, the
        // 4 unread bytes move down. This also ensures the read below has room; an empty space
        // would return 0 bytes and loop forever.
        if (buffer_.size() - start_ < want || end_ == buffer_.size()) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            if (buffer_.size() < want) buffer_.resize(want);
        }
        const std::array<asio::mutable_buffer, 1> free{asio::buffer(buffer_.data() + end_, buffer_.size() - end_)};
        const std::span<const asio::mutable_buffer> space(free);
        auto [ec, n] = co_await stream_->read_some(space);
        end_ += n;
        if (ec == asio::error::eof) {
            eof_ = true;
        } else if (ec) {
            co_return tl::unexpected(Error{Error::Kind::Io, quelm_common::socket::IoError::from_code(ec).text()});
        }
    }
    co_return tl::expected<void, Error>{};
}

// Waits for the next message or control frame; nullopt means the stream ended, even in the middle
// of a frame.
awaitable<tl::expected<std::optional<Message>, Error>> Connection::read() { return read_next(false); }

// Decodes only what has already arrived and never reads from the stream; nullopt means no further
// message is complete yet. After a broken read the position may be inside a frame, so nothing more
// is decoded.
awaitable<tl::expected<std::optional<Message>, Error>> Connection::read_buffered() {
    if (read_broken_) co_return std::nullopt;
    co_return co_await read_next(true);
}

// `between_frames` is set by `read_frames` as it goes and tells how far it got. Errors other than
// I/O break reading wherever they occur.
awaitable<tl::expected<std::optional<Message>, Error>> Connection::read_next(bool buffered_only) {
    bool between_frames = true;
    auto result = co_await read_frames(between_frames, buffered_only);
    // An I/O failure before a frame began (a cancelled wait, say) leaves the stream in step.
    if (!result && !(between_frames && result.error().kind == Error::Kind::Io)) read_broken_ = true;
    co_return result;
}

// Runs before the payload is read, so a frame that is too long is refused before memory is set
// aside for it.
std::optional<Error> Connection::check_header(const FrameHeader& h) const {
    if (h.rsv != 0) return protocol("reserved bits are non-zero");
    if (role_ == Role::Server && !h.masked) return protocol("unmasked frame from the client");
    if (role_ == Role::Client && h.masked) return protocol("masked frame from the server");
    // Control frames may arrive between the fragments of a message, so `partial_` plays no part in
    // this branch.
    if (is_control(h.opcode)) {
        if (h.opcode > 10) return protocol("unknown control opcode " + std::to_string(h.opcode));
        if (!h.fin) return protocol("fragmented control frame");
        if (h.length > 125) return protocol("control frame too big");
    } else if (h.opcode > 2) {
        return protocol("unknown data opcode " + std::to_string(h.opcode));
    } else if (h.opcode == 0 && !partial_) {
        return protocol("continuation frame without a message");
    } else if (h.opcode != 0 && partial_) {
        return protocol("new data frame inside a fragmented message");
    }
    if (h.length > limits_.max_frame)
        return Error{Error::Kind::Capacity,
                     "frame too long: " + std::to_string(h.length) + " > " + std::to_string(limits_.max_frame)};
    return std::nullopt;
}

// Needs the whole payload in the buffer; `read_frames` fills it first. Ping and Close are only
// returned, not answered.
tl::expected<Message, Error> Connection::take_control(const FrameHeader& h) {
    const std::size_t length = static_cast<std::size_t>(h.length);
    std::string payload(buffer_.data() + start_, length);
    start_ += length;
    if (h.masked) apply_mask(payload.data(), payload.size(), h.mask, 0);
    Message m;
    if (h.opcode == 9) {
        m.kind = Message::Kind::Ping;
    } else if (h.opcode == 10) {
        m.kind = Message::Kind::Pong;
    } else if (h.opcode == 8) {
        m.kind = Message::Kind::Close;
        if (payload.size() == 1) return tl::unexpected(protocol("close frame with a one-byte payload"));
        // The code comes first, high byte first: 0x03 0xe8 followed by "bye" gives code 1000 and
        // payload "bye". An empty payload is valid and leaves `code` unset.
        if (payload.size() >= 2) {
            const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                         static_cast<unsigned char>(payload[1]));
            if (!valid_close_code(code)) return tl::unexpected(protocol("invalid close code " + std::to_string(code)));
            m.code = code;
            payload.erase(0, 2);
            if (!valid_utf8(payload)) return tl::unexpected(Error{Error::Kind::Utf8, "close reason is not UTF-8"});
        }
    } else {
        return tl::unexpected(protocol("unknown control opcode " + std::to_string(h.opcode)));
    }
    m.payload = std::move(payload);
    return m;
}

// Returns at the first control frame or finished message. Fragments are gathered in `partial_`,
// which survives a return, so a Ping between two fragments is delivered and the message goes on in
// the next call.
awaitable<tl::expected<std::optional<Message>, Error>> Connection::read_frames(bool& between_frames, bool buffered_only) {
    using Result = tl::expected<std::optional<Message>, Error>;
    while (true) {
        between_frames = true;
        // The header, as much of it as there is.
        std::optional<FrameHeader> header;
        while (true) {
            auto parsed = parse_header(available());
            if (!parsed) co_return tl::unexpected(parsed.error());
            if (*parsed) {
                header = **parsed;
                break;
            }
            if (eof_ || buffered_only) co_return Result(std::nullopt);
            // Asks for just one byte more and parses again, since the header's full size is
            // unknown until its second byte is seen; `fill` takes whatever else is available.
            std::size_t want = end_ - start_ + 1;
            auto filled = co_await fill(want);
            if (!filled) co_return tl::unexpected(filled.error());
            if (end_ - start_ < want) co_return Result(std::nullopt);
        }
        const FrameHeader& h = *header;
        if (auto refused = check_header(h)) co_return tl::unexpected(std::move(*refused));
        const std::size_t length = static_cast<std::size_t>(h.length);
        // Decided before the header is consumed, so a later call finds the frame from its start.
        if (buffered_only && end_ - start_ - h.size < length) co_return Result(std::nullopt);
        // From here the header is gone from the buffer, and a failure leaves the stream in the
        // middle of a frame.
        start_ += h.size;
        between_frames = false;

        if (is_control(h.opcode)) {
            auto filled = co_await fill(length);
            if (!filled) co_return tl::unexpected(filled.error());
            if (end_ - start_ < length) co_return Result(std::nullopt);
            auto control = take_control(h);
            if (!control) co_return tl::unexpected(std::move(control.error()));
            co_return Result(std::move(*control));
        }

        // The first frame fixes the kind; a continuation finds `partial_` set, as `check_header`
        // has refused it otherwise.
        if (!partial_) {
            partial_.emplace();
            partial_->payload = take_spare();
            partial_->kind = h.opcode == 1 ? Message::Kind::Text : Message::Kind::Binary;
        }
        std::string& body = partial_->payload;
        // The limit covers all fragments together and is tested before the body grows.
        if (body.size() + length > limits_.max_message)
            co_return tl::unexpected(Error{Error::Kind::Capacity, "message too long: more than " +
                                                                      std::to_string(limits_.max_message) + " bytes"});
        const std::size_t at = body.size();
        // What is buffered is copied; the rest is read straight into the message, and what
        // follows it in the same read into the buffer (it is empty by then).
        const std::size_t have = std::min(length, end_ - start_);
        body.resize(at + length);
        std::memcpy(body.data() + at, buffer_.data() + start_, have);
        start_ += have;
        std::size_t got = have;
        while (got < length) {
            // The loop runs only if the buffer was used up, so all of it can take the surplus.
            // With 99990 bytes missing and 100500 read, the body gets its 99990 and `end_` becomes
            // 510, the start of the next frame.
            start_ = end_ = 0;
            const std::array<asio::mutable_buffer, 2> parts{asio::buffer(body.data() + at + got, length - got),
                                                             asio::buffer(buffer_)};
            const std::span<const asio::mutable_buffer> space(parts);
            auto [ec, n] = co_await stream_->read_some(space);
            const std::size_t into_body = std::min(n, length - got);
            got += into_body;
            end_ = n - into_body;
            if (ec == asio::error::eof) {
                eof_ = true;
                co_return Result(std::nullopt);
            }
            if (ec) co_return tl::unexpected(Error{Error::Kind::Io, quelm_common::socket::IoError::from_code(ec).text()});
        }
        // Each frame has its own mask, counted from the start of its own payload, hence `at` with
        // offset 0.
        if (h.masked) apply_mask(body.data() + at, length, h.mask, 0);
        if (!h.fin) continue;
        Message m = std::move(*partial_);
        partial_.reset();
        // Checked on the whole message because a fragment may end inside a multi-byte character.
        if (m.kind == Message::Kind::Text && !valid_utf8(m.payload))
            co_return tl::unexpected(Error{Error::Kind::Utf8, "text message is not UTF-8"});
        co_return Result(std::move(m));
    }
}

// Hands out four bytes of the pool at a time and refills the pool whole when fewer than four are
// left.
std::array<std::uint8_t, 4> Connection::next_mask() {
    if (mask_used_ + 4 > mask_pool_.size()) {
        RAND_bytes(mask_pool_.data(), static_cast<int>(mask_pool_.size()));
        mask_used_ = 0;
    }
    std::array<std::uint8_t, 4> mask;
    std::memcpy(mask.data(), mask_pool_.data() + mask_used_, 4);
    mask_used_ += 4;
    return mask;
}

awaitable<tl::expected<void, Error>> Connection::write(Message& message) {
    const std::span<Message> one(&message, 1);
    co_return co_await write(one);
}

// Sends the messages in order, each as a single unfragmented frame. The payloads may be changed: a
// Close gets its code put in front, and a client masks large ones in place. They must stay alive
// until the write completes, then count as used up.
awaitable<tl::expected<void, Error>> Connection::write(std::span<Message> messages) {
    // Payloads up to this size are copied behind their header; larger ones go out from the
    // message itself.
    constexpr std::size_t kCopyUpTo = 2048;
    // A failed write may have sent part of a frame, and anything after it would be read as the
    // rest of that frame.
    if (write_failed_) co_return tl::unexpected(Error{Error::Kind::Io, "an earlier write failed"});

    // Pieces of the output in order: a range of `gathered_` or a payload.
    std::vector<Piece>& pieces = pieces_;
    pieces.clear();
    gathered_.clear();
    auto gather = [&](const char* data, std::size_t size) {
        // Adjacent headers and small payloads share one piece. A server sending 10, 5000 and 20
        // bytes makes three: 16 gathered (2 + 10 + 4), the 5000 from the message, and 22 gathered
        // (2 + 20).
        if (pieces.empty() || pieces.back().data)
            pieces.push_back(Piece{nullptr, gathered_.size(), 0});
        gathered_.append(data, size);
        pieces.back().size += size;
    };
    std::uint64_t total = 0;
    for (Message& message : messages) {
        Opcode opcode = Opcode::Binary;
        switch (message.kind) {
            case Message::Kind::Text: opcode = Opcode::Text; break;
            case Message::Kind::Binary: opcode = Opcode::Binary; break;
            case Message::Kind::Ping: opcode = Opcode::Ping; break;
            case Message::Kind::Pong: opcode = Opcode::Pong; break;
            case Message::Kind::Close:
                opcode = Opcode::Close;
                if (message.code) {
                    // The code goes before the reason; without one the payload is empty.
                    std::string wire;
                    wire.push_back(static_cast<char>(*message.code >> 8));
                    wire.push_back(static_cast<char>(*message.code & 0xff));
                    wire += message.payload;
                    message.payload = std::move(wire);
                } else {
                    message.payload.clear();
                }
                break;
        }
        std::string& payload = message.payload;
        std::array<std::uint8_t, kMaxHeaderSize> head;
        std::optional<std::array<std::uint8_t, 4>> mask;
        if (role_ == Role::Client) mask = next_mask();
        const std::size_t head_size = write_header(head.data(), true, opcode, payload.size(), mask ? &*mask : nullptr);
        gather(reinterpret_cast<const char*>(head.data()), head_size);
        if (payload.size() <= kCopyUpTo) {
            const std::size_t at = gathered_.size();
            gather(payload.data(), payload.size());
            // Masks the copy, found by its offset; the message's own bytes stay as they were.
            if (mask) apply_mask(gathered_.data() + at, payload.size(), *mask, 0);
        } else {
            if (mask) apply_mask(payload.data(), payload.size(), *mask, 0);
            pieces.push_back(Piece{payload.data(), 0, payload.size()});
        }
        total += head_size + payload.size();
    }
    out_.clear();
    // Offsets become pointers only now, because `gathered_` may have moved while it grew.
    for (const Piece& piece : pieces)
        out_.push_back(piece.data ? asio::const_buffer(piece.data, piece.size)
                                  : asio::const_buffer(gathered_.data() + piece.offset, piece.size));
    const std::span<const asio::const_buffer> buffers(out_);
    auto ec = co_await stream_->write(buffers);
    write_failed_ = static_cast<bool>(ec);
    if (ec) co_return tl::unexpected(Error{Error::Kind::Io, quelm_common::socket::IoError::from_code(ec).text()});
    // Counts headers and payloads, and only for writes that succeeded as a whole.
    bytes_written_ += total;
    co_return tl::expected<void, Error>{};
}

}  // namespace quelm_server::websocket
