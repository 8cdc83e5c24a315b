// Finding and reading the configuration file, and laying the command line over it.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "config/loader.hpp"
#include "quelm/testing/support.hpp"

namespace {

using namespace quelm_controller::config;
namespace fs = std::filesystem;

// Runs each test inside a fresh directory that is the working directory.
class ConfigFile : public ::testing::Test {
protected:
    // The working directory belongs to the whole process, so it is remembered here and put back in
    // TearDown. That runs before the members are destroyed, so the temporary directory is no
    // longer in use when it is removed.
    void SetUp() override {
        saved_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(saved_); }

    void write(const std::string& name, const std::string& text) {
        // Names may contain a directory, such as sub/cfg.toml. For a plain name the parent is the
        // temporary directory itself and nothing is created.
        fs::create_directories((dir_.path() / name).parent_path());
        std::ofstream(dir_.path() / name, std::ios::binary) << text;
    }
    // Asks the system instead of returning dir_.path(), because the two can be spelled differently
    // when the temporary path leads through a symbolic link.
    fs::path cwd() const { return fs::current_path(); }

    quelm_testing::TempDir dir_;
    fs::path saved_;
};

TEST_F(ConfigFile, NotFoundQuotesThePathAsGiven) {
    auto loaded = load_config_layers("missing.toml", nlohmann::json::object());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "configuration file \"missing.toml\" not found");
}

TEST_F(ConfigFile, UnsupportedExtensionQuotesTheAbsolutePath) {
    // All these files exist, so the failure is about their format and not about a missing file.
    // Extensions are case-sensitive, as upper.JSON shows, and the "./" of the last name stays in
    // the message because the path is joined without being tidied.
    for (std::string name : {"settings.conf", "upper.JSON", "noext", "./dot.cfg"}) {
        write(name, "a = 1\n");
        auto loaded = load_config_layers(name, nlohmann::json::object());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "configuration file \"" + (cwd() / name).string() +
                                      "\" is not of a supported file format");
    }
}

TEST_F(ConfigFile, ExtensionsAreAppendedInOrder) {
    // Only x.yaml exists, so the bare name "x" can be found only by trying extensions.
    write("x.yaml", "reconnect_interval_secs: 2\n");
    auto loaded = load_config_layers("x", nlohmann::json::object());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->reconnect_interval_secs, 2u);

    // Now three files match and the TOML one wins. It is written last, after the YAML and JSON5
    // ones, and the distinct values 1, 2 and 5 tell which file was read.
    write("x.json5", "{reconnect_interval_secs: 5}");
    write("x.toml", "reconnect_interval_secs = 1\n");
    loaded = load_config_layers("x", nlohmann::json::object());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->reconnect_interval_secs, 1u);

    // An extension the name already has stays; the file itself is not a file here.
    write("controller.conf.ini", "reconnect_interval_secs = 3\n");
    // The extension is added to the full name, giving controller.conf.ini. Replacing .conf would
    // look for controller.ini, which does not exist.
    loaded = load_config_layers(cwd().string() + "/controller.conf", nlohmann::json::object());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->reconnect_interval_secs, 3u);
}

TEST_F(ConfigFile, ByteOrderMarkAndInvalidUtf8) {
    // The byte order mark is dropped, and the byte FF, which is never valid in UTF-8, becomes
    // U+FFFD instead of failing the load. The letter b is written as \x62 because a plain b would
    // be taken as another digit of the hex escape before it; the split literal in the expected
    // value has the same reason.
    write("bom.toml", "\xEF\xBB\xBF[tls]\nca_cert_path = \"/a\xFF\x62\"\n");
    auto loaded = load_config_layers("bom.toml", nlohmann::json::object());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->tls.ca_cert_path, "/a\xEF\xBF\xBD" "b");

    // How many replacement marks appear depends on where decoding stops. E2 82 is a valid start of
    // a three-byte character, so the cut pair gives one mark. After ED, the byte A0 is not
    // allowed, so no valid start exists and each of the three bytes gets its own mark.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\xEF\xBB\xBFx", "x"},
        {"a\xC3", "a\xEF\xBF\xBD"},                               // cut short
        {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC\xEF\xBF\xBD"},     // one replacement for a cut sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out);
}

