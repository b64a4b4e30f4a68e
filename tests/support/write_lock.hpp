#pragma once
// A database held by another program: the sqlite3 shell, a second real process, in a write
// transaction until it ends.
#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace velk::test {

class ShellWriteLock {
public:
    // Starts the shell on `file` and opens its write transaction; the transaction holds once
    // write_locked(file) answers true.
    explicit ShellWriteLock(const std::string& file) {
        shell_ = ::popen(("exec /usr/bin/sqlite3 '" + file + "' >/dev/null").c_str(), "w");
        if (!shell_) throw std::runtime_error("no sqlite3 shell");
        std::fputs("BEGIN IMMEDIATE;\nUPDATE companies SET name = name;\n", shell_);
        std::fflush(shell_);
    }
    ~ShellWriteLock() { release(); }
    ShellWriteLock(const ShellWriteLock&) = delete;
    ShellWriteLock& operator=(const ShellWriteLock&) = delete;
    // Ends the shell; its transaction is rolled back.
    void release() {
        if (shell_) ::pclose(shell_);
        shell_ = nullptr;
    }

private:
    FILE* shell_ = nullptr;
};

// Whether a further connection is refused the write lock of `file` now.
inline bool write_locked(const std::string& file) {
    sqlite3* probe = nullptr;
    sqlite3_open(file.c_str(), &probe);
    const bool locked = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(probe);
    return locked;
}

}  // namespace velk::test
