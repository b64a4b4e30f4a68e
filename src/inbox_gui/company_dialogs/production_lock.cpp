/*
 * Switches a company's stored permission for production sending on and off. Unlocking is a chain
 * of gates (a selected row, the stored profile, its environment, its credential, a typed word, a
 * typed NIP), and leaving at any of them writes nothing. Locking goes straight to the write. The
 * flag in the database is the only state; the class itself holds just the window, whose selection
 * names the company. Both methods write first and refresh the views afterwards, so that trouble
 * with the refresh is reported apart from the outcome of the write.
 */
#include "inbox_gui/company_dialogs/production_lock.hpp"

#include "app/companies/company_profiles.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "inbox_gui/company_dialogs/company_window.hpp"

namespace velk::gui {
namespace {

constexpr const char* kTitle = "Produkcja";

// Why the company has no production credential to unlock with, or none. Only what is stored is
// looked at: a token, or a certificate path (the file itself is not opened here).
std::optional<std::string> credential_refusal(const Record& company) {
    // Each method is tested only for its own credential: a company using a certificate is not
    // refused for an empty token, nor the other way round.
    const std::string method = auth_method_text(company);
    if (method == "token" && company_token(company).empty())
        return "Brak PRODUKCYJNEGO tokena KSeF.\n\nNajpierw edytuj firmę i wpisz token dla środowiska PROD.";
    if (method == "certificate" && unicode::trim(text_of(company, "certificate_path")).empty())
        return "Brak certyfikatu KSeF dla środowiska PROD.";
    return std::nullopt;
}

}  // namespace

// The gates run from the cheapest to the most demanding, so the user is asked to type only when
// the profile could be unlocked at all.
void ProductionLock::unlock_production() {
    CompanyWindow& w = *window_;
    tk::Dialogs& boxes = w.dialogs();
    std::optional<long long> id;
    try {
        id = w.selected();
        if (!id) {
            boxes.warning(kTitle, "Najpierw zaznacz firmę na liście.");
            return;
        }
        // The row supplies only the id. Environment and credential are judged on the stored
        // profile, not on the text in the table.
        auto company = CompanyWindow::find_company(*id);
        if (!company) {
            boxes.error(kTitle, "Nie znaleziono wybranej firmy.");
            return;
        }
        if (environment_text(*company) != "prod") {
            boxes.warning(kTitle,
                          "Wybrana firma nie jest ustawiona na środowisko PROD.\n\nNajpierw kliknij „Edytuj / zmień "
                          "token” i ustaw:\nŚrodowisko: prod");
            return;
        }
        if (auto refusal = credential_refusal(*company)) {
            boxes.error(kTitle, *refusal);
            return;
        }
        auto word = boxes.ask_string("Odblokowanie PRODUKCJI", unlock_prompt(*company));
        // Cancelling ends quietly, whereas a wrong word gets a warning. The NIP prompt below makes
        // the same distinction.
        if (!word) return;
        if (!production_word_confirmed(*word)) {
            boxes.warning(kTitle, "Nie wpisano słowa PRODUKCJA.\nWysyłka produkcyjna pozostaje zablokowana.");
            return;
        }
        auto nip = boxes.ask_string("Potwierdź NIP", nip_prompt(*company));
        if (!nip) return;
        if (!nip_confirmed(*nip, *company)) {
            boxes.error(kTitle, "Wpisany NIP nie zgadza się.\nWysyłka produkcyjna pozostaje zablokowana.");
            return;
        }
        // The first write of the method. It uses the id taken before the prompts, so a later
        // change of selection cannot redirect the unlock to another company.
        const Record updated = set_prod_send_confirmed(*id, true);
        // From here the flag is written: the user is told so first, whatever the refresh meets.
        std::string refresh_error;
        // Has its own handler because the outer one reports a failed unlock, which would be untrue
        // once the flag is written.
        try {
            w.reload_tree();
            w.context().refresh_company_selector();
            w.context().refresh_header_title();
        } catch (...) {
            refresh_error = tk::describe_current_exception().message;
        }
        boxes.warning("PRODUKCJA ODBLOKOWANA", "Wysyłka produkcyjna została odblokowana.\n\nFirma: " +
                                                   text_of(updated, "name") + "\nNIP: " + text_of(updated, "nip"));
        if (!refresh_error.empty()) {
            // This text stays if the flag cannot be read back, so the message never claims a state
            // that was not confirmed.
            std::string state = "nie udało się odczytać";
            try {
                state = truthy(get_company(*id)["prod_send_confirmed"]) ? "ODBLOKOWANA" : "ZABLOKOWANA";
            } catch (...) {
            }
            w.context().log("BŁĄD ODŚWIEŻENIA PO ODBLOKOWANIU PROD: " + refresh_error);
            boxes.error("Błąd odblokowania PRODUKCJI",
                        "Nie udało się odświeżyć widoku po odblokowaniu:\n" + refresh_error +
                            "\n\nWysyłka produkcyjna według bazy: " + state);
        }
    } catch (...) {
        const std::string text = tk::describe_current_exception().message;
        w.context().log("BŁĄD ODBLOKOWANIA PROD: " + text);
        boxes.error("Błąd odblokowania PRODUKCJI", text);
    }
}

// Does nothing, and says nothing, when no row is selected, the company is not found or its
// environment is not prod.
void ProductionLock::lock_production() {
    CompanyWindow& w = *window_;
    std::optional<long long> id;
    try {
        id = w.selected();
        if (!id) return;
        auto company = CompanyWindow::find_company(*id);
        if (!company || environment_text(*company) != "prod") return;
        // Written before any view is touched, so a failing refresh cannot prevent the lock.
        set_prod_send_confirmed(*id, false);
    } catch (...) {
        // The lock is a safety step: a failure must not pass for a lock that held.
        w.dialogs().error(kTitle, "Nie udało się zablokować wysyłki produkcyjnej:\n" +
                                      tk::describe_current_exception().message);
        return;
    }
    std::string refresh_error;
    try {
        w.reload_tree();
        w.context().refresh_company_selector();
    } catch (...) {
        refresh_error = tk::describe_current_exception().message;
    }
    // The lock is confirmed first because it is already stored; a refresh error follows as a
    // separate warning about the view only.
    w.dialogs().info(kTitle, "Wysyłka produkcyjna została zablokowana.");
    if (!refresh_error.empty())
        w.dialogs().warning(kTitle, "Nie udało się odświeżyć widoku po zablokowaniu:\n" + refresh_error);
}

}  // namespace velk::gui
