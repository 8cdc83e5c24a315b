#include "quelm/common/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

using quelm_common::uuid::parse;
using quelm_common::uuid::Uuid;

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidText, EveryAcceptedFormReadsAsTheSameIdentifier) {
    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const char* text : forms) {
        auto id = parse(text);
        ASSERT_TRUE(id) << text << ": " << id.error().message;
        EXPECT_EQ(id->to_string(), kCanonical) << text;
    }
}

struct BadForm {
    const char* text;
    const char* message;
};

TEST(UuidText, OtherTextsAreRefusedWithAReason) {
    const BadForm cases[] = {
        {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
        {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected 32, 36, 38 or 45 characters, found 33"},
        {"g7e5504410b1426f9247bb680e5fe0c8", "invalid character: expected [0-9a-fA-F], found `g` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cz", "invalid character: expected [0-9a-fA-F-], found `z` at 36"},
        {"67e55044_10b1-426f-9247-bb680e5fe0c8", "invalid character: expected [0-9a-fA-F-], found `_` at 9"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
        {"67e55044-10b1-426f-9247bb-680e5fe0c8", "invalid group length in group 4: expected 4, found 6"},
        {"67e55044-10b1426f-9247-bb680e5fe0c8-", "invalid group length in group 2: expected 4, found 8"},
        {"67e5504410b1426f9247bb680e5fe0c8----", "invalid group length in group 1: expected 8, found 32"},
        {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid character: expected `{`, found `(` at 1"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8]", "invalid character: expected `}`, found `]` at 38"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid length: expected 32, 36, 38 or 45 characters, found 34"},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid length: expected 36 characters after `urn:uuid:`, found 32"},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid length: expected 32, 36, 38 or 45 characters, found 45"},
        {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", "invalid character: expected [0-9a-fA-F-], found `\xc3\xa9` at 35"},
    };
    for (const auto& c : cases) {
        auto id = parse(c.text);
        ASSERT_FALSE(id) << c.text << " read as " << id->to_string();
        EXPECT_EQ(id.error().message, c.message) << c.text;
    }
}

TEST(UuidRandom, VersionFourIdentifiersAreDistinctAndWellFormed) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = Uuid::new_v4();
        EXPECT_EQ(id.version(), 4u);
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
        const std::string text = id.to_string();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
        EXPECT_EQ(*parse(text), id);
        EXPECT_TRUE(seen.insert(id).second) << text;
    }
}

TEST(UuidValue, OrdersByBytesAndDefaultsToNil) {
    const Uuid nil;
    EXPECT_TRUE(nil.is_nil());
    EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
    const Uuid a = *parse("00000000-0000-0000-0000-0000000000ff");
    const Uuid b = *parse("00000000-0000-0000-0000-000000000100");
    EXPECT_LT(nil, a);
    EXPECT_LT(a, b);
    EXPECT_NE(std::hash<Uuid>{}(a), std::hash<Uuid>{}(b));
}

}  // namespace
