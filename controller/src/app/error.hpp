// The failure that ends the controller's start-up, as the entry prints it.
#pragma once

#include <string>

namespace quelm_controller::app {

class AppError {
public:
    // A failure that is only a message: printed in double quotes.
    static AppError message(std::string text) { return AppError(std::move(text), true); }
    // A failure with a rendering of its own (e.g. a configuration error): printed as it is.
    static AppError diagnostic(std::string text) { return AppError(std::move(text), false); }

    const std::string& text() const { return text_; }
    // What follows "Error: " on standard error.
    std::string rendering() const;

private:
    AppError(std::string text, bool quoted) : text_(std::move(text)), quoted_(quoted) {}
    std::string text_;
    bool quoted_;
};

}  // namespace quelm_controller::app
