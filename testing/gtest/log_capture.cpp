#include "quelm/testing/log_capture.hpp"

#include "quelm/testing/support.hpp"

#include <quelm/common/log.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

namespace quelm_testing {

LogCapture::LogCapture(std::string_view filter) {
    quelm_common::log::init(filter);
    ::testing::internal::CaptureStdout();
}

LogCapture::~LogCapture() {
    if (!done_) text();
}

std::string LogCapture::so_far() const {
    if (done_) return out_;
    // While captured, descriptor 1 is the capture's file: read it afresh through its own
    // descriptor, after what the stream still buffers has gone out.
    std::fflush(stdout);
    std::ifstream file("/proc/self/fd/1", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool LogCapture::wait_for(std::string_view part, std::size_t count, std::chrono::milliseconds timeout) const {
    return eventually([&] { return occurrences(so_far(), part) >= count; }, timeout, std::chrono::milliseconds(5));
}

std::string LogCapture::text() {
    if (!done_) {
        done_ = true;
        out_ = ::testing::internal::GetCapturedStdout();
        quelm_common::log::init("");
        if (::testing::Test::HasFailure()) std::cerr << out_;
    }
    return out_;
}

}  // namespace quelm_testing
