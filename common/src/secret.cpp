/*
 * Holds a secret in a heap buffer of its own and overwrites the bytes before that buffer is freed.
 * Copies, moves and destruction keep to one rule: data_ is null exactly when size_ is 0.
 */
#include "quelm/common/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace quelm_common::secret {

SecretString::SecretString(std::string_view text) : size_(text.size()) {
    if (size_ == 0) return;
    data_ = std::make_unique<char[]>(size_);
    std::memcpy(data_.get(), text.data(), size_);
}

SecretString::SecretString(std::string&& text) : SecretString(std::string_view(text)) {
    // Wipe the whole buffer, short-string storage included, before handing it back.
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

SecretString::SecretString(const SecretString& other) : SecretString(other.expose()) {}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) *this = SecretString(other);
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        // Cleanse the old bytes first, since assigning to data_ would free them unwiped.
        wipe();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept {
    if (data_) OPENSSL_cleanse(data_.get(), size_);
    data_.reset();
    size_ = 0;
}

// Lengths must match first because CRYPTO_memcmp reads size_ bytes from both sides; it then takes
// the same time wherever they differ.
bool SecretString::equals(std::string_view other) const {
    if (other.size() != size_) return false;
    return size_ == 0 || CRYPTO_memcmp(data_.get(), other.data(), size_) == 0;
}

}  // namespace quelm_common::secret
