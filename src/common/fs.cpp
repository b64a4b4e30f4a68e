#include "common/fs.hpp"

#include "common/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/crypto.hpp"

namespace velk::fs {
namespace {

[[noreturn]] void throw_os(const std::string& what, const stdfs::path& p, int err) {
    throw OSError(what + " " + p.string() + ": " + std::strerror(err));
}

// Writes everything to a temporary file; on failure the descriptor is closed and the partly
// written file removed, so no half-written file stays behind.
void write_all(int fd, std::string_view content, const stdfs::path& p) {
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(p.c_str());
            throw_os("Nie można zapisać pliku", p, err);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

// Flushes a temporary file to disk and closes it; on failure it is removed.
void sync_and_close(int fd, const stdfs::path& p) {
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(p.c_str());
        throw_os("Nie można zapisać pliku", p, err);
    }
    ::close(fd);
}

}  // namespace

void write_file_atomic(const stdfs::path& path, std::string_view content) {
    std::error_code ec;
    if (path.has_parent_path()) stdfs::create_directories(path.parent_path(), ec);
    static constexpr char hex[] = "0123456789abcdef";
    std::string suffix;
    for (auto b : crypto::random_bytes(6)) {
        suffix += hex[b >> 4];
        suffix += hex[b & 15];
    }
    stdfs::path tmp = path;
    tmp += ".tmp-" + suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw_os("Nie można utworzyć pliku", tmp, errno);
    // Keep the mode of an existing target (owner-only files stay owner-only).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    write_all(fd, content, tmp);
    sync_and_close(fd, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw_os("Nie można zastąpić pliku", path, err);
    }
}

bool create_exclusive(const stdfs::path& path, std::string_view content, bool owner_only) {
    std::error_code ec;
    if (path.has_parent_path()) stdfs::create_directories(path.parent_path(), ec);
    // Write under a private name first and link it into place, so a reader never sees a part.
    stdfs::path tmp = path;
    std::string suffix;
    static constexpr char hex[] = "0123456789abcdef";
    for (auto b : crypto::random_bytes(6)) {
        suffix += hex[b >> 4];
        suffix += hex[b & 15];
    }
    tmp += ".new-" + suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) throw_os("Nie można utworzyć pliku", tmp, errno);
    if (owner_only) ::fchmod(fd, 0600);
    write_all(fd, content, tmp);
    sync_and_close(fd, tmp);
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return true;
    if (err == EEXIST) return false;
    throw_os("Nie można utworzyć pliku", path, err);
}

bool rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
#ifdef SYS_renameat2
    long rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /*RENAME_NOREPLACE*/);
    if (rc == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throw_os("Nie można zmienić nazwy pliku", from, errno);
#endif
    // File systems without renameat2: link + unlink keeps the no-replace promise for files.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    throw_os("Nie można zmienić nazwy pliku", from, errno);
}

stdfs::path unique_free_name(const stdfs::path& folder, const std::string& file_name) {
    stdfs::path candidate = folder / file_name;
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(candidate, ec))) return candidate;
    stdfs::path name(file_name);
    std::string stem = name.stem().string();
    std::string ext = name.extension().string();
    for (int i = 1;; ++i) {
        candidate = folder / (stem + "_" + std::to_string(i) + ext);
        if (!stdfs::exists(stdfs::symlink_status(candidate, ec))) return candidate;
    }
}

std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_os("Nie można odczytać pliku", path, errno ? errno : ENOENT);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw_os("Nie można odczytać pliku", path, errno);
    return data;
}

std::string_view platform_line_end() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

}  // namespace velk::fs

namespace velk::fs {

bool stays_inside_root(const stdfs::path& root, const stdfs::path& path) {
    std::error_code ec;
    stdfs::path r = stdfs::absolute(root, ec).lexically_normal();
    if (ec) return false;
    stdfs::path p = stdfs::absolute(path, ec).lexically_normal();
    if (ec) return false;
    auto ri = r.begin(), re = r.end();
    // A trailing separator leaves an empty last element; it names no folder of its own.
    if (ri != re && std::prev(re)->empty()) --re;
    auto pi = p.begin();
    for (; ri != re; ++ri, ++pi) {
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

stdfs::path create_numbered_file(const stdfs::path& folder, const std::string& file_name, std::string_view content,
                                 int max_number) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string suffix;
    for (auto b : crypto::random_bytes(8)) {
        suffix += hex[b >> 4];
        suffix += hex[b & 15];
    }
    // A short private name of its own, so a long target name cannot push it past the limit.
    stdfs::path tmp = folder / (".velk-new-" + suffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw_os("Nie można utworzyć pliku", tmp, errno);
    write_all(fd, content, tmp);
    sync_and_close(fd, tmp);
    stdfs::path name(file_name);
    const std::string stem = name.stem().string();
    const std::string ext = name.extension().string();
    try {
        for (int n = 0; n <= max_number; ++n) {
            stdfs::path candidate = folder / (n == 0 ? file_name : stem + "_" + std::to_string(n) + ext);
            if (rename_no_replace(tmp, candidate)) return candidate;
        }
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    ::unlink(tmp.c_str());
    return {};
}

}  // namespace velk::fs

namespace velk::fs {

std::string with_platform_line_ends(std::string_view text) {
    const std::string_view eol = platform_line_end();
    if (eol == "\n") return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += eol;
        else out += c;
    }
    return out;
}

}  // namespace velk::fs
