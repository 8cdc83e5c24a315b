// Reading configuration text of every format into AppConfig: each row is one file and the
// exact record or the exact error it gives.
#include <gtest/gtest.h>

#include <chrono>

#include <functional>
#include <string>
#include <variant>

#include "config/loader.hpp"

namespace {

using namespace quelm_controller::config;
namespace models = keystone_middleware::api::models;
using keystone_middleware::config::CacheConfig;
using keystone_middleware::config::Duration;
using keystone_middleware::config::auth::AuthType;
using keystone_middleware::config::auth::KeystoneConfig;
using quelm_common::secret::SecretString;

using Edit = std::function<void(AppConfig&)>;

// One table line. The type held by `expected` decides the check: a string literal can only become
// the std::string alternative, since std::function refuses a non-callable, and a lambda can only
// become the Edit. A row therefore needs no separate flag for success or failure. `name` is used
// for the trace of a failing assertion and has no effect on the result.
struct Row {
    const char* name;
    FileFormat format;
    std::string text;
    std::variant<Edit, std::string> expected;  // changes to the defaults, or the error text
};

// Gives the source name handed to the loader. Some errors end in it, such as " in cfg.toml", and
// others do not, so the expected texts in the tables depend on these exact names. The switch has
// no default, which lets a compiler that checks enum switches point out a format added without a
// name; the return after it covers a value outside the enum.
const char* origin_for(FileFormat f) {
    switch (f) {
        case FileFormat::Toml: return "cfg.toml";
        case FileFormat::Json: return "cfg.json";
        case FileFormat::Yaml: return "cfg.yaml";
        case FileFormat::Ini: return "cfg.ini";
        case FileFormat::Json5: return "cfg.json5";
    }
    return "";
}

// Loads each row and compares either the error text or the whole record. A failed ASSERT returns
// from this function alone and skips the remaining rows of the table, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to end their test as well.
void check_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto loaded = load_config_text(row.text, row.format, origin_for(row.format));
        if (const auto* error = std::get_if<std::string>(&row.expected)) {
            ASSERT_FALSE(loaded.has_value());
            // The text is compared in full, so the order of names in a list, the quoting, the key
            // path and the presence or absence of the file name are all part of what a row pins
            // down.
            EXPECT_EQ(loaded.error(), *error);
        } else {
            // The streamed error is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a config.
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            // The expected record starts from the defaults and the row's edit changes a few
            // members. Comparing whole records also catches a value that landed in the wrong
            // member, because that member would then differ from its default.
            AppConfig expected;
            std::get<Edit>(row.expected)(expected);
            EXPECT_TRUE(*loaded == expected);
        }
    }
}

// The edit for rows whose text must leave the record exactly as default construction makes it.
const Edit kDefaults = [](AppConfig&) {};

// The root members in the order the unknown-field error lists them. A new root member must be put
// here at the position the loader gives it, or the row for an unknown root member fails.
const std::string kRootNames =
    "`listener`, `database`, `nodes`, `reconnect_interval_secs`, `health_check_interval_secs`, "
    "`durable_tasks`, `auth`, `notification`, `tls`, `vnc_proxy`";

// The defaults are first spelled out as literal values. check_rows cannot notice a changed
// default, since its expected record is built from the same defaults and would change along with
// the loaded one. The rows after that show that files without content give this same record.
TEST(ConfigRead, DefaultsOfEmptyFiles) {
    AppConfig d;
    EXPECT_TRUE(std::holds_alternative<SystemdListener>(d.listener));
    EXPECT_EQ(d.database.url, "sqlite::memory:?cache=shared");
    EXPECT_EQ(d.database.max_connections, 1u);
    EXPECT_EQ(d.database.min_connections, 1u);
    EXPECT_EQ(d.database.connect_timeout_secs, 30u);
    EXPECT_EQ(d.database.acquire_timeout_secs, 30u);
    EXPECT_EQ(d.database.idle_timeout_secs, 600u);
    EXPECT_EQ(d.database.max_lifetime_secs, 3600u);
    EXPECT_EQ(d.database.request_timeout_secs, 10u);
    EXPECT_FALSE(d.nodes.has_value());
    EXPECT_EQ(d.reconnect_interval_secs, 30u);
    EXPECT_EQ(d.health_check_interval_secs, 10u);
    EXPECT_EQ(d.durable_tasks.delegated_task_check_interval_secs, 30u);
    EXPECT_FALSE(d.notification.has_value());
    EXPECT_EQ(d.tls, TlsConfig{});
    EXPECT_EQ(d.vnc_proxy.token_ttl_secs, 300u);
    EXPECT_FALSE(d.auth.keystone.has_value());
    // The positions are duration_secs, refresh_advance_secs and capacity. The cache is present by
    // default; a file has to set it to null to remove it.
    EXPECT_EQ(d.auth.cache, (CacheConfig{300, 2, 1024}));
    EXPECT_EQ(d.auth.connection.timeout_secs, (Duration{30, 0}));
    EXPECT_FALSE(d.auth.connection.cacert.has_value());
    EXPECT_TRUE(d.auth.connection.verify);
    EXPECT_TRUE(d.auth.connection.require_https);

    // Blank JSON text counts as an empty configuration here, as do files that hold nothing but a
    // comment. A section header without members changes nothing for the four sections listed;
    // `[database]` is not among them because that section demands a url once it is present.
    ASSERT_NO_FATAL_FAILURE(check_rows({
        {"empty toml", FileFormat::Toml, "", kDefaults},
        {"empty yaml", FileFormat::Yaml, "", kDefaults},
        {"empty json", FileFormat::Json, " \n", kDefaults},
        {"empty json5", FileFormat::Json5, "// nothing\n", kDefaults},
        {"empty ini", FileFormat::Ini, "; nothing\n", kDefaults},
        {"empty sections", FileFormat::Toml, "[durable_tasks]\n[vnc_proxy]\n[auth]\n[tls]\n", kDefaults},
    }));
}

