/*
 * Turns a configuration name into a table of values. find_config_file settles the path and the
 * format, read_config_file loads the bytes, cleans their encoding and hands the text to
 * parse_config_text, which picks the parser and insists on a table at the top. Failures travel
 * back as texts in tl::expected, and the file name is added to parse errors only in
 * read_config_file. integer_from_digits stands apart from this chain and chooses the number type
 * for written digits.
 */
#include "config/source.hpp"

#include <cerrno>

#include <array>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "quelm/common/config/text.hpp"

namespace quelm_controller::config {
namespace fs = std::filesystem;

namespace {

// The text has no dot and is compared exactly, so "TOML" is not recognised. Two texts may share
// one format, as yaml and yml do.
struct Extension {
    const char* text;
    FileFormat format;
};

// Also the order in which extensions are appended to a name that is not a file.
constexpr std::array<Extension, 6> kExtensions{{
    {"toml", FileFormat::Toml},
    {"json", FileFormat::Json},
    {"yaml", FileFormat::Yaml},
    {"yml", FileFormat::Yaml},
    {"ini", FileFormat::Ini},
    {"json5", FileFormat::Json5},
}};

// The error_code overload keeps a missing or unreachable path from throwing; it simply counts as
// no file. Directories give false too.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The extension as the last dot of the file name shows it; a name starting with its only dot
// ("".toml"") has none.
std::string extension_of(const fs::path& p) {
    std::string name = p.filename().string();
    auto dot = name.rfind('.');
    // "app.prod.toml" gives "toml", while "app" and ".toml" give an empty text, which matches no
    // entry of kExtensions.
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Works on the path text alone, without resolving symbolic links. With working directory /srv/app,
// /srv/app/conf/a.toml becomes conf/a.toml. When the directory is unknown or no relative form
// exists, the absolute path is used, so the result still names the file.
std::string relative_to_cwd(const fs::path& absolute) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return absolute.string();
    fs::path rel = absolute.lexically_normal().lexically_relative(cwd.lexically_normal());
    return rel.empty() ? absolute.string() : rel.string();
}

}  // namespace

Value integer_from_digits(const std::string& digits, int base, bool negative, const Origin& origin) {
    // strtoull sets errno on overflow but does not clear it on success, so an old error would look
    // like an overflow here.
    errno = 0;
    unsigned long long u = std::strtoull(digits.c_str(), nullptr, base);
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    if (errno == 0) {
        if (!negative && u <= max) return Value::integer(static_cast<std::int64_t>(u), origin);
        if (!negative) return Value::unsigned_integer(u, origin);
        // The negative range reaches one further than the positive: 9223372036854775808 with a
        // minus sign is still the smallest signed value. The subtraction is done unsigned, where
        // wrapping is defined. A larger magnitude falls through to the float.
        if (u <= max + 1ULL) return Value::integer(static_cast<std::int64_t>(0 - u), origin);
    }
    // Decimal digits are read again from the text because strtoull stops at its maximum on
    // overflow: 18446744073709551616 becomes about 1.8e19.
    double d = base == 10 ? std::strtod(digits.c_str(), nullptr) : static_cast<double>(u);
    return Value::floating(negative ? -d : d, origin);
}

tl::expected<ConfigFile, std::string> find_config_file(const std::string& name) {
    std::error_code ec;
    fs::path full = fs::absolute(fs::path(name), ec);
    if (ec) return tl::unexpected(os_error_text(ec.value()));
    // An existing file under the exact name settles the search. With config.txt present, the call
    // fails on the format and config.txt.toml is not tried.
    if (is_file(full)) {
        std::string ext = extension_of(full);
        for (const auto& e : kExtensions) {
            if (ext == e.text) return ConfigFile{full, e.format};
        }
        return tl::unexpected("configuration file \"" + full.string() + "\" is not of a supported file format");
    }
    for (const auto& e : kExtensions) {
        fs::path candidate = full;
        // The extension is appended, not replaced, so "app.prod" leads to app.prod.toml and not to
        // app.toml.
        candidate += ".";
        candidate += e.text;
        if (is_file(candidate)) return ConfigFile{candidate, e.format};
    }
    return tl::unexpected("configuration file \"" + name + "\" not found");
}

tl::expected<Table, std::string> read_config_file(const ConfigFile& file) {
    auto bytes = read_whole_file(file.path);
    if (!bytes) return tl::unexpected(bytes.error());
    // One shared text serves as origin for the values of this file and as the name in the parse
    // error.
    auto origin = std::make_shared<const std::string>(relative_to_cwd(file.path));
    auto table = parse_config_text(decode_utf8_lossy(*bytes), file.format, origin);
    if (!table) return tl::unexpected(table.error() + " in " + *origin);
    return table;
}

std::string decode_utf8_lossy(std::string_view in) {
    if (in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte.
        std::size_t len = 0;
        // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
        // code points above U+10FFFF (after F4). Only the second byte needs this; later ones use
        // 80 to BF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence; each is replaced
        // on its own.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix; an incomplete one is replaced as a whole.
        std::size_t k = 1;
        while (k < len && i + k < n) {
            unsigned char c = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
            ++k;
        }
        if (k == len) {
            out.append(in.substr(i, len));
        } else {
            out += kReplacement;
        }
        // k is at least 1, so the loop advances. For E2 82 41 it is 2: one replacement stands for
        // E2 82, and the 41 is read next as "A".
        i += k;
    }
    return out;
}

tl::expected<Table, std::string> parse_config_text(std::string_view text, FileFormat format,
                                                   const Origin& origin) {
    tl::expected<Value, std::string> root;
    switch (format) {
        case FileFormat::Toml: root = parse_toml(text, origin); break;
        case FileFormat::Json: root = parse_json(text, origin); break;
        case FileFormat::Yaml: root = parse_yaml(text, origin); break;
        case FileFormat::Ini: root = parse_ini(text, origin); break;
        case FileFormat::Json5: root = parse_json5(text, origin); break;
    }
    if (!root) return tl::unexpected(root.error());
    // Parsing can succeed with another kind of root, such as the JSON text [1], but the callers
    // need named sections.
    if (root->kind() != Value::Kind::Table) {
        return tl::unexpected("invalid type: " + describe_converted(*root) + ", expected a map");
    }
    return std::move(root->as_table());
}

}  // namespace quelm_controller::config
