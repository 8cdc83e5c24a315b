/*
 * Builds the stored forms of a VN template from API requests: the name is copied as the request
 * holds it, descriptions are trimmed, and config is taken over unchanged.
 */
#include "dto/compute/vn_template.hpp"

#include "api/list/pagination.hpp"
#include "api/schema/vn_template.hpp"

namespace quelm_controller::dto::compute {

namespace {

std::string trimmed(std::string_view text) { return std::string(api::list::trim_white_space(text)); }

}  // namespace

VnTemplateCreate VnTemplateCreate::from(const api::schema::CreateVnTemplateRequest& request) {
    return VnTemplateCreate{request.name.text, trimmed(request.description), request.config};
}

VnTemplateUpdate VnTemplateUpdate::from(const api::schema::UpdateVnTemplateRequest& request) {
    VnTemplateUpdate update;
    if (request.name) update.name = request.name->text;
    // A description of blanks alone becomes an empty text but still counts as given.
    if (request.description) update.description = trimmed(*request.description);
    update.config = request.config;
    return update;
}

}  // namespace quelm_controller::dto::compute
