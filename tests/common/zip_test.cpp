// The ZIP building block and the path helpers: libzip both ways, python3 zipfile and unzip as
// outside writer and reader.
#include "common/fs.hpp"
#include "common/zip.hpp"
#include "platform/system_error.hpp"
#include "support/error_message.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>

namespace vzip = velk::zip;
namespace stdfs = std::filesystem;
using velk::test::message_of;
using velk::test::shell;
using velk::test::read_text;
using velk::test::write_text;

// Writes a large file, a short text and an empty member, then reads them back twice: with unzip as
// an independent reader and with Reader, so a mistake shared by Writer and Reader still shows.
TEST(Zip, StreamedMembersReadBackWithNamesSizesAndModes) {
    velk::test::TempDir dir;
    // Three whole blocks and 17 bytes more, so the content ends inside a block.
    std::string big(3 * vzip::kBlock + 17, 'a');
    // Marks the long run of 'a' with a changing letter: index 0 gets 'b', index 4099 gets 'b' + 19
    // = 'u'. A block lost, repeated or swapped would then alter the comparison below.
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('b' + i % 20);
    write_text(dir / "big.bin", big);
    stdfs::path file = dir / "out.zip";
    {
        vzip::Writer writer(file, /*owner_only=*/true);
        writer.add_file("dane/big.bin", dir / "big.bin");
        writer.add_bytes("zażółć.txt", "gęśla");
        writer.add_bytes("pusty", "");
        writer.close();
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int status = 0;
    std::string tested = shell("unzip -t '" + file.string() + "'", &status);
    EXPECT_EQ(status, 0) << tested;
    // Sizes unknown in advance: the local headers carry ZIP64 fields (version 4.5 to extract).
    std::string raw = read_text(file);
    ASSERT_GT(raw.size(), 34u);
    EXPECT_EQ(raw[4], 45);
    // The fixed local header is 30 bytes and the name "dane/big.bin" 12, so the extra field starts
    // at byte 42. Its id is little-endian; the length 2 is passed because the second byte is a
    // NUL.
    EXPECT_EQ(raw.substr(30 + 12, 2), std::string("\x01\x00", 2));  // first extra field: ZIP64

    vzip::Reader reader(file);
    ASSERT_EQ(reader.entries().size(), 3u);
    const vzip::Entry* e = reader.find("zażółć.txt");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 6u + 1u);  // "gęśla": ę and ś take two bytes each
    EXPECT_EQ(e->unix_mode & S_IFMT, static_cast<unsigned>(S_IFREG));
    EXPECT_FALSE(e->is_symlink());
    EXPECT_EQ(reader.read_all(*e, 100), "gęśla");
    // The limit is inclusive: a limit equal to the size is enough, here for the big member and on
    // the next line with 0 for the empty one.
    EXPECT_EQ(reader.read_all(*reader.find("dane/big.bin"), big.size()), big);
    EXPECT_EQ(reader.read_all(*reader.find("pusty"), 0), "");
    // A limit below the entry's size stops the read.
    try {
        reader.read_all(*reader.find("dane/big.bin"), 1000);
        ADD_FAILURE() << "no error";
    } catch (const vzip::ZipError& error) {
        EXPECT_EQ(error.kind(), vzip::ZipError::Kind::oversize);
    }
}

TEST(Zip, WriterNeverReplacesAndCleansUpAfterAFailingReader) {
    velk::test::TempDir dir;
    write_text(dir / "istnieje.zip", "moje");
    // The refusal comes from the constructor, before a member is added, and the old content must
    // survive it.
    EXPECT_EQ(message_of([&] { vzip::Writer w(dir / "istnieje.zip"); }),
              "Nie można utworzyć pliku " + (dir / "istnieje.zip").string() + ": plik lub folder o tej nazwie już istnieje");
    EXPECT_EQ(read_text(dir / "istnieje.zip"), "moje");

    vzip::Writer writer(dir / "nowy.zip");
    writer.add_bytes("a", "1");
    // The callback that makes the reader runs in close(), not in add(), so its exception surfaces
    // there with its own text.
    writer.add("b", []() -> vzip::ChunkReader { throw velk::ValueError("Brak pliku b"); });
    EXPECT_EQ(message_of([&] { writer.close(); }), "Brak pliku b");
    // The one entry left is istnieje.zip: neither nowy.zip nor a partly written file remains after
    // the failed close.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST(Zip, WriterSaysInPolishWhyTheDiskRefusedTheArchive) {
    velk::test::TempDir dir;
    // 256 KiB is four times the file size limit set below.
    std::string noise(256 * 1024, '\0');
    // A fixed start gives the same bytes on each run. It must not be zero, since shifts and XOR
    // would keep zero at zero.
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {  // incompressible, so the archive outgrows the limit below
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    const stdfs::path file = dir / "kopia.zip";
    vzip::Writer writer(file);
    writer.add_bytes("dane.bin", noise);
    // The system refuses to let the archive grow past 64 KiB, as a full disk refuses a write.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which the
    // writer can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit stays as it was, so the process may raise the soft one again afterwards.
    struct rlimit small = before;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The message is kept and checked after the limit is restored, because the limit holds for
    // every file this process writes, the test's own output included.
    std::string message = message_of([&] { writer.close(); });
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(message, "Nie można zapisać archiwum ZIP " + file.string() + ": plik przekroczył największy dozwolony rozmiar");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 0);
}

