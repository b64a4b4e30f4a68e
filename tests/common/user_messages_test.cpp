// What the user reads when ordinary things fail, each failure produced for real: a Polish sentence
// first, the library's or the system's own text at most as detail after it.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/documents/reporting.hpp"
#include "common/pdf.hpp"
#include "common/xml.hpp"
#include "platform/system_error.hpp"
#include "support/child_world.hpp"
#include "support/error_message.hpp"
#include "support/temp_dir.hpp"

namespace velk {
namespace {

namespace stdfs = std::filesystem;

using test::fill_disk;
using test::in_child;
using test::message_of;
using test::small_disk;
using test::without_rights;

pdf::Document one_page() {
    pdf::Document doc;
    doc.blocks.push_back(pdf::Paragraph{"Faktura <b>FV/1/2026</b>", {}, {}});
    return doc;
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