// Integers at the root are read leniently: text with an optional plus sign, words, booleans and
// floats all convert. A half is rounded up, so 2.5 gives 3 and not the 2 that rounding to even
// would give. Text with an inner space, a negative float or a table is refused. The last rows
// cover roots that are not a map and a YAML stream with more than one document.
TEST(ConfigRead, RootAndScalarConversions) {
    ASSERT_NO_FATAL_FAILURE(check_rows({
        {"unknown root member", FileFormat::Toml, "foo = 1\n", "unknown field `foo`, expected one of " + kRootNames},
        {"number as text", FileFormat::Toml, "reconnect_interval_secs = \"45\"\n",
         [](AppConfig& c) { c.reconnect_interval_secs = 45; }},
        {"plus sign", FileFormat::Toml, "reconnect_interval_secs = \"+7\"\n",
         [](AppConfig& c) { c.reconnect_interval_secs = 7; }},
        {"word as number", FileFormat::Toml, "reconnect_interval_secs = \"YES\"\nhealth_check_interval_secs = \"off\"\n",
         [](AppConfig& c) {
             // Words convert without regard to case: "YES" counts as 1 and "off" as 0, even though
             // both members are intervals.
             c.reconnect_interval_secs = 1;
             c.health_check_interval_secs = 0;
         }},
        {"boolean as number", FileFormat::Toml, "reconnect_interval_secs = true\n",
         [](AppConfig& c) { c.reconnect_interval_secs = 1; }},
        {"float rounded", FileFormat::Toml, "health_check_interval_secs = 2.5\n",
         [](AppConfig& c) { c.health_check_interval_secs = 3; }},
        {"text that is no number", FileFormat::Toml, "reconnect_interval_secs = \"4 5\"\n",
         "invalid type: string \"4 5\", expected an unsigned 64 bit or less integer for key "
         "`reconnect_interval_secs` in cfg.toml"},
        {"negative float", FileFormat::Toml, "reconnect_interval_secs = -2.0\n",
         "invalid type: floating point `-2`, expected an unsigned 64 bit or less integer for key "
         "`reconnect_interval_secs` in cfg.toml"},
        {"table for a number", FileFormat::Yaml, "reconnect_interval_secs: {a: 1}\n",
         "invalid type: map, expected an unsigned 64 bit or less integer for key `reconnect_interval_secs` in cfg.yaml"},
        {"root as array", FileFormat::Json, "[1]", "invalid type: sequence, expected a map in cfg.json"},
        {"yaml scalar root", FileFormat::Yaml, "hello\n", "invalid type: string \"hello\", expected a map in cfg.yaml"},
        {"two yaml documents", FileFormat::Yaml, "a: 1\n---\nb: 2\n", "Got 2 YAML documents, expected 1 in cfg.yaml"},
    }));
}

