/*
 * Carries the selected company's QS settings document to and from the service server, asking the
 * user before anything is changed. A download takes two runs of the shared task_: the first
 * fetches, its callback checks the document and asks, and the second applies it. An upload asks
 * first, then sends the document and applies the returned copy in one run. The buttons are
 * disabled before a run, and whichever path ends the exchange enables them again while the window
 * is open.
 */
#include "inbox_gui/company_dialogs/qs_exchange.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/updates/service_config_client.hpp"
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "inbox_gui/company_dialogs/company_window.hpp"

namespace velk::gui {
namespace {

constexpr const char* kTitle = "Synchronizacja QS";

}  // namespace

QsExchange::QsExchange(CompanyWindow& window, tk::PostQueue& queue) : window_(&window), task_(queue) {}

void QsExchange::set_buttons(bool enabled) {
    if (!window_->exists()) return;
    // The buttons are looked up by these texts, so they must stay in step with what
    // CompanyWindow::button knows; a path with no existing widget is skipped.
    for (const char* text : {"Pobierz QS z serwera", "Zapisz QS na serwerze"}) {
        const std::string path = window_->button(text);
        if (window_exists(window_->interp(), path))
            window_->interp().call({path, "configure", "-state", enabled ? "normal" : "disabled"});
    }
}

void QsExchange::fail(const std::string& text) {
    if (window_->exists()) window_->dialogs().error(kTitle, text);
    else window_->context().dialogs().error(kTitle, text);
}

// `error` is shown only when `applied` is false, `done_text` only when it is true. If the window
// was closed during the run, the table reload is skipped and the success text goes over the main
// window.
void QsExchange::finish(bool applied, const std::string& error, const std::string& done_text) {
    set_buttons(true);
    if (!applied) {
        fail(error);
        return;
    }
    if (!window_->exists()) {
        window_->context().dialogs().info(kTitle, done_text);
        return;
    }
    try {
        window_->reload_tree();
    } catch (...) {
        // The settings are stored; the table shows them at its next rebuild.
    }
    window_->dialogs().info(kTitle, done_text);
}

void QsExchange::download_qs_from_server() {
    if (task_.busy()) return;
    auto id = window_->selected();
    if (!id) {
        window_->dialogs().warning(kTitle, "Najpierw zaznacz firmę.");
        return;
    }
    auto company = CompanyWindow::find_company(*id);
    if (!company) return;
    const std::string key = company_license_api_key(*company);
    if (key.empty()) {
        fail(kQsNoApiKey);
        return;
    }
    const std::string nip = text_of(*company, "nip");
    set_buttons(false);
    // The callback keeps the id and company chosen at the click, so selecting another row during
    // the wait does not redirect the downloaded document.
    task_.start<Record>([nip, key] { return ServiceConfigClient().get_qs_config(nip, key); },
                        [this, id = *id, company = *company](tk::Outcome<Record> outcome) {
                            if (!outcome.ok()) {
                                set_buttons(true);
                                fail(outcome.error);
                                return;
                            }
                            offer_download(id, company, *outcome.value);
                        });
}

// Entered with the buttons still disabled by download_qs_from_server, so a refusal, a failed
// export or a "no" must enable them before returning; after a "yes" they stay disabled until the
// apply run ends.
void QsExchange::offer_download(long long company_id, const Record& company, const Record& document) {
    // The window was closed while the server answered: nothing is applied without the question.
    if (!window_->exists()) return;
    if (auto refusal = qs_document_refusal(document, company)) {
        set_buttons(true);
        fail(*refusal);
        return;
    }
    Record local;
    try {
        local = export_qs_config(company_id);
    } catch (...) {
        set_buttons(true);
        fail(tk::describe_current_exception().message);
        return;
    }
    if (!window_->dialogs().ask_yes_no("Pobierz ustawienia QS", qs_download_question(company, local, document))) {
        set_buttons(true);
        return;
    }
    apply(company_id, document, kQsDownloaded);
}

void QsExchange::apply(long long company_id, const Record& document, const std::string& done_text) {
    const bool started = task_.start<bool>(
        [company_id, document] {
            apply_server_qs_config(company_id, document);
            return true;
        },
        [this, done_text](tk::Outcome<bool> outcome) { finish(outcome.ok(), outcome.error, done_text); });
    // Only the callback leads to finish, so when no run starts the buttons are enabled here.
    if (!started) set_buttons(true);
}

void QsExchange::upload_qs_to_server() {
    if (task_.busy()) return;
    auto id = window_->selected();
    if (!id) {
        window_->dialogs().warning(kTitle, "Najpierw zaznacz firmę.");
        return;
    }
    auto company = CompanyWindow::find_company(*id);
    if (!company) return;
    Record document;
    try {
        // This one document goes into both the question and the upload, so what the user agrees to
        // is what is sent.
        document = export_qs_config(*id);
    } catch (...) {
        fail(tk::describe_current_exception().message);
        return;
    }
    if (!window_->dialogs().ask_yes_no("Zapisz ustawienia jako domyślne", qs_upload_question(*company, document)))
        return;
    const std::string key = company_license_api_key(*company);
    if (key.empty()) {
        fail(kQsNoApiKey);
        return;
    }
    set_buttons(false);
    // The server's copy is applied only when it is this company's document (the engine refuses
    // any other).
    task_.start<Record>(
        [document, key, company_id = *id] {
            // The upload comes first: if it throws, the local settings stay as they were.
            Record returned = ServiceConfigClient().put_qs_config(document, key);
            apply_server_qs_config(company_id, returned);
            return returned;
        },
        [this](tk::Outcome<Record> outcome) { finish(outcome.ok(), outcome.error, kQsUploaded); });
}

}  // namespace velk::gui
