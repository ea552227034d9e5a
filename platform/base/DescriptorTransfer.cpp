#include "platform/base/DescriptorTransfer.h"

#include <cerrno>

#include <unistd.h>

namespace tess {

bool transferWholeAt(int fd, std::uint8_t* data, std::size_t size, off_t offset, bool writes)
{
    std::size_t done = 0;
    while (done < size) {
        const auto at = offset + static_cast<off_t>(done);
        const ssize_t n =
            writes ? ::pwrite(fd, data + done, size - done, at) : ::pread(fd, data + done, size - done, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace tess