// Once a database section exists its url is required, while the other members fall back to their
// defaults. Null is not the same as leaving the section out: it is refused as a wrong type. The
// url is stored in its serialised form, which is why an upper-case scheme comes back in lower
// case, and a password inside a rejected url is replaced by *** in the error.
TEST(ConfigRead, Database) {
    // The names follow the member order of DatabaseConfig, which is also the order of values in
    // the array form and in the brace initialiser of the "all members" row. There 2.6 for
    // idle_timeout_secs is rounded to 3 and the text "2" becomes the number 2.
    const std::string names =
        "one of `url`, `max_connections`, `min_connections`, `connect_timeout_secs`, `acquire_timeout_secs`, "
        "`idle_timeout_secs`, `max_lifetime_secs`, `request_timeout_secs`";
    // The connection counts are 32 bits wide and the timeouts 64. 4294967296 is 2 to the power of
    // 32, one more than max_connections can hold, so it is refused instead of wrapping to 0.
    ASSERT_NO_FATAL_FAILURE(check_rows({
        {"url only", FileFormat::Toml, "[database]\nurl = \"postgres://quelm@db.example/quelm\"\n",
         [](AppConfig& c) { c.database.url = "postgres://quelm@db.example/quelm"; }},
        {"all members", FileFormat::Json,
         R"({"database": {"url": "sqlite://q.db", "max_connections": 8, "min_connections": "2",
             "connect_timeout_secs": 5, "acquire_timeout_secs": 6, "idle_timeout_secs": 2.6, "max_lifetime_secs": 9,
             "request_timeout_secs": 4}})",
         [](AppConfig& c) { c.database = DatabaseConfig{"sqlite://q.db", 8, 2, 5, 6, 3, 9, 4}; }},
        {"array form", FileFormat::Toml, "database = [\"sqlite://q.db\", 3]\n",
         [](AppConfig& c) {
             // Array values are assigned by position: the first is the url, the second
             // max_connections. The six positions left out keep their defaults, but an array
             // without even the url is refused with length 0.
             c.database.url = "sqlite://q.db";
             c.database.max_connections = 3;
         }},
        {"empty array form", FileFormat::Toml, "database = []\n",
         "invalid length 0, expected struct DatabaseConfig with 8 elements for key `database`"},
        {"no url", FileFormat::Toml, "[database]\nmax_connections = 4\n", "missing field `url` for key `database`"},
        {"database as number", FileFormat::Json, R"({"database": 5})",
         "invalid type: integer `5`, expected struct DatabaseConfig for key `database`"},
        {"database as null", FileFormat::Json, R"({"database": null})",
         "invalid type: unit value, expected struct DatabaseConfig for key `database`"},
        {"u32 overflow", FileFormat::Toml, "[database]\nurl = \"sqlite::memory:\"\nmax_connections = 4294967296\n",
         "invalid type: 64-bit unsigned integer `4294967296`, expected an unsigned 32 bit integer for key "
         "`database.max_connections`"},
        {"negative", FileFormat::Toml, "[database]\nurl = \"sqlite::memory:\"\nidle_timeout_secs = -1\n",
         "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key "
         "`database.idle_timeout_secs` in cfg.toml"},
        {"unknown member", FileFormat::Toml, "[database]\nurl = \"sqlite::memory:\"\npool = 3\n",
         "unknown field `pool`, expected " + names + " for key `database`"},
        {"url without scheme", FileFormat::Toml, "[database]\nurl = \"db/quelm\"\n",
         "relative URL without a base: db/quelm for key `database.url`"},
        {"password masked in the error", FileFormat::Toml, "[database]\nurl = \"//quelm:s3cret@db/quelm\"\n",
         "relative URL without a base: //quelm:***@db/quelm for key `database.url`"},
        {"url serialised", FileFormat::Toml, "[database]\nurl = \"POSTGRES://quelm@db.example/quelm\"\n",
         [](AppConfig& c) { c.database.url = "postgres://quelm@db.example/quelm"; }},
    }));
}

// The `type` member selects the listener, and the members beside it are read strictly, unlike the
// root numbers: a port given as "5124" or 80.0 and an address given as 1 are all refused. INI
// yields texts, so the same port that works in TOML fails there.
TEST(ConfigRead, Listener) {
    ASSERT_NO_FATAL_FAILURE(check_rows({
        {"tcp", FileFormat::Toml, "[listener]\ntype = \"tcp\"\naddress = \"0.0.0.0\"\nport = 5124\n",
         [](AppConfig& c) { c.listener = TcpListener{"0.0.0.0", 5124}; }},
        {"tcp array form", FileFormat::Json, R"({"listener": ["tcp", "127.0.0.1", 80]})",
         [](AppConfig& c) { c.listener = TcpListener{"127.0.0.1", 80}; }},
        {"unix with permissions", FileFormat::Toml,
         "[listener]\ntype = \"unix\"\npath = \"/run/q.sock\"\npermissions = 0o660\n",
         [](AppConfig& c) { c.listener = UnixListener{"/run/q.sock", 432}; }},
        {"unix without permissions", FileFormat::Yaml, "listener:\n  type: unix\n  path: /run/q.sock\n",
         [](AppConfig& c) { c.listener = UnixListener{"/run/q.sock", std::nullopt}; }},
        {"unix null permissions", FileFormat::Json, R"({"listener": {"type": "unix", "path": "/q", "permissions": null}})",
         [](AppConfig& c) { c.listener = UnixListener{"/q", std::nullopt}; }},
        {"systemd skips members", FileFormat::Toml, "[listener]\ntype = \"systemd\"\nport = 1\n", kDefaults},
        {"tag is case-sensitive", FileFormat::Toml, "[listener]\ntype = \"Unix\"\npath = 5\n",
         [](AppConfig& c) { c.listener = NoListener{}; }},
        {"empty tag", FileFormat::Toml, "[listener]\ntype = \"\"\n", [](AppConfig& c) { c.listener = NoListener{}; }},
        {"port as text", FileFormat::Toml, "[listener]\ntype = \"tcp\"\naddress = \"0.0.0.0\"\nport = \"5124\"\n",
         "invalid type: string \"5124\", expected u16 for key `listener.port` in cfg.toml"},
        {"port out of range", FileFormat::Toml, "[listener]\ntype = \"tcp\"\naddress = \"0.0.0.0\"\nport = 70000\n",
         "invalid value: integer `70000`, expected u16 for key `listener.port`"},
        {"port as float", FileFormat::Toml, "[listener]\ntype = \"tcp\"\naddress = \"0.0.0.0\"\nport = 80.0\n",
         "invalid type: floating point `80.0`, expected u16 for key `listener.port` in cfg.toml"},
        {"address as number", FileFormat::Toml, "[listener]\ntype = \"tcp\"\naddress = 1\nport = 80\n",
         "invalid type: integer `1`, expected a string for key `listener.address` in cfg.toml"},
        {"negative permissions", FileFormat::Toml, "[listener]\ntype = \"unix\"\npath = \"/q\"\npermissions = -1\n",
         "invalid value: integer `-1`, expected u32 for key `listener.permissions`"},
        {"missing tag", FileFormat::Toml, "[listener]\naddress = \"0.0.0.0\"\n", "missing field `type` for key `listener`"},
        {"tag not text", FileFormat::Toml, "[listener]\ntype = 5\n",
         "invalid type: integer `5`, expected variant identifier for key `listener.type` in cfg.toml"},
        {"listener as number", FileFormat::Toml, "listener = 5\n",
         "invalid type: integer `5`, expected internally tagged enum ListenerConfig for key `listener` in cfg.toml"},
        {"tcp unknown member", FileFormat::Toml,
         "[listener]\ntype = \"tcp\"\naddress = \"0.0.0.0\"\nport = 1\npath = \"/q\"\n",
         "unknown field `path`, expected `address` or `port` for key `listener`"},
        {"unix unknown member", FileFormat::Toml, "[listener]\ntype = \"unix\"\naddress = \"x\"\npath = \"/q\"\n",
         "unknown field `address`, expected `path` or `permissions` for key `listener`"},
        {"tcp missing port", FileFormat::Toml, "[listener]\ntype = \"tcp\"\naddress = \"0.0.0.0\"\n",
         "missing field `port` for key `listener`"},
        {"short array form", FileFormat::Json, R"({"listener": ["tcp", "127.0.0.1"]})",
         "invalid length 1, expected struct variant ListenerConfig::Tcp with 2 elements for key `listener`"},
        {"ini values are texts", FileFormat::Ini, "[listener]\ntype = tcp\naddress = 0.0.0.0\nport = 5124\n",
         "invalid type: string \"5124\", expected u16 for key `listener.port` in cfg.ini"},
    }));
}

