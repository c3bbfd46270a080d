/*
 * Fills a small array with descriptors on /dev/null, where -1 marks an empty slot, and frees them
 * together, so that between calls the array is either full or empty.
 */
#include "lib/http/DescriptorReserve.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace http {

namespace {
int openSpare() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
}  // namespace

DescriptorReserve::DescriptorReserve() {
    fds_.fill(-1);
    (void)Refill();
}

DescriptorReserve::~DescriptorReserve() {
    Release();
}

void DescriptorReserve::Release() {
    for (int& fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool DescriptorReserve::Refill() {
    for (int& fd : fds_) {
        if (fd < 0) fd = openSpare();
        if (fd < 0) {
            Release();
            return false;
        }
    }
    const int probe = openSpare();
    if (probe < 0) {
        Release();
        return false;
    }
    ::close(probe);
    return true;
}

bool DescriptorReserve::Held() const {
    // The first slot speaks for the rest, since a failed refill empties them all.
    return fds_[0] >= 0;
}

}  // namespace http
