#pragma once
// Making a company the active one, as the header's company selector and the company window's
// "Ustaw jako aktywną" both do it: the engine's switch, and after a failure the database's answer
// whether the chosen company is active now. The window follows what the database holds, never
// what the failure suggests.
#include "common/json_text.hpp"

#include <optional>
#include <string>

namespace velk::gui {

// Said when a write the window starts finds the database held by another program.
inline constexpr const char* kDatabaseBusy = "Baza danych jest zajęta przez inny program — spróbuj za chwilę.";

// What became of a switch.
struct CompanySwitch {
    // The database holds the chosen company as the active one (`company` is its record).
    bool switched = false;
    std::optional<Record> company;
    // Not switched: another program held the database; nothing changed.
    bool database_busy = false;
    // Not switched: the company is gone or disabled; nothing changed.
    bool refused = false;
    // Why the switch failed; with `switched`, what failed after the database took it (the
    // company's working folders).
    std::string error;
};

// Makes `company_id` the active company (set_active_company, with its working folders) and, when
// that fails in any way, asks the database which company is active. The caller holds the company
// work lock. Any thread.
CompanySwitch switch_active_company(long long company_id);

// The box after a switch that the database took but whose working folders could not be made.
std::string switched_without_folders_text(const Record& company, const std::string& error);

}  // namespace velk::gui