// These sections differ in how they treat unknown members: a node and `tls` skip them, while
// `durable_tasks` and `vnc_proxy` refuse them. A typing mistake in a node or in `tls` therefore
// passes without an error.
TEST(ConfigRead, NodesTlsDurableTasksVncProxy) {
    // Builds the node that the rows expect, with the name derived from the id and one fixed url.
    // The texts in the rows must spell the same name and url. The edits hold this helper by
    // reference, which works because check_rows runs them before the test returns.
    auto node = [](std::string id) {
        NodeConfig n;
        n.id = id;
        n.name = "node " + id;
        n.url = "http://10.0.0.1:50051";
        n.enabled = true;
        return n;
    };
    // In table form a node may leave out its certificate paths, but `enabled` has no default. The
    // array form needs all seven values, so four are too few even though the rest are optional in
    // a table. Errors name the element by its index from zero, as in `nodes[1].enabled` for the
    // second node. A check interval of zero is refused.
    ASSERT_NO_FATAL_FAILURE(check_rows({
        {"node with extra member", FileFormat::Toml,
         "[[nodes]]\nid = \"a\"\nname = \"node a\"\nurl = \"http://10.0.0.1:50051\"\nenabled = true\nrack = 4\n",
         [&](AppConfig& c) { c.nodes = std::vector<NodeConfig>{node("a")}; }},
        {"node paths and word boolean", FileFormat::Yaml,
         "nodes:\n  - id: 7\n    name: node 7\n    url: http://10.0.0.1:50051\n    enabled: \"on\"\n"
         "    ca_cert_path: /ca.pem\n",
         [&](AppConfig& c) {
             // The YAML number 7 is accepted as an id and becomes the text "7", and the word "on"
             // becomes true, which the helper has already set.
             NodeConfig n = node("7");
             n.ca_cert_path = "/ca.pem";
             c.nodes = std::vector<NodeConfig>{n};
         }},
        {"node without enabled", FileFormat::Toml, "[[nodes]]\nid = \"a\"\nname = \"n\"\nurl = \"u\"\n",
         "missing field `enabled` for key `nodes[0]`"},
        {"bad boolean in second node", FileFormat::Json,
         R"({"nodes": [{"id": "a", "name": "n", "url": "u", "enabled": 1},
                       {"id": "b", "name": "n", "url": "u", "enabled": "maybe"}]})",
         "invalid type: string \"maybe\", expected a boolean for key `nodes[1].enabled` in cfg.json"},
        {"node array form too short", FileFormat::Json, R"({"nodes": [["a", "n", "u", true]]})",
         "invalid length 4, expected struct NodeConfig with 7 elements for key `nodes[0]`"},
        {"nodes as table", FileFormat::Toml, "[nodes]\nid = \"a\"\n", "invalid type: map, expected a sequence for key `nodes`"},
        {"tls skips members", FileFormat::Toml, "[tls]\nca_cert_path = \"/ca.pem\"\nextra = 1\n",
         [](AppConfig& c) { c.tls.ca_cert_path = "/ca.pem"; }},
        {"check interval zero", FileFormat::Toml, "[durable_tasks]\ndelegated_task_check_interval_secs = 0\n",
         "invalid value: integer `0`, expected a nonzero u64 for key `durable_tasks.delegated_task_check_interval_secs`"},
        {"durable tasks unknown", FileFormat::Toml, "[durable_tasks]\ninterval = 3\n",
         "unknown field `interval`, expected `delegated_task_check_interval_secs` for key `durable_tasks`"},
        {"token ttl only", FileFormat::Toml, "[vnc_proxy]\ntoken_ttl_secs = 60\n",
         [](AppConfig& c) { c.vnc_proxy.token_ttl_secs = 60; }},
        {"vnc proxy unknown", FileFormat::Toml, "[vnc_proxy]\nport = 1\n",
         "unknown field `port`, expected `token_ttl_secs` or `external_url` for key `vnc_proxy`"},
    }));
}

