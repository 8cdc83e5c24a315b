/*
 * Reads a whole file into memory through POSIX calls and returns either its bytes or a text made
 * from errno.
 */
#include "quelm/common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelm_common::file {

tl::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(os_error_text(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that arrives before any data only interrupts the read, so it is tried
            // again.
            if (errno == EINTR) continue;
            // close may change errno, so the read's error is kept first.
            int err = errno;
            ::close(fd);
            return tl::unexpected(os_error_text(err));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace quelm_common::file
