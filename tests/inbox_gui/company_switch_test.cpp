// What a company switch makes of the engine's failures without a display: the switch's own
// failure and the database's answer afterwards, with the database's steps stood in (a busy
// database is staged by throwing what SQLite's busy answer becomes).
#include "app/companies/company_folders_error.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"
#include "inbox_gui/window/company_switch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

using namespace velk;
using namespace velk::gui;

namespace {

const Record kChosen = {{"id", 2}, {"name", "Beta"}, {"nip", "2222222222"}, {"active", 1}};
const Record kOther = {{"id", 1}, {"name", "Alfa"}, {"nip", "1111111111"}, {"active", 1}};
constexpr const char* kBusyText = "Baza danych jest zajęta (test).";
constexpr const char* kFolderText = "Nie można utworzyć folderu /x: część ścieżki nie jest folderem";

[[noreturn]] void busy() { throw DbError(kBusyText, SQLITE_BUSY); }

}  // namespace

TEST(CompanySwitchOutcome, TheSwitchAndTheDatabaseReadingAfterItDecideTogether) {
    using Set = std::function<Record(long long, long long*)>;
    using Read = std::function<std::optional<Record>()>;
    // The engine stores the switch as the 5th of its order; the database's last switch reads as
    // the 7th.
    const Set switches = [](long long, long long* order) {
        *order = 5;
        return kChosen;
    };
    const Set switch_busy = [](long long, long long*) -> Record { busy(); };
    const Set folders_fail = [](long long, long long* order) -> Record {
        *order = 5;
        throw CompanyFoldersError(kChosen, kFolderText);
    };
    const Set refused = [](long long, long long*) -> Record { throw ValueError("Nie znaleziono aktywnej firmy"); };
    const Set other_failure = [](long long, long long*) -> Record {
        throw DbError("Uszkodzona baza danych.", SQLITE_CORRUPT);
    };
    const Read reads_chosen = [] { return std::optional<Record>(kChosen); };
    const Read reads_other = [] { return std::optional<Record>(kOther); };
    const Read read_busy = []() -> std::optional<Record> { busy(); };
    struct Case {
        const char* name;
        Set set_active;
        Read read_active;
        bool switched, folders_unchecked, database_busy, refused, unknown;
        std::string error;
        long long order = 0;  // where the switch that made the chosen company active stands
    };
    const std::vector<Case> cases{
        {"switched", switches, read_busy, true, false, false, false, false, "", 5},
        // Both the switch and the reading met the busy database: either company may be active.
        {"switch and reading busy", switch_busy, read_busy, false, false, false, false, true, kBusyText},
        {"switch busy, database kept its company", switch_busy, reads_other, false, false, true, false, false,
         kBusyText},
        // Stored before the busy database stopped it: no busy text stands as the folders' reason.
        {"switch busy, database took it", switch_busy, reads_chosen, true, true, false, false, false, "", 7},
        // The engine says the switch is stored: the folders' reason, whatever the reading meets.
        {"folders failed, reading busy", folders_fail, read_busy, true, false, false, false, false, kFolderText, 5},
        {"folders failed, reading answers", folders_fail, reads_chosen, true, false, false, false, false, kFolderText,
         5},
        {"refused, reading busy", refused, read_busy, false, false, false, true, false, "Nie znaleziono aktywnej firmy"},
        {"other failure, reading busy", other_failure, read_busy, false, false, false, false, false,
         "Uszkodzona baza danych."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CompanySwitch out = switch_active_company(2, {c.set_active, c.read_active, [] { return 7LL; }});
        EXPECT_EQ(out.switched, c.switched);
        EXPECT_EQ(out.folders_unchecked, c.folders_unchecked);
        EXPECT_EQ(out.database_busy, c.database_busy);
        EXPECT_EQ(out.refused, c.refused);
        EXPECT_EQ(out.outcome_unknown, c.unknown);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.order, c.order);
        EXPECT_EQ(out.company.has_value(), c.switched);
        if (out.company) {
            EXPECT_EQ(text_of(*out.company, "name"), "Beta");
        }
    }
}

TEST(CompanySwitchOutcome, TheStatusLineNamesTheCompany) {
    EXPECT_EQ(active_company_status(kChosen), "Aktywna firma: Beta (2222222222).");
}