// A partial table keeps the defaults of the members it omits, so setting capacity and
// refresh_advance_secs leaves the duration at 300. Zero is allowed for the refresh advance but not
// for duration or capacity. Null for `cache` removes the cache, whereas leaving the section out
// keeps the default one.
TEST(ConfigRead, AuthCacheConnectionNotification) {
    // timeout_secs is a duration of seconds and nanoseconds, not a plain number, and needs both
    // parts as a table or as an array. Surplus nanoseconds carry over: 5 s and 1,500,000,000 ns
    // give 6 s and 500,000,000 ns. With seconds at the largest 64-bit value, a carry of 1 no
    // longer fits and is reported as an overflow. The array form of `connection` must reach at
    // least cacert, although a table may omit it.
    ASSERT_NO_FATAL_FAILURE(check_rows({
        {"cache capacity only", FileFormat::Toml, "[auth.cache]\ncapacity = 10\nrefresh_advance_secs = 0\n",
         [](AppConfig& c) { c.auth.cache = CacheConfig{300, 0, 10}; }},
        {"cache null", FileFormat::Json, R"({"auth": {"cache": null}})", [](AppConfig& c) { c.auth.cache.reset(); }},
        {"cache duration zero", FileFormat::Toml, "[auth.cache]\nduration_secs = 0\n",
         "invalid value: integer `0`, expected a nonzero u64 for key `auth.cache.duration_secs`"},
        {"cache capacity zero", FileFormat::Toml, "[auth.cache]\ncapacity = 0\n",
         "invalid value: integer `0`, expected a nonzero usize for key `auth.cache.capacity`"},
        {"cache unknown", FileFormat::Toml, "[auth.cache]\nttl = 1\n",
         "unknown field `ttl`, expected one of `duration_secs`, `refresh_advance_secs`, `capacity` for key `auth.cache`"},
        {"auth unknown", FileFormat::Toml, "[auth]\nurl = 1\n",
         "unknown field `url`, expected one of `keystone`, `cache`, `connection` for key `auth`"},
        {"timeout table", FileFormat::Toml, "[auth.connection]\ntimeout_secs = { secs = 5, nanos = 0 }\n",
         [](AppConfig& c) { c.auth.connection.timeout_secs = Duration{5, 0}; }},
        {"nanos carry", FileFormat::Toml, "[auth.connection]\ntimeout_secs = { secs = 5, nanos = 1500000000 }\n",
         [](AppConfig& c) { c.auth.connection.timeout_secs = Duration{6, 500000000}; }},
        {"timeout array", FileFormat::Yaml, "auth:\n  connection:\n    timeout_secs: [7, 1]\n",
         [](AppConfig& c) { c.auth.connection.timeout_secs = Duration{7, 1}; }},
        {"timeout as number", FileFormat::Toml, "[auth.connection]\ntimeout_secs = 5\n",
         "invalid type: integer `5`, expected struct Duration for key `auth.connection.timeout_secs`"},
        {"timeout without nanos", FileFormat::Toml, "[auth.connection]\ntimeout_secs = { secs = 5 }\n",
         "missing field `nanos` for key `auth.connection.timeout_secs`"},
        {"timeout unknown", FileFormat::Toml, "[auth.connection]\ntimeout_secs = { secs = 5, nanos = 0, millis = 1 }\n",
         "unknown field `millis`, expected `secs` or `nanos` for key `auth.connection.timeout_secs`"},
        {"timeout overflow", FileFormat::Json,
         R"({"auth": {"connection": {"timeout_secs": {"secs": 18446744073709551615, "nanos": 1000000000}}}})",
         "overflow deserializing Duration for key `auth.connection.timeout_secs`"},
        {"verify as word", FileFormat::Toml, "[auth.connection]\nverify = \"off\"\ncacert = \"ca.pem\"\n",
         [](AppConfig& c) {
             // The word "off" is accepted as false. The timeout and require_https are not in the
             // text and keep their defaults.
             c.auth.connection.verify = false;
             c.auth.connection.cacert = "ca.pem";
         }},
        {"connection array without cacert", FileFormat::Json, R"({"auth": {"connection": [{"secs": 1, "nanos": 0}]}})",
         "invalid length 1, expected struct ConnectionConfig with 4 elements for key `auth.connection`"},
        {"connection unknown", FileFormat::Toml, "[auth.connection]\ninsecure = true\n",
         "unknown field `insecure`, expected one of `timeout_secs`, `cacert`, `verify`, `require_https` for key "
         "`auth.connection`"},
        {"notification", FileFormat::Toml,
         "[notification]\nhmac_key = \"k\"\nurl = \"https://hooks.example/q\"\nbatch_size = \"10\"\n"
         "period_millis = \"250\"\nretries = 3\n",
         [](AppConfig& c) {
             // Both numbers come from quoted texts, "10" and "250", and the unknown member
             // `retries` is skipped. All four members are required; when several are missing, the
             // error names the first in member order, which is hmac_key.
             c.notification = quelm_controller::app::notification::Config{SecretString("k"), "https://hooks.example/q", 10,
                                                                          250};
         }},
        {"notification without period", FileFormat::Toml,
         "[notification]\nhmac_key = \"k\"\nurl = \"https://hooks.example/q\"\nbatch_size = 10\n",
         "missing field `period_millis` for key `notification`"},
        {"notification first missing", FileFormat::Toml, "[notification]\nperiod_millis = 1\n",
         "missing field `hmac_key` for key `notification`"},
        {"notification url serialised", FileFormat::Toml,
         "[notification]\nhmac_key = 1\nurl = \"HTTPS://Hooks.Example:443\"\nbatch_size = 1\nperiod_millis = 1\n",
         [](AppConfig& c) {
             c.notification = quelm_controller::app::notification::Config{SecretString("1"), "https://hooks.example/", 1, 1};
         }},
        {"notification bad url", FileFormat::Toml,
         "[notification]\nhmac_key = \"k\"\nurl = \"hooks\"\nbatch_size = 1\nperiod_millis = 1\n",
         "relative URL without a base: hooks for key `notification.url`"},
        {"notification short array", FileFormat::Json, R"({"notification": ["k", "https://h.example/"]})",
         "invalid length 2, expected struct Config with 4 elements for key `notification`"},
    }));
}

