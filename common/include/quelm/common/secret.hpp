// A holder for secret text (passwords, keys, tokens).
//
// The bytes live in one heap buffer that is overwritten with zeros (OPENSSL_cleanse)
// when the holder is released or given another value, so moves never leave a copy
// behind. The holder cannot be printed: there is no stream operator and no fmt
// formatter; code that needs the text asks for it with expose(). Comparison takes the
// same time for every pair of texts of equal length.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace quelm_common::secret {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text);
    explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}
    // Takes the text over and wipes the given string's buffer.
    explicit SecretString(std::string&& text);
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    // The secret text; valid until the holder changes or is released.
    std::string_view expose() const { return {data_.get(), size_}; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Constant-time for equal lengths; only the length can be learnt from the timing.
    bool equals(std::string_view other) const;
    friend bool operator==(const SecretString& a, const SecretString& b) { return a.equals(b.expose()); }

    friend std::ostream& operator<<(std::ostream&, const SecretString&) = delete;

private:
    void wipe() noexcept;

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
};

}  // namespace quelm_common::secret
