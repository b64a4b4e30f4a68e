/*
 * Holds an exclusive flock for as long as a FileLock object lives. Both ways of taking it run
 * through the private constructor, which opens the file and then either waits or gives up at once.
 */
#include "platform/file_lock.hpp"
#include "platform/system_error.hpp"

#include "platform/error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velk::platform {

// Owns the descriptor, so a constructor that throws after opening still closes the file.
struct FileLock::Held {
    int fd = -1;
    ~Held() {
        if (fd >= 0) ::close(fd);  // closing releases the lock
    }
};

FileLock::FileLock(const std::filesystem::path& path, bool wait) : held_(std::make_unique<Held>()) {
    held_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (held_->fd < 0)
        throw_system_error("Nie można otworzyć pliku blokady", path, errno);
    // A signal can interrupt the wait, which then starts again.
    while (::flock(held_->fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (!wait && errno == EWOULDBLOCK) {
            held_.reset();  // somebody else holds it
            return;
        }
        throw_system_error("Nie można zablokować pliku", path, errno);
    }
}

FileLock::FileLock(const std::filesystem::path& path) : FileLock(path, true) {}

std::unique_ptr<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    // Plain `new`, since make_unique cannot reach the private constructor.
    std::unique_ptr<FileLock> lock(new FileLock(path, false));
    if (!lock->held_) return nullptr;
    return lock;
}

// Defined here because Held is incomplete in the header.
FileLock::~FileLock() = default;

}  // namespace velk::platform
