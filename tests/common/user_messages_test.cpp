// What the user reads when ordinary things fail, each failure produced for real: a Polish sentence
// first, the library's or the system's own text at most as detail after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/documents/reporting.hpp"
#include "common/pdf.hpp"
#include "common/xml.hpp"
#include "platform/system_error.hpp"
#include "support/error_message.hpp"
#include "support/temp_dir.hpp"

namespace velk {
namespace {

namespace stdfs = std::filesystem;

using test::message_of;

bool write_all(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Where the child's world is made: `setup` in the child (a namespace, a mount, another user)
// returns "" when it worked or says why it could not; the child then runs `work` and hands back
// the message of what it threw. The answer starts with "setup: " when the world could not be made.
std::string in_child(const std::function<std::string()>& setup, const std::function<void()>& work) {
    int channel[2];
    if (::pipe(channel) != 0) return "setup: pipe";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const std::string refused = setup();
        write_all(channel[1], refused.empty() ? message_of(work) : "setup: " + refused);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write_all(fd, text);
    ::close(fd);
    return ok;
}

// A mount namespace of the child's own (with a user namespace for a user who may not mount)
// where `folder` is a small fresh tmpfs.
std::function<std::string()> small_disk(const stdfs::path& folder, unsigned long flags) {
    return [folder, flags]() -> std::string {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (uid != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no user namespace";
            write_file("/proc/self/setgroups", "deny");
            if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return "no id map";
        } else if (::unshare(CLONE_NEWNS) != 0) {
            return "no mount namespace";
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts not private";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", flags, "size=64k") != 0) return "no tmpfs";
        return "";
    };
}

// The child works as a user without rights to the folder (root gives them up; any other user is
// refused by the folder's mode already).
std::function<std::string()> without_rights(const stdfs::path& folder) {
    return [folder]() -> std::string {
        if (::geteuid() != 0) {
            stdfs::permissions(folder, stdfs::perms::owner_read | stdfs::perms::owner_exec);
            return "";
        }
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            return "cannot give up root";
        return "";
    };
}

pdf::Document one_page() {
    pdf::Document doc;
    doc.blocks.push_back(pdf::Paragraph{"Faktura <b>FV/1/2026</b>", {}, {}});
    return doc;
}

void fill_disk(const stdfs::path& folder) {
    const int fd = ::open((folder / "wypelnienie").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
}

TEST(UserMessages, OrdinaryFailuresSayInPolishWhatWentWrong) {
    test::TempDir dir;
    test::write_text(dir / "uszkodzona.xml", "<Faktura>\n  <P_2>FV/1/2026</P_2>\n  <P_1>2026-01-02</Faktura>\n");
    test::write_text(dir / "urwana.xml", "<Faktura>\n  <P_2>FV/1/2026");
    stdfs::create_directories(dir / "dysk");
    stdfs::create_directories(dir / "zamkniety");
    // Another user may reach the folder, but not write in it.
    stdfs::permissions(dir.path(), stdfs::perms(0755));
    stdfs::permissions(dir / "zamkniety", stdfs::perms(0755));
    const stdfs::path long_name = dir / (std::string(300, 'f') + ".pdf");
    const stdfs::path full_pdf = dir / "dysk" / "faktura.pdf";
    const stdfs::path closed_pdf = dir / "zamkniety" / "faktura.pdf";
    struct Case {
        const char* what;
        std::function<std::string()> shown;
        std::string starts_with;
    };
    const std::vector<Case> cases = {
        {"damaged XML",
         [&] { return message_of([&] { reporting::parse_invoice_xml(dir / "uszkodzona.xml"); }); },
         "Plik XML jest uszkodzony lub niepełny (wiersz 3: "},
        {"cut-off XML", [&] { return message_of([&] { reporting::parse_invoice_xml(dir / "urwana.xml"); }); },
         "Plik XML jest uszkodzony lub niepełny (wiersz 2: "},
        {"missing XML", [&] { return message_of([&] { reporting::parse_invoice_xml(dir / "brak.xml"); }); },
         "Nie można odczytać pliku " + (dir / "brak.xml").string() + ": nie ma takiego pliku ani folderu"},
        {"PDF under a name too long", [&] { return message_of([&] { pdf::render(one_page(), long_name); }); },
         "Nie można zapisać pliku PDF " + long_name.string() + ": za długa nazwa lub ścieżka"},
        {"PDF on a full disk",
         [&] {
             return in_child(small_disk(dir / "dysk", 0), [&] {
                 fill_disk(dir / "dysk");
                 pdf::render(one_page(), full_pdf);
             });
         },
         "Nie można zapisać pliku PDF " + full_pdf.string() + ": brak miejsca na dysku"},
        {"folder on a read-only disk",
         [&] { return in_child(small_disk(dir / "dysk", MS_RDONLY), [&] { platform::make_folders(dir / "dysk" / "upo"); }); },
         "Nie można utworzyć folderu " + (dir / "dysk" / "upo").string() + ": dysk tylko do odczytu"},
        {"folder without rights",
         [&] { return in_child(without_rights(dir / "zamkniety"), [&] { platform::make_folders(dir / "zamkniety" / "upo"); }); },
         "Nie można utworzyć folderu " + (dir / "zamkniety" / "upo").string() + ": brak uprawnień"},
        {"PDF in a folder without rights",
         [&] { return in_child(without_rights(dir / "zamkniety"), [&] { pdf::render(one_page(), closed_pdf); }); },
         "Nie można zapisać pliku PDF " + closed_pdf.string() + ": brak uprawnień"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.shown();
        if (shown.rfind("setup: ", 0) == 0) {
            ADD_FAILURE() << c.what << ": the test could not make its world (" << shown << ")";
            continue;
        }
        EXPECT_EQ(shown.rfind(c.starts_with, 0), 0u) << c.what << ": " << shown;
        for (const char* english : {"error while writing", "Permission denied", "No such file", "filesystem error",
                                    "Read-only file system", "No space left"})
            EXPECT_EQ(shown.find(english), std::string::npos) << c.what << ": " << shown;
    }
    // The library's own description stays on the error for the validation report.
    try {
        xml::parse_memory("<Faktura>\n<P_2>FV</Faktura>", "f.xml");
        ADD_FAILURE() << "parsed";
    } catch (const xml::ParseError& e) {
        EXPECT_NE(e.description().find(", line 2, column "), std::string::npos) << e.description();
    }
}

}  // namespace
}  // namespace velk
