/*
 * Implements the stamp, exclusive-create, no-replace and folder-flush calls directly on POSIX
 * system calls. Failures come back as error codes in the generic category, so callers can compare
 * them with std::errc values. The functions keep no state between calls except the folder-sync
 * observer, which a mutex guards and an atomic flag announces.
 */
#include "platform/fs.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velk::platform {
namespace {

// The default argument reads errno at the call, so call it before anything else can change errno.
std::error_code last_error(int err = errno) { return std::error_code(err, std::generic_category()); }

std::mutex observer_mutex;
std::function<void(const std::filesystem::path&)> folder_sync_observer;
// Lets sync_folder skip the mutex while no observer is set.
std::atomic<bool> folder_sync_observed{false};

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) noexcept {
    FileStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        stamp.error = last_error();
        return stamp;
    }
    stamp.exists = true;
    stamp.directory = S_ISDIR(st.st_mode);
    stamp.size = static_cast<long long>(st.st_size);
    // For example, 2 s and 5 ns give 2000000005.
    stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return stamp;
}

WriteOutcome write_new_file(const std::filesystem::path& path, std::string_view content, bool owner_only,
                            const std::filesystem::path& mode_of, bool to_disk) noexcept {
    WriteOutcome outcome;
    // The umask may narrow this mode; the fchmod calls below are not subject to it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) {
        outcome.step = WriteOutcome::create;
        outcome.error = last_error();
        return outcome;
    }
    if (owner_only) {
        ::fchmod(fd, 0600);
    } else if (!mode_of.empty()) {
        // Keep the mode of the file this one replaces (owner-only files stay owner-only).
        struct stat st {};
        // The mask drops the file-type bits. If `mode_of` cannot be examined, the mode from open
        // stays.
        if (::stat(mode_of.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    }
    const char* data = content.data();
    size_t left = content.size();
    int err = 0;
    // One write may take only part of the data, so the loop advances by what was accepted.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Skipped after a failed write, so the first error is the one reported.
    if (err == 0 && to_disk && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    // Only a file created by this call gets here; one that already existed was turned away at open
    // and is not removed.
    if (err != 0) {
        // No half-written file stays behind.
        ::unlink(path.c_str());
        outcome.step = WriteOutcome::write;
        outcome.error = last_error(err);
    }
    return outcome;
}

std::error_code link_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    return last_error();
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
#ifdef SYS_renameat2
    const long rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /*RENAME_NOREPLACE*/);
    if (rc == 0) return {};
    // Only these two errors mean that this kind of rename is unavailable. Others, such as EEXIST,
    // are the answer itself.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
#endif
    // File systems without renameat2: link + unlink keeps the no-replace promise for files.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    ::unlink(from.c_str());
    return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) noexcept {
    // An empty path, as parent_path gives for a bare file name, stands for the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    int err = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno != EINVAL) err = errno;
        break;
    }
    ::close(fd);
    if (err != 0) return last_error(err);
    if (folder_sync_observed.load(std::memory_order_acquire)) {
        // The observer is copied under the lock and called outside it, so it may itself replace
        // the observer. It must not throw, because this function is noexcept.
        std::function<void(const std::filesystem::path&)> observer;
        {
            std::lock_guard lock(observer_mutex);
            observer = folder_sync_observer;
        }
        // It may have been cleared between the flag check and the lock.
        if (observer) observer(folder);
    }
    return {};
}

void set_folder_sync_observer(std::function<void(const std::filesystem::path& folder)> observer) {
    std::lock_guard lock(observer_mutex);
    // Flag and function change under one lock, so a reader that sees the flag early still waits
    // for the matching function.
    folder_sync_observed.store(static_cast<bool>(observer), std::memory_order_release);
    folder_sync_observer = std::move(observer);
}

}  // namespace velk::platform