// Builds the expected identity record around a login method. The url is fixed and has to match the
// auth_url written in the rows. Without a second argument the scope is absent, which is also what
// a null scope in a file must give.
KeystoneConfig keystone(std::variant<models::V3ApplicationCredentialAuth, models::V3PasswordAuth> method,
                        std::optional<models::Scope> scope = std::nullopt) {
    return KeystoneConfig{"https://keystone.example/v3", AuthType{std::move(method)}, std::move(scope)};
}

// The expected login for a user known by name. Such a name counts only together with a domain,
// here given by its id, so both are nested in the User value.
models::V3PasswordAuth password_by_name(std::string name, std::string domain_id, std::string password) {
    return {models::User{models::User::Name{std::move(name), models::Domain{models::Domain::Id{std::move(domain_id)}}}},
            SecretString(password)};
}

// The login method is a table whose single key names the method. The long and short keys, such as
// `v3password` and `password`, give the same record. Users, credentials and scopes carry no tag:
// their forms are tried in turn and the first that fits is taken, with the id form before the name
// form and project before domain. If no form fits, the error names just the enum and not the
// member at fault.
TEST(ConfigRead, IdentityService) {
    // The rows append to this TOML, so plain members written directly after it belong to
    // `[auth.keystone]`. For that reason `scope = {}` and `auth = 1` stand before any further
    // table header; after one they would end up in that other table.
    const std::string head = "[auth.keystone]\nauth_url = \"https://keystone.example/v3\"\n";
    // Wraps a complete expected record in an edit. The record is captured by value, so the edit
    // still owns it when check_rows calls it later.
    auto with = [](KeystoneConfig k) { return Edit([k](AppConfig& c) { c.auth.keystone = k; }); };
    // Shared by the two rows whose `auth` has the wrong shape: a table with two methods and a
    // number. Plain text passes this check but fails later, either because no method has that name
    // or because a method's name alone carries no credentials.
    const std::string shape =
        "value of enum AuthType should be represented by either string or table with exactly one key for key "
        "`auth.keystone.auth`";
    // Within an untagged form, ids must be real text. An id of 5 makes the id form fail, and the
    // user is then read by name, while a password of 42 is converted to "42". In the same way a
    // project name without a domain does not fit, so a `domain` beside it is used instead, and
    // without one the scope is refused. Method names are case-sensitive. The error for a bad
    // auth_url puts the url in quotes, unlike the one for the database url.
    ASSERT_NO_FATAL_FAILURE(check_rows({
        {"v3password", FileFormat::Toml,
         head + "[auth.keystone.auth.v3password]\nname = \"svc\"\ndomain = { id = \"default\" }\npassword = \"pw\"\n",
         with(keystone(password_by_name("svc", "default", "pw")))},
        {"password", FileFormat::Toml,
         head + "[auth.keystone.auth.password]\nname = \"svc\"\ndomain = { id = \"default\" }\npassword = \"pw\"\n",
         with(keystone(password_by_name("svc", "default", "pw")))},
        {"user by id wins", FileFormat::Toml,
         head + "[auth.keystone.auth.password]\nid = \"u1\"\nname = \"svc\"\ndomain = { id = \"d\" }\npassword = 42\n",
         with(keystone(models::V3PasswordAuth{models::User{models::User::Id{"u1"}}, SecretString("42")}))},
        {"numeric id makes the id form fail", FileFormat::Toml,
         head + "[auth.keystone.auth.password]\nid = 5\nname = \"svc\"\ndomain = { name = \"D\" }\npassword = \"p\"\n",
         with(keystone(models::V3PasswordAuth{
             models::User{models::User::Name{"svc", models::Domain{models::Domain::Name{"D"}}}}, SecretString("p")}))},
        {"application credential by name", FileFormat::Yaml,
         "auth:\n  keystone:\n    auth_url: https://keystone.example/v3\n    auth:\n      v3applicationcredential:\n"
         "        name: cred\n        user: {id: u1}\n        secret: s\n    scope:\n      project: {id: p1}\n",
         with(keystone(models::V3ApplicationCredentialAuth{models::ApplicationCredential{models::ApplicationCredential::Name{
                                                               "cred", models::User{models::User::Id{"u1"}}}},
                                                           SecretString("s")},
                       models::Scope{models::Scope::Project{models::Project{models::Project::Id{"p1"}}}}))},
        {"project by name without domain", FileFormat::Json,
         R"({"auth": {"keystone": {"auth_url": "https://keystone.example/v3",
             "auth": {"applicationcredential": {"id": "c1", "secret": "s"}},
             "scope": {"project": {"name": "p"}}}}})",
         "data did not match any variant of untagged enum Scope for key `auth.keystone.scope`"},
        {"scope domain when project fails", FileFormat::Json,
         R"({"auth": {"keystone": {"auth_url": "https://keystone.example/v3",
             "auth": {"applicationcredential": {"id": "c1", "secret": "s"}},
             "scope": {"project": {"name": "p"}, "domain": {"name": "D"}}}}})",
         with(keystone(models::V3ApplicationCredentialAuth{
                           models::ApplicationCredential{models::ApplicationCredential::Id{"c1"}}, SecretString("s")},
                       models::Scope{models::Scope::Domain{models::Domain{models::Domain::Name{"D"}}}}))},
        {"scope null", FileFormat::Json,
         R"({"auth": {"keystone": {"auth_url": "https://keystone.example/v3",
             "auth": {"applicationcredential": {"id": "c1", "secret": "s"}}, "scope": null}}})",
         with(keystone(models::V3ApplicationCredentialAuth{
             models::ApplicationCredential{models::ApplicationCredential::Id{"c1"}}, SecretString("s")}))},
        {"scope empty", FileFormat::Toml,
         head + "scope = {}\n[auth.keystone.auth.password]\nid = \"u\"\npassword = \"p\"\n",
         "data did not match any variant of untagged enum Scope for key `auth.keystone.scope`"},
        {"two methods", FileFormat::Toml,
         head + "[auth.keystone.auth.password]\nid = \"u\"\npassword = \"p\"\n"
                "[auth.keystone.auth.applicationcredential]\nid = \"c\"\nsecret = \"s\"\n",
         shape},
        {"auth as number", FileFormat::Toml, head + "auth = 1\n", shape},
        {"tag in another case", FileFormat::Toml, head + "[auth.keystone.auth.Password]\nid = \"u\"\npassword = \"p\"\n",
         "enum AuthType does not have variant constructor Password for key `auth.keystone.auth`"},
        {"auth as unknown text", FileFormat::Toml, head + "auth = \"token\"\n",
         "enum AuthType does not have variant constructor token for key `auth.keystone.auth`"},
        {"auth as tag text", FileFormat::Toml, head + "auth = \"password\"\n",
         "invalid type: unit variant, expected struct V3PasswordAuth for key `auth.keystone.auth`"},
        {"user without domain", FileFormat::Toml, head + "[auth.keystone.auth.password]\nname = \"svc\"\npassword = \"p\"\n",
         "data did not match any variant of untagged enum User for key `auth.keystone.auth.password`"},
        {"no password", FileFormat::Toml,
         head + "[auth.keystone.auth.password]\nname = \"svc\"\ndomain = { id = \"d\" }\n",
         "missing field `password` for key `auth.keystone.auth.password`"},
        {"method not a table", FileFormat::Toml, head + "auth = { password = 3 }\n",
         "invalid type: integer `3`, expected struct V3PasswordAuth for key `auth.keystone.auth.password`"},
        {"keystone unknown", FileFormat::Toml, head + "timeout = 3\n",
         "unknown field `timeout`, expected one of `auth_url`, `auth`, `scope` for key `auth.keystone`"},
        {"keystone without auth_url", FileFormat::Toml, "[auth.keystone]\nscope = { domain = { id = \"d\" } }\n",
         "missing field `auth_url` for key `auth.keystone`"},
        {"keystone without auth", FileFormat::Toml, head, "missing field `auth` for key `auth.keystone`"},
        {"auth_url without scheme", FileFormat::Toml,
         "[auth.keystone]\nauth_url = \"keystone/v3\"\nauth = { password = { id = \"u\", password = \"p\" } }\n",
         "relative URL without a base: \"keystone/v3\" for key `auth.keystone.auth_url`"},
        {"keystone as text", FileFormat::Toml, "[auth]\nkeystone = \"k\"\n",
         "invalid type: string \"k\", expected struct KeystoneConfig for key `auth.keystone`"},
    }));
}