TEST(Zip, ReaderReportsDuplicatesCrcFaultsAndLinks) {
    velk::test::TempDir dir;
    // Python's zipfile accepts what the reader must notice: one name twice, and a link, whose Unix
    // mode sits in the upper 16 bits of external_attr. ZIP_STORED leaves HELLOHELLO readable in
    // the archive, so a replacement of equal length changes the data but not the recorded CRC.
    write_text(dir / "make.py", R"PY(
import sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(d + "/dup.zip", "w") as z:
    z.writestr("a", "1")
    z.writestr("a", "2")
with zipfile.ZipFile(d + "/crc.zip", "w", zipfile.ZIP_STORED) as z:
    z.writestr("a", "HELLOHELLO")
raw = open(d + "/crc.zip", "rb").read().replace(b"HELLOHELLO", b"HELLOJELLO")
open(d + "/crc.zip", "wb").write(raw)
with zipfile.ZipFile(d + "/link.zip", "w") as z:
    info = zipfile.ZipInfo("link")
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    z.writestr(info, "/etc/passwd")
    z.writestr("folder/", "")
)PY");
    int status = 0;
    std::string made = shell("/usr/bin/python3 '" + (dir / "make.py").string() + "' '" + dir.path().string() + "'", &status);
    ASSERT_EQ(status, 0) << made;

    // Gives -1 when nothing is thrown, hence the casts to int. Another type of exception passes
    // through and fails the test.
    auto kind_of = [](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const vzip::ZipError& e) {
            return static_cast<int>(e.kind());
        }
        return -1;
    };
    // A duplicate name is refused on opening, while the archive with the wrong CRC opens and fails
    // when the member is read.
    EXPECT_EQ(kind_of([&] { vzip::Reader r(dir / "dup.zip"); }), static_cast<int>(vzip::ZipError::Kind::duplicate_name));
    vzip::Reader crc(dir / "crc.zip");
    EXPECT_EQ(kind_of([&] { crc.read_all(crc.entries()[0], 100); }), static_cast<int>(vzip::ZipError::Kind::crc));
    vzip::Reader link(dir / "link.zip");
    EXPECT_TRUE(link.find("link")->is_symlink());
    EXPECT_TRUE(link.find("folder/")->is_directory());
    write_text(dir / "nie.zip", "to nie jest zip");
    EXPECT_EQ(kind_of([&] { vzip::Reader r(dir / "nie.zip"); }), static_cast<int>(vzip::ZipError::Kind::other));
}

TEST(PathsInsideRoot, JoinAndCompareByComponents) {
    const stdfs::path root = "/dane/archiwum";
    struct Case {
        std::string relative;
        std::string expected;  // empty: refused
    };
    // Paths are judged after ".." is resolved: "a/../b" stays inside, "a/../../x" climbs one level
    // above the root. The empty path and "." would name the root itself and are refused too.
    for (const auto& c : std::vector<Case>{{"a/b.xml", "/dane/archiwum/a/b.xml"},
                                           {"a/../b", "/dane/archiwum/b"},
                                           {"./a", "/dane/archiwum/a"},
                                           {"../x", ""},
                                           {"a/../../x", ""},
                                           {"/etc/passwd", ""},
                                           {"", ""},
                                           {".", ""}}) {
        auto joined = velk::fs::join_inside(root, c.relative);
        EXPECT_EQ(joined ? joined->string() : "", c.expected) << c.relative;
    }
    EXPECT_TRUE(velk::fs::lies_inside("/dane/archiwum", "/dane/archiwum/1/x"));
    EXPECT_TRUE(velk::fs::lies_inside("/dane/archiwum/", "/dane/archiwum/1"));
    EXPECT_TRUE(velk::fs::lies_inside("/", "/1/x"));
    // A comparison of plain text would accept this one, as "/dane/archiwum" is a prefix of
    // "/dane/archiwum2". The next line shows that a folder does not lie inside itself.
    EXPECT_FALSE(velk::fs::lies_inside("/dane/archiwum", "/dane/archiwum2/1"));
    EXPECT_FALSE(velk::fs::lies_inside("/dane/archiwum", "/dane/archiwum"));
    EXPECT_FALSE(velk::fs::lies_inside("/dane/archiwum", "/dane"));
}
