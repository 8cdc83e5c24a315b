/*
 * Serves the embedded browser client from a file table and derives the media type from the
 * requested name. The handler normalises the path, tries an exact lookup and then falls back to
 * the first table entry whose path ends with the request.
 */
#include "novnc.hpp"

#include "error.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/serde/json_text.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace quelm_vnc_proxy {

namespace log = quelm_common::log;
using quelm_server::Response;

namespace {

struct MediaType {
    std::string_view extension;  // lower case
    std::string_view type;
};

// The first type the standard table lists for each extension.
constexpr MediaType kMediaTypes[] = {
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "text/plain"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"pl", "application/x-perl"},
    {"png", "image/png"},
    {"pot", "application/vnd.ms-powerpoint"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
};

}  // namespace

namespace NoVncAssets {

std::span<const NoVncAsset> files() { return quelm_novnc::files(); }

std::optional<NoVncAsset> get(std::string_view path) {
    // The table is searched with forward slashes, so the swap is made on a copy and the caller's
    // text stays as it is.
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    const NoVncAsset* file = quelm_novnc::find(key);
    if (!file) return std::nullopt;
    return *file;
}

}  // namespace NoVncAssets

std::string_view novnc_content_type(std::string_view path) {
    constexpr std::string_view kDefault = "application/octet-stream";
    // Only the last segment counts, so a dot in a directory name such as "v1.2/readme" is not
    // taken for an extension.
    std::string_view segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const auto dot = segment.rfind('.');
    // A name that merely starts with a dot, such as ".js", has no extension here and gets the
    // default type.
    if (dot == std::string_view::npos || dot == 0) return kDefault;
    std::string_view extension = segment.substr(dot + 1);
    if (!quelm_common::serde::valid_utf8(extension)) return kDefault;
    std::string lower(extension);
    // The cast to unsigned char matters: `std::tolower` is undefined for negative values.
    // "app.min.JS" gives "JS", then "js", and so "text/javascript".
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const MediaType& m : kMediaTypes)
        if (m.extension == lower) return m.type;
    return kDefault;
}

// `path` is taken by value because a coroutine can outlive its caller's string.
boost::asio::awaitable<Response> serve_novnc_static(std::string path) {
    log::info(kTarget, "Serving noVNC static file: {}", path);
    std::string p = path.empty() || path == "/" ? std::string("vnc.html") : path;
    if (p != "vnc.html" && !p.empty() && p.front() == '/') p.erase(0, 1);

    std::optional<NoVncAsset> found = NoVncAssets::get(p);
    if (!found) {
        log::info(kTarget, "NoVNC asset not found for path: {}", p);
        for (const NoVncAsset& asset : NoVncAssets::files()) {
            log::info(kTarget, "Checking asset: {}", asset.path);
            // The size test comes first because the subtraction is unsigned: a 4-byte asset path
            // against a 10-byte request would wrap round and make `substr` throw. A request for
            // "ui.js" finds "app/ui.js" this way.
            if (asset.path.size() >= p.size() && asset.path.substr(asset.path.size() - p.size()) == p) {
                found = asset;
                break;
            }
        }
    }
    if (!found) co_return Response::text(404, "File not found: " + p);
    co_return Response::with_type(200, novnc_content_type(p), quelm_server::Body::borrowed(found->data));
}

}  // namespace quelm_vnc_proxy
