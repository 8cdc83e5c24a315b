/*
 * Holds SecretString to its promises: it cannot be printed or formatted, keeps its text through
 * copies and moves, compares whole texts, and wipes the string it was built from. The first
 * promise is checked at compile time, the others by tests that read the text through expose() or
 * equals().
 */
#include "quelm/common/secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace {

using quelm_common::secret::SecretString;

// False unless the specialization below applies, which it does just when `ostream << const T&`
// compiles.
template <typename T, typename = void>
struct Streamable : std::false_type {};
template <typename T>
struct Streamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};

static_assert(!Streamable<SecretString>::value, "a secret must not be printable");
static_assert(!fmt::is_formattable<SecretString>::value, "a secret must not be formattable");

TEST(SecretString, KeepsItsTextThroughCopiesMovesAndReassignment) {
    SecretString a("hunter2");
    SecretString copy = a;
    EXPECT_EQ(copy.expose(), "hunter2");
    SecretString moved = std::move(copy);
    EXPECT_EQ(moved.expose(), "hunter2");
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is empty
    moved = SecretString("other");
    EXPECT_EQ(moved.expose(), "other");
    moved = a;
    EXPECT_EQ(moved.expose(), "hunter2");
    EXPECT_TRUE(a == moved);
    EXPECT_TRUE(SecretString() == SecretString(""));
}

TEST(SecretString, ComparesWholeTexts) {
    const SecretString key("abcdef");
    EXPECT_TRUE(key.equals("abcdef"));
    EXPECT_FALSE(key.equals("abcdeg"));
    EXPECT_FALSE(key.equals("abcde"));
    EXPECT_FALSE(key.equals("abcdefg"));
    EXPECT_FALSE(key.equals(""));
    // Embedded NUL bytes are part of the text.
    const SecretString with_nul(std::string_view("a\0b", 3));
    EXPECT_TRUE(with_nul.equals(std::string_view("a\0b", 3)));
    EXPECT_FALSE(with_nul.equals(std::string_view("a\0c", 3)));
}

TEST(SecretString, TakingAStringWipesItsBuffer) {
    // The short text normally sits inside the string object and the long one on the heap, so both
    // kinds of buffer are covered.
    for (const std::string& text : {std::string("short"), std::string(100, 'k')}) {
        std::string source = text;
        const char* buffer = source.data();
        const size_t capacity = source.capacity();
        const SecretString secret(std::move(source));
        EXPECT_EQ(secret.expose(), text);
        // The string object still owns its buffer; nothing of the secret is left in it.
        ASSERT_EQ(source.data(), buffer);
        EXPECT_TRUE(source.empty());
        // Runs to the capacity and not to the size, which is already 0 here and would check
        // nothing.
        for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;
    }
}

}  // namespace
