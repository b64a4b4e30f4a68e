/*
 * Runs a piece of test work in a forked child whose surroundings have been made hostile: a tiny
 * disk, or a folder without write rights. The setup functions return an empty string on success or
 * the reason they could not work, and the child sends one text back through a pipe. Mounts and
 * dropped rights end with the child, so the test process keeps its own.
 */
#include "support/child_world.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/error_message.hpp"

namespace velk::test {
namespace {

namespace stdfs = std::filesystem;

bool write_all(int fd, const std::string& text) {
    // write() may take only part of the text, so it goes on from what is done.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_file(const char* path, const std::string& text) {
    // No O_CREAT: it is used for /proc entries, which already exist.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write_all(fd, text);
    ::close(fd);
    return ok;
}

}  // namespace

std::string report_from_child(const std::function<std::string()>& setup, const std::function<std::string()>& work) {
    int channel[2];
    if (::pipe(channel) != 0) return "setup: pipe";
    // Text still buffered would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const std::string refused = setup();
        // The work runs only when setup gave no reason against it; the "setup: " prefix lets a
        // test tell a missing precondition from a result.
        write_all(channel[1], refused.empty() ? work() : "setup: " + refused);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char buffer[512];
    // Reads until the child's end closes, and before waiting for it: a child with an answer larger
    // than the pipe holds would otherwise block for ever.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

std::string in_child(const std::function<std::string()>& setup, const std::function<void()>& work) {
    return report_from_child(setup, [&] { return message_of(work); });
}

std::function<std::string()> small_disk(const stdfs::path& folder, unsigned long flags, const std::string& size) {
    // Captured by copy, since the function runs after small_disk has returned.
    return [folder, flags, size]() -> std::string {
        // Taken before unshare, because in the new namespace the ids are unmapped until the maps
        // are written.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (uid != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no user namespace";
            // The kernel wants this before it lets an unprivileged process write gid_map.
            write_file("/proc/self/setgroups", "deny");
            // "0 1000 1" maps one id: user 1000 outside is root inside, which allows the mount.
            if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return "no id map";
        } else if (::unshare(CLONE_NEWNS) != 0) {
            return "no mount namespace";
        }
        // Keeps the tmpfs mount from spreading to the rest of the machine.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts not private";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", flags, ("size=" + size).c_str()) != 0) return "no tmpfs";
        return "";
    };
}

std::function<std::string()> without_rights(const stdfs::path& folder) {
    return [folder]() -> std::string {
        if (::geteuid() != 0) {
            // Changes the folder itself, so unlike the branch for root this outlasts the child.
            stdfs::permissions(folder, stdfs::perms::owner_read | stdfs::perms::owner_exec);
            return "";
        }
        // Root is not held back by mode bits, so it is given up instead. The user id goes last, as
        // the groups can no longer be changed without it.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            return "cannot give up root";
        return "";
    };
}

void fill_disk(const stdfs::path& folder) {
    const int fd = ::open((folder / "wypelnienie").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Whole blocks first for speed; the loop ends at the first write that fails.
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    // What is left is smaller than a block: take it byte by byte.
    while (fd >= 0 && ::write(fd, "x", 1) > 0) {
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace velk::test
