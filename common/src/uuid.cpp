/*
 * Makes, prints, reads and hashes UUIDs. Random identifiers start in a generator kept per thread,
 * which stretches one system-drawn key into a long stream, and the version and variant bits are
 * then set over sixteen of its bytes. Reading goes the other way: the text's prefix or length
 * picks a form, and one shared digit reader checks the characters before it builds the bytes.
 * Malformed text comes back as an error value, while a missing random source aborts the process.
 * The only state shared between threads is a fork counter, which tells a generator that its key
 * may also exist in another process.
 */
#include "quelm/common/uuid.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quelm_common::uuid {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr size_t kGroupLengths[] = {8, 4, 4, 4, 12};

// Returns 0 to 15, or -1 for anything else. The digit reader relies on the -1 to reject bad
// characters before it shifts any value into a byte.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

tl::unexpected<ParseError> fail(std::string message) { return tl::unexpected(ParseError{std::move(message)}); }

// "invalid character" naming the whole UTF-8 sequence at `pos` and its 1-based position.
tl::unexpected<ParseError> bad_character(std::string_view text, size_t pos, std::string_view expected) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80. For "é"
    // (C3 A9) both bytes go into the message instead of half a character.
    size_t end = pos + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return fail("invalid character: expected " + std::string(expected) + ", found `" +
                std::string(text.substr(pos, end - pos)) + "` at " + std::to_string(pos + 1));
}

// Reads 32 hexadecimal digits, skipping hyphens when `grouped`; `offset` is the
// position of `digits` in the caller's text, for messages.
tl::expected<Uuid, ParseError> read_digits(std::string_view text, size_t offset, size_t length, bool grouped) {
    const std::string_view digits = text.substr(offset, length);
    // Characters are checked before group lengths, so a stray letter is reported as such even when
    // the hyphens are misplaced too.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (hex_value(digits[i]) < 0 && !(grouped && digits[i] == '-')) {
            return bad_character(text, offset + i, grouped ? "[0-9a-fA-F-]" : "[0-9a-fA-F]");
        }
    }
    if (grouped) {
        size_t group = 0;
        size_t start = 0;
        for (size_t i = 0; i <= digits.size(); ++i) {
            // The end of the text closes the last group just as a hyphen would, which is why the
            // loop runs one step past the last character.
            if (i < digits.size() && digits[i] != '-') continue;
            if (group < 5 && i - start != kGroupLengths[group]) {
                return fail("invalid group length in group " + std::to_string(group + 1) + ": expected " +
                            std::to_string(kGroupLengths[group]) + ", found " + std::to_string(i - start));
            }
            ++group;
            start = i + 1;
        }
        if (group != 5) return fail("invalid group count: expected 5, found " + std::to_string(group));
    }
    // The checks above must come first: they leave exactly 32 digits, which keeps n / 2 within the
    // 16 bytes. Two digits share a byte, the first moving up when the second arrives: "4f" gives
    // 0x04, then 0x4F.
    Uuid::Bytes bytes{};
    size_t n = 0;
    for (char c : digits) {
        if (c == '-') continue;
        bytes[n / 2] = static_cast<uint8_t>(bytes[n / 2] << 4 | hex_value(c));
        ++n;
    }
    return Uuid(bytes);
}

[[noreturn]] void no_random_source() {
    // Without a source of randomness no identifier can be trusted to be unique.
    std::fputs("fatal: no random source for UUID generation\n", stderr);
    std::abort();
}

// `size` bytes from the operating system's CSPRNG (OpenSSL's when the system call fails).
void os_random(uint8_t* out, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        // The call may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from what is already filled and retries on EINTR.
        const ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (errno != EINTR) {
            break;
        }
    }
    // The fallback rewrites the whole buffer, including any part the system call had filled.
    if (filled < size && RAND_bytes(out, static_cast<int>(size)) != 1) no_random_source();
}

// Bumped in the child of every fork, so that no generator state is ever used by two processes.
std::atomic<unsigned> fork_generation{0};

