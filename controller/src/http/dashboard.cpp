/*
 * Answers with the dashboard page, which is looked up once, on the first call, and copied into
 * each response.
 */
#include "http/dashboard.hpp"

#include <quelm_web_pages.hpp>

namespace quelm_controller::http::dashboard {

boost::asio::awaitable<quelm_server::Response> dashboard_handler(quelm_server::Request) {
    static const std::string_view page = quelm_web::pages::find("dashboard/index.html")->data;
    co_return quelm_server::Response::with_type(200, "text/html; charset=utf-8", std::string(page));
}

}  // namespace quelm_controller::http::dashboard
