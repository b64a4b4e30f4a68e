#pragma once
// An exclusive lock on a file held between processes (flock on POSIX, a byte-range lock on
// Windows). The file is created when missing and is never removed, so every process locks the
// same file.
#include <filesystem>
#include <memory>

namespace velk::platform {

class FileLock {
public:
    // Blocks until the lock is held. Throws velk::OSError when the file cannot be opened or locked.
    explicit FileLock(const std::filesystem::path& path);
    // Takes the lock only when nobody holds it now: null when another holder has it. Throws
    // velk::OSError when the file cannot be opened.
    static std::unique_ptr<FileLock> try_lock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    struct Held;  // the platform's handle on the locked file
    // Without `wait`, leaves `held_` empty when another holder has the lock.
    FileLock(const std::filesystem::path& path, bool wait);
    std::unique_ptr<Held> held_;
};

}  // namespace velk::platform
