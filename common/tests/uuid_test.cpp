#include "quelm/common/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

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

// Every bit outside the version and variant takes both values, on every thread: a stuck
// or repeated stream shows here.
TEST(UuidRandom, EveryRandomBitVariesOnEachThread) {
    auto check = [] {
        Uuid::Bytes ones{}, zeros{};
        std::unordered_set<Uuid> seen;
        for (int i = 0; i < 2000; ++i) {
            const Uuid id = Uuid::new_v4();
            for (size_t b = 0; b < ones.size(); ++b) {
                ones[b] |= id.bytes()[b];
                zeros[b] |= static_cast<uint8_t>(~id.bytes()[b]);
            }
            seen.insert(id);
        }
        EXPECT_EQ(seen.size(), 2000u);
        for (size_t b = 0; b < ones.size(); ++b) {
            const uint8_t fixed = b == 6 ? 0xF0 : b == 8 ? 0xC0 : 0x00;
            EXPECT_EQ(ones[b] | fixed, 0xFF) << "byte " << b;
            EXPECT_EQ(zeros[b] | fixed, 0xFF) << "byte " << b;
        }
        std::vector<Uuid> out;
        for (int i = 0; i < 200; ++i) out.push_back(Uuid::new_v4());
        return out;
    };
    std::vector<Uuid> a, b;
    std::thread ta([&] { a = check(); });
    std::thread tb([&] { b = check(); });
    ta.join();
    tb.join();
    std::unordered_set<Uuid> all(a.begin(), a.end());
    for (const Uuid& id : b) EXPECT_TRUE(all.insert(id).second) << "two threads gave " << id.to_string();
}

// A forked child must not repeat what its parent hands out next.
TEST(UuidRandom, ForkedChildDrawsItsOwnIdentifiers) {
    (void)Uuid::new_v4();  // the parent's generator holds state the child inherits
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Uuid::Bytes ids[4];
        for (auto& id : ids) id = Uuid::new_v4().bytes();
        const bool sent = write(fds[1], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    Uuid::Bytes theirs[4];
    size_t got = 0;
    while (got < sizeof theirs) {
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(theirs) + got, sizeof theirs - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, sizeof theirs);
    std::unordered_set<Uuid> mine;
    for (int i = 0; i < 4; ++i) mine.insert(Uuid::new_v4());
    for (const auto& id : theirs) EXPECT_FALSE(mine.count(Uuid(id))) << Uuid(id).to_string();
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