// Covers notations that belong to one format and must end in the same record as plain values
// would.
TEST(ConfigRead, OtherFormats) {
    ASSERT_NO_FATAL_FAILURE(check_rows({
        {"json5", FileFormat::Json5,
         "// listener on a socket\n{listener: {type: 'unix', path: \"/run/q.sock\", permissions: 0x1B0,},\n"
         " /* seconds */ reconnect_interval_secs: +12, health_check_interval_secs: .5e1,}\n",
         [](AppConfig& c) {
             // 0x1B0 is 256 + 11*16 = 432, the same permissions as the octal 0o660. The value .5e1
             // is the float 5.0 and is accepted for an integer member; the trailing commas and
             // both comment styles are accepted too.
             c.listener = UnixListener{"/run/q.sock", 432};
             c.reconnect_interval_secs = 12;
             c.health_check_interval_secs = 5;
         }},
        {"ini sections", FileFormat::Ini,
         "reconnect_interval_secs = 45\n[database]\nurl = sqlite::memory:\nmax_connections = 4\n# comment\n"
         "[auth]\n",
         [](AppConfig& c) {
             // Members before the first INI section belong to the root. The values arrive as texts
             // and are converted by the lenient number reading, which the listener's port does not
             // have.
             c.reconnect_interval_secs = 45;
             c.database.url = "sqlite::memory:";
             c.database.max_connections = 4;
         }},
        {"yaml core types", FileFormat::Yaml,
         "reconnect_interval_secs: 0x10\ntls:\n  ca_cert_path: ~\n  client_cert_path: '007'\n",
         [](AppConfig& c) {
             // YAML reads 0x10 as the number 16. The tilde is null, so ca_cert_path stays absent,
             // and the quotes keep '007' a text with its zeros.
             c.reconnect_interval_secs = 16;
             c.tls.client_cert_path = "007";
         }},
    }));
}

