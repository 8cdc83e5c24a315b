// Response bodies kept elsewhere: what keeps them alive and that copies share the bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "quelm/server/message.hpp"

namespace quelm_server {
namespace {

TEST(ResponseBody, SharedTextLivesAsLongAsABodyUsesItAndIsNeverCopied) {
    auto text = std::make_shared<const std::string>(std::string(100, 'd'));
    const std::weak_ptr<const std::string> watch = text;
    const char* bytes = text->data();

    Response a = Response::json(200, Body::shared(std::move(text)));
    Response b = a;  // a second answer from the same document
    EXPECT_EQ(a.body.data(), bytes);
    EXPECT_EQ(b.body.data(), bytes);
    EXPECT_EQ(b.body, std::string(100, 'd'));

    a = Response::empty(204);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(b.body.size(), 100u);
    b = Response::empty(204);
    EXPECT_TRUE(watch.expired());
}

TEST(ResponseBody, BorrowedAndOwnedBytes) {
    static constexpr std::string_view kEmbedded = "embedded file";
    Body borrowed = Body::borrowed(kEmbedded);
    Body copy = borrowed;
    EXPECT_EQ(copy.data(), kEmbedded.data());

    Body owned = std::string(40, 'o');  // longer than any in-place string
    Body moved = std::move(owned);
    EXPECT_EQ(moved, std::string(40, 'o'));
    Body copied = moved;
    EXPECT_NE(copied.data(), moved.data());
    EXPECT_EQ(copied, moved);
}

}  // namespace
}  // namespace quelm_server