TEST_F(ConfigFile, ErrorsNameTheFileRelativeToTheWorkingDirectory) {
    write("sub/cfg.toml", "[database]\nurl = \"sqlite::memory:\"\nidle_timeout_secs = -1\n");
    // The path is given in full, but the message must shorten it to sub/cfg.toml. It also names
    // the key with its section.
    auto loaded = load_config_layers(cwd().string() + "/sub/cfg.toml", nlohmann::json::object());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key "
              "`database.idle_timeout_secs` in sub/cfg.toml");

    write("broken.json", "{\"a\": }");
    loaded = load_config_layers("broken.json", nlohmann::json::object());
    ASSERT_FALSE(loaded);
    // Only the end is compared, since the text before it is the JSON parser's own description of
    // the mistake.
    EXPECT_TRUE(loaded.error().ends_with(" in broken.json")) << loaded.error();
}

TEST_F(ConfigFile, CommandLineIsLaidOverTheFileKeyByKey) {
    struct Case {
        const char* file;
        nlohmann::json command_line;
        // Holds either the listener that must result or the exact error text.
        std::variant<ListenerConfig, std::string> expected;
    };
    // Keys are merged one by one and the listener table is not replaced as a whole. In the second
    // row the path comes from the command line, while permissions 420, octal 644, stay from the
    // file. The last row shows the other side of this: the file's address survives under the new
    // type unix and is rejected. In the third row systemd leaves no such keys behind, so changing
    // the type works.
    const std::vector<Case> cases = {
        {"[listener]\ntype = \"tcp\"\naddress = \"0.0.0.0\"\nport = 5124\n",
         {{"listener", {{"type", "tcp"}, {"address", "127.0.0.1"}, {"port", 8080}}}},
         ListenerConfig{TcpListener{"127.0.0.1", 8080}}},
        {"[listener]\ntype = \"unix\"\npath = \"/run/a.sock\"\npermissions = 420\n",
         {{"listener", {{"type", "unix"}, {"path", "/run/b.sock"}}}},
         ListenerConfig{UnixListener{"/run/b.sock", 420}}},
        {"[listener]\ntype = \"systemd\"\n",
         {{"listener", {{"type", "tcp"}, {"address", "0.0.0.0"}, {"port", 80}}}},
         ListenerConfig{TcpListener{"0.0.0.0", 80}}},
        {"reconnect_interval_secs = 3\n", {{"listener", {{"type", "unix"}, {"path", "/q"}, {"permissions", 432}}}},
         ListenerConfig{UnixListener{"/q", 432}}},
        {"[listener]\ntype = \"TCP\"\n", nlohmann::json::object(), ListenerConfig{NoListener{}}},
        {"[listener]\ntype = \"tcp\"\naddress = \"0.0.0.0\"\nport = 5124\n",
         {{"listener", {{"type", "unix"}, {"path", "/run/q.sock"}}}},
         std::string("unknown field `address`, expected `path` or `permissions` for key `listener`")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each round overwrites the same file, as opening the stream truncates it, so nothing from
        // the previous row remains.
        write("layered.toml", c.file);
        auto loaded = load_config_layers("layered.toml", c.command_line);
        // The alternative held by expected decides whether this row must fail or load.
        if (const auto* error = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), *error);
        } else {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->listener, std::get<ListenerConfig>(c.expected));
        }
    }
    // Without a file the command line alone decides; with neither everything is default.
    auto alone = load_config_layers(std::nullopt, {{"listener", {{"type", "tcp"}, {"address", "::1"}, {"port", 1}}}});
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(alone->listener, (ListenerConfig{TcpListener{"::1", 1}}));
    auto none = load_config_layers(std::nullopt, nlohmann::json::object());
    ASSERT_TRUE(none) << none.error();
    // Compares the whole configuration, so a default that depended on a file being present would
    // show up here.
    EXPECT_TRUE(*none == AppConfig{});
}

TEST_F(ConfigFile, ExampleFileHoldsTheDefaults) {
    // The example file and the defaults in the code must agree. Changing a default, or a value in
    // the example, fails here until the other side is changed to match.
    auto loaded = load_config_layers(std::string(QUELM_SOURCE_DIR) + "/config/example.toml", nlohmann::json::object());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(*loaded == AppConfig{});
}

}  // namespace
