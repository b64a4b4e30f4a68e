#pragma once
// Making a company the active one, as the header's company selector and the company window's
// "Ustaw jako aktywną" both do it: the engine's switch, and after a failure the database's answer
// whether the chosen company is active now. The window follows what the database holds, never
// what the failure suggests.
#include "common/json_text.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velk::gui {

// Said when a write the window starts finds the database held by another program.
inline constexpr const char* kDatabaseBusy = "Baza danych jest zajęta przez inny program — spróbuj za chwilę.";

// How a switch reaches the database: the engine's switch and its reading of the active company.
// Tests stand in steps that stage a database another program holds (a database in WAL mode
// refuses reads only in states a test cannot make while the window holds its connections).
struct CompanySwitchSteps {
    // empty: set_active_company; `order` as set_active_company gives it
    std::function<Record(long long company_id, long long* order)> set_active;
    std::function<std::optional<Record>()> read_active;  // empty: get_active_company(false)
    std::function<long long()> read_order;               // empty: company_switch_order
};

// What became of a switch.
struct CompanySwitch {
    // The database holds the chosen company as the active one (`company` is its record).
    bool switched = false;
    std::optional<Record> company;
    // Where the database put the switch that made `company` active in its order of switches
    // (company_switch_order); 0 when not known.
    long long order = 0;
    // Switched, but the switch met a busy database after the database took it: whether the
    // company's working folders were made is told by the next reading of the company (which
    // makes them), not by `error`.
    bool folders_unchecked = false;
    // Not switched: another program held the database; nothing changed.
    bool database_busy = false;
    // Not switched: the company is gone or disabled; nothing changed.
    bool refused = false;
    // The switch met a database another program held, and so did the reading of which company is
    // active after it: the database may hold either company. The window reads again until the
    // database answers.
    bool outcome_unknown = false;
    // Why the switch failed; with `switched`, what failed after the database took it (the
    // company's working folders). Never a busy database's text once the company is switched.
    std::string error;
};

// Makes `company_id` the active company (set_active_company, with its working folders) and, when
// that fails in any way but the working folders, asks the database which company is active. The
// caller holds the company work lock. Any thread.
CompanySwitch switch_active_company(long long company_id, const CompanySwitchSteps& steps = {});

// The box after a switch that the database took but whose working folders could not be made.
std::string switched_without_folders_text(const Record& company, const std::string& error);

// The status line after the window has moved to `company`, and after its last company is gone.
std::string active_company_status(const Record& company);
inline constexpr const char* kNoActiveCompanyStatus = "Brak aktywnej firmy. Dodaj firmę i token KSeF.";

}  // namespace velk::gui
