// The identity-service settings read straight from a configuration tree, as a program that
// links only this library and the common one reads them.
#include "quelm/keystone/config_read.hpp"

#include <gtest/gtest.h>

#include "quelm/common/config/tree_source.hpp"

namespace keystone_middleware::config {
namespace {

using quelm_common::config::ConfigSource;
using quelm_common::config::Table;
using quelm_common::config::Value;
using quelm_common::secret::SecretString;

// Checks that typed settings can be read out of a configuration tree built in memory. `table`
// nests the values, `read` runs the serde reader over them and gives back either the filled record
// or the source's error text, and the test compares both outcomes with exact expectations.
Value table(std::vector<std::pair<std::string, Value>> members) {
    Table t;
    for (auto& [key, value] : members) t.set(key, std::move(value));
    return Value::table(std::move(t));
}

template <class T>
tl::expected<T, std::string> read(const Value& tree) {
    ConfigSource src(tree);
    // T must be default-constructible. A record left half filled by a failed read is dropped here,
    // and the caller gets just the text kept by the same source the reader ran on.
    T out;
    if (!quelm_common::serde::read_value(src, out)) return tl::unexpected(src.error_text());
    return out;
}

TEST(SettingsReaders, KeystoneAndCacheFromATree) {
    const auto origin = std::make_shared<const std::string>("cfg.toml");
    // The password is the integer 42 on purpose: the reader has to turn it into the secret text
    // "42". The keys "password" and "name" pick the alternatives expected below.
    const Value keystone = table({
        {"auth_url", Value::string("https://keystone.example/v3")},
        {"auth", table({{"password", table({{"id", Value::string("u1")}, {"password", Value::integer(42)}})}})},
        {"scope", table({{"domain", table({{"name", Value::string("Default")}})}})},
    });
    auto read_keystone = read<auth::KeystoneConfig>(keystone);
    ASSERT_TRUE(read_keystone) << read_keystone.error();
    EXPECT_EQ(*read_keystone,
              (auth::KeystoneConfig{"https://keystone.example/v3",
                                    auth::AuthType{api::models::V3PasswordAuth{api::models::User{api::models::User::Id{"u1"}},
                                                                               SecretString("42")}},
                                    api::models::Scope{api::models::Scope::Domain{
                                        api::models::Domain{api::models::Domain::Name{"Default"}}}}}));

    struct Row {
        const char* name;
        Value tree;
        std::string error;  // empty: reads as CacheConfig{300, 0, 7}
    };
    // In the first row "0" becomes 0, 7.2 loses its fraction and becomes 7, and 300 stands for the
    // duration the tree leaves out. Both refused values carry the same origin, yet the type error
    // alone ends with the file name.
    const std::vector<Row> rows = {
        {"texts converted", table({{"refresh_advance_secs", Value::string("0")}, {"capacity", Value::floating(7.2)}}), ""},
        {"zero from a file", table({{"capacity", Value::integer(0, origin)}}),
         "invalid value: integer `0`, expected a nonzero usize for key `capacity`"},
        {"not a number", table({{"duration_secs", Value::string("soon", origin)}}),
         "invalid type: string \"soon\", expected an unsigned 64 bit or less integer for key `duration_secs` in cfg.toml"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto cache = read<CacheConfig>(row.tree);
        if (row.error.empty()) {
            ASSERT_TRUE(cache) << cache.error();
            EXPECT_EQ(*cache, (CacheConfig{300, 0, 7}));
        } else {
            ASSERT_FALSE(cache);
            EXPECT_EQ(cache.error(), row.error);
        }
    }
}

}  // namespace
}  // namespace keystone_middleware::config
