/*
 * Renders a start-up failure, quoting plain messages and leaving diagnostics unchanged.
 */
#include "app/error.hpp"

#include <quelm/common/serde/error.hpp>

namespace quelm_controller::app {

std::string AppError::rendering() const { return quoted_ ? quelm_common::serde::quoted(text_) : text_; }

}  // namespace quelm_controller::app
