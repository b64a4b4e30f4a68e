#include "platform/file_lock.hpp"

#include "common/error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velk::platform {

struct FileLock::Held {
    int fd = -1;
    ~Held() {
        if (fd >= 0) ::close(fd);  // closing releases the lock
    }
};

FileLock::FileLock(const std::filesystem::path& path) : held_(std::make_unique<Held>()) {
    held_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (held_->fd < 0)
        throw OSError("Nie można otworzyć pliku blokady " + path.string() + ": " + std::strerror(errno));
    while (::flock(held_->fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        throw OSError("Nie można zablokować pliku " + path.string() + ": " + std::strerror(errno));
    }
}

FileLock::~FileLock() = default;

}  // namespace velk::platform
