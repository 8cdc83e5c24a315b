// The embedded browser client: its file table and the handler that serves it.
#pragma once

#include <quelm/server/message.hpp>

#include <boost/asio/awaitable.hpp>

#include "quelm_novnc_assets.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace quelm_vnc_proxy {

using NoVncAsset = quelm_novnc::File;

namespace NoVncAssets {
// Every file, sorted by path in byte order.
std::span<const NoVncAsset> files();
// The file at `path` ("\\" read as "/"), exact and case-sensitive.
std::optional<NoVncAsset> get(std::string_view path);
}  // namespace NoVncAssets

// The media type for `path` by its extension.
std::string_view novnc_content_type(std::string_view path);

// GET "/vnc/{*path}" and GET "/vnc_lite.html": `path` is the rest of the request path.
boost::asio::awaitable<quelm_server::Response> serve_novnc_static(std::string path);

}  // namespace quelm_vnc_proxy
