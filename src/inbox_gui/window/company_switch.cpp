#include "inbox_gui/window/company_switch.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"

namespace velk::gui {

CompanySwitch switch_active_company(long long company_id) {
    CompanySwitch out;
    try {
        out.company = set_active_company(company_id);
        out.switched = true;
        return out;
    } catch (const DbError& e) {
        out.database_busy = e.busy();
        out.error = current_error_text();
    } catch (const ValueError&) {
        out.refused = true;
        out.error = current_error_text();
    } catch (const std::exception&) {
        out.error = current_error_text();
    }
    // The switch may have failed after the database took it (the new company's folders, the
    // settings): the database says which company is active now.
    try {
        std::optional<Record> active = get_active_company(false);
        if (active && active->value("id", 0LL) == company_id) {
            out.switched = true;
            out.company = std::move(active);
            out.database_busy = false;
            out.refused = false;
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

}  // namespace velk::gui
