#include "inbox_gui/window/company_switch.hpp"

#include "app/companies/company_folders_error.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"

namespace velk::gui {

CompanySwitch switch_active_company(long long company_id, const CompanySwitchSteps& steps) {
    CompanySwitch out;
    bool switch_busy = false;
    try {
        out.company = steps.set_active ? steps.set_active(company_id, &out.order)
                                       : set_active_company(company_id, true, &out.order);
        out.switched = true;
        return out;
    } catch (const CompanyFoldersError& e) {
        // The engine took the switch and says so: only the company's working folders are missing.
        out.switched = true;
        out.company = e.company();
        out.error = current_error_text();
        return out;
    } catch (const DbError& e) {
        switch_busy = e.busy();
        out.database_busy = switch_busy;
        out.error = current_error_text();
    } catch (const ValueError&) {
        out.refused = true;
        out.error = current_error_text();
    } catch (const std::exception&) {
        out.error = current_error_text();
    }
    // The switch may have failed after the database took it (the settings, a busy database as
    // the new company was read back): the database says which company is active now.
    try {
        std::optional<Record> active = steps.read_active ? steps.read_active() : get_active_company(false);
        if (active && active->value("id", 0LL) == company_id) {
            // Read under the company work lock the caller holds: no switch came after this one.
            out.order = steps.read_order ? steps.read_order() : company_switch_order();
            out.switched = true;
            out.company = std::move(active);
            out.database_busy = false;
            out.refused = false;
            if (switch_busy) {
                // What the busy database kept the switch from doing after it was stored is not
                // known here; a busy database's text is no reason a company's folders failed.
                out.error.clear();
                out.folders_unchecked = true;
            }
        }
    } catch (const DbError& e) {
        // Neither the switch nor the reading got through: the database may hold either company.
        if (switch_busy && e.busy()) {
            out.outcome_unknown = true;
            out.database_busy = false;
        }
    } catch (const std::exception&) {
        // Unknown: the failure stands as it was.
    }
    return out;
}

std::string switched_without_folders_text(const Record& company, const std::string& error) {
    return "Aktywna jest teraz firma " + text_of(company, "name") +
           ", ale nie udało się przygotować jej katalogów roboczych:\n" + error;
}

std::string active_company_status(const Record& company) {
    return "Aktywna firma: " + text_of(company, "name") + " (" + text_of(company, "nip") + ").";
}

}  // namespace velk::gui