// Feeds documents that must be refused and checks that the load returns in time, fails, and ends
// its error with the file's name. The parser's own wording before that name is not compared, so it
// may change without touching this test.
TEST(ConfigRead, ParseErrorsNameTheFile) {
    // Some entries are wrong in one format only: the unquoted key and the trailing comma are
    // errors in strict JSON but valid JSON5. Others break a rule inside their own format, such as
    // a TOML table defined twice, a JSON5 number with a leading zero, or text after the end of the
    // value.
    std::vector<std::pair<FileFormat, std::string>> broken = {
        {FileFormat::Toml, "a = \n"},     {FileFormat::Toml, "[x]\n[x]\n"}, {FileFormat::Json, "{\"a\": }"},
        {FileFormat::Json, "{a: 1}"},     {FileFormat::Json, "[1,]"},      {FileFormat::Json5, "{a: 1"},
        {FileFormat::Json5, "{'a': 01}"}, {FileFormat::Yaml, "a: [1\n"},   {FileFormat::Ini, "[x\n"},
        {FileFormat::Ini, "novalue\n"},   {FileFormat::Json5, "[1] x"},
        // A document whose top node starts with ',' (the YAML library would exhaust memory).
        {FileFormat::Yaml, ",a: b\n"},   {FileFormat::Yaml, "a: 1\n--- !t ,\n"},
    };
    // Documents that send some YAML parsers into a loop or out of memory.
    std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each line holds ten aliases to the line before it, so the expanded size grows tenfold per
    // level: a0 has 10 values, a1 has 100, and a9 has 10 to the power of 10, from a text of ten
    // short lines.
    for (int i = 1; i < 10; ++i) {
        laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        // The first alias gets no comma in front. For i = 1 the line reads a1: &a1 [*a0, *a0, ...]
        // with ten entries.
        for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
        laughs += "]\n";
    }
    // These add extreme nesting that is left open, a list that contains itself through its own
    // anchor, the alias bomb, and 200 nested lists. The last one closes every bracket, so it is
    // refused for its depth and not for a syntax error.
    broken.insert(broken.end(), {{FileFormat::Yaml, std::string(100'000, '[')},
                                 {FileFormat::Yaml, "&a [*a]\n"},
                                 {FileFormat::Yaml, laughs},
                                 {FileFormat::Yaml, "a: " + std::string(200, '[') + std::string(200, ']') + "\n"}});
    // Each is refused by a limit within a fraction of a second (the alias bomb after its
    // 100,000th value), where an unlimited parser runs for minutes or out of memory: the
    // bound leaves a slow, busy host ten times that and more.
    for (const auto& [format, text] : broken) {
        // Only the start of the text goes into the trace, since one of the documents is 100,000
        // characters long.
        SCOPED_TRACE(text.substr(0, 60));
        const auto started = std::chrono::steady_clock::now();
        auto loaded = load_config_text(text, format, origin_for(format));
        // The steady clock is used because a change of the system time cannot shift it. This check
        // is not fatal, so a slow refusal still has its error examined below.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        ASSERT_FALSE(loaded.has_value());
        std::string suffix = std::string(" in ") + origin_for(format);
        // Guards the substr below: the sizes are unsigned, so with an error shorter than the
        // suffix the difference would wrap round to a huge position and substr would throw.
        // Requiring strictly more characters also demands some message in front of the file name.
        ASSERT_GT(loaded.error().size(), suffix.size());
        EXPECT_EQ(loaded.error().substr(loaded.error().size() - suffix.size()), suffix);
    }
}

}  // namespace