// Runs in the child inside fork, so it does no more than bump an atomic. The generator compares
// the count on its next use.
void note_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The calling thread's generator: a ChaCha20 key stream under a key drawn from the operating
// system. Every refill takes the key for the next one from the start of the stream and wipes
// each handed-out byte, so a later state reveals nothing given out before; a fresh key comes
// from the system after a fork and every kReseedBytes. One system call per kReseedBytes
// instead of one per identifier.
class ThreadGenerator {
public:
    ThreadGenerator() {
        // A function-local static is initialised once per process, so later threads do not
        // register the handler again.
        static const int registered = pthread_atfork(nullptr, nullptr, &note_fork);
        (void)registered;
        ctx_ = EVP_CIPHER_CTX_new();
        if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_chacha20(), nullptr, nullptr, nullptr) != 1) no_random_source();
    }
    ~ThreadGenerator() {
        OPENSSL_cleanse(stream_.data(), stream_.size());
        OPENSSL_cleanse(key_.data(), key_.size());
        EVP_CIPHER_CTX_free(ctx_);
    }
    ThreadGenerator(const ThreadGenerator&) = delete;
    ThreadGenerator& operator=(const ThreadGenerator&) = delete;

    void fill(uint8_t* out, size_t size) {
        // A forked child inherits a copy of the key and the unused stream. The changed count makes
        // it drop both before handing out a byte, or parent and child would produce the same
        // identifiers.
        const unsigned generation = fork_generation.load(std::memory_order_relaxed);
        if (!seeded_ || generation != generation_ || since_seed_ >= kReseedBytes) {
            os_random(key_.data(), key_.size());
            seeded_ = true;
            generation_ = generation;
            since_seed_ = 0;
            // Marks the buffer as used up, so the loop below must refill under the new key. The
            // first call depends on this as well, since next_ starts at 0 over a stream of zeros.
            next_ = stream_.size();
        }
        while (size > 0) {
            if (next_ == stream_.size()) refill();
            const size_t n = std::min(size, stream_.size() - next_);
            std::memcpy(out, stream_.data() + next_, n);
            std::memset(stream_.data() + next_, 0, n);
            next_ += n;
            out += n;
            size -= n;
        }
    }

private:
    static constexpr size_t kBlock = 512;
    // Counted in generated blocks, not in bytes handed out: 2^20 / 512 is 2048 refills. With
    // 16-byte requests, 30 fit in a block's 480 usable bytes, and a key from the system serves
    // 2047 * 30 + 1 = 61411 of them, because the next call finds the limit reached and discards
    // the rest.
    static constexpr size_t kReseedBytes = size_t{1} << 20;

    void refill() {
        static constexpr std::array<uint8_t, kBlock> kZeros{};
        static constexpr std::array<uint8_t, 16> kCounterAndNonce{};
        std::array<uint8_t, kBlock> block;
        int written = 0;
        // The null cipher keeps the one chosen in the constructor and changes only key and
        // counter. Starting from the same counter and nonce each time is sound only because a key
        // encrypts a single block before it is replaced. Encrypting zeros yields the bare key
        // stream.
        if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key_.data(), kCounterAndNonce.data()) != 1 ||
            EVP_EncryptUpdate(ctx_, block.data(), &written, kZeros.data(), static_cast<int>(kZeros.size())) != 1 ||
            written != static_cast<int>(block.size()))
            no_random_source();
        std::memcpy(key_.data(), block.data(), key_.size());
        std::memcpy(stream_.data(), block.data() + key_.size(), stream_.size());
        OPENSSL_cleanse(block.data(), block.size());
        next_ = 0;
        since_seed_ += kBlock;
    }

    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, kBlock - 32> stream_{};
    size_t next_ = 0;
    size_t since_seed_ = 0;
    unsigned generation_ = 0;
    bool seeded_ = false;
};

ThreadGenerator& thread_generator() {
    // One instance per thread means filling needs no lock, and the destructor wipes key and stream
    // when the thread exits.
    thread_local ThreadGenerator generator;
    return generator;
}

}  // namespace

Uuid Uuid::new_v4() {
    Bytes bytes{};
    thread_generator().fill(bytes.data(), bytes.size());
    // The high half of byte 6 becomes version 4 and the top two bits of byte 8 become 10, leaving
    // 122 random bits. A byte of 0xFF turns into 0x4F in the first place and 0xBF in the second.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        // A hyphen goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping and 32 +
        // 4 = 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes_[i] >> 4];
        out += kHex[bytes_[i] & 0x0F];
    }
    return out;
}

tl::expected<Uuid, ParseError> parse(std::string_view text) {
    // The prefix is matched in lower case only and is tested before the length, so text that
    // carries it is never tried as another form.
    if (text.starts_with(kUrnPrefix)) {
        if (text.size() != kUrnPrefix.size() + 36) {
            return fail("invalid length: expected 36 characters after `urn:uuid:`, found " +
                        std::to_string(text.size() - kUrnPrefix.size()));
        }
        return read_digits(text, kUrnPrefix.size(), 36, true);
    }
    switch (text.size()) {
        case 32: return read_digits(text, 0, 32, false);
        case 36: return read_digits(text, 0, 36, true);
        case 38:
            if (text.front() != '{') return bad_character(text, 0, "`{`");
            if (text.back() != '}') return bad_character(text, 37, "`}`");
            // Offset 1 skips the brace, yet positions in messages still count from the start of
            // the caller's text: a bad first digit is reported at 2.
            return read_digits(text, 1, 36, true);
        default:
            return fail("invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(text.size()));
    }
}

}  // namespace quelm_common::uuid

size_t std::hash<quelm_common::uuid::Uuid>::operator()(const quelm_common::uuid::Uuid& id) const noexcept {
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, id.bytes().data(), 8);
    std::memcpy(&low, id.bytes().data() + 8, 8);
    // Multiplying by an odd constant maps distinct low halves to distinct values, so two
    // identifiers with the same high half still differ before the final hash. The halves are read
    // in the machine's byte order, so the result should not be stored or sent elsewhere.
    return std::hash<uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull));
}
