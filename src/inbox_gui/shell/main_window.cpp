#include "inbox_gui/shell/main_window.hpp"

#include "app/updates/exe_updates.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/settings/engine_errors.hpp"
#include "app/database/db.hpp"
#include "app/settings/ui_preferences.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/shell/database_startup.hpp"
#include "inbox_gui/shell/error_log.hpp"
#include "inbox_gui/shell/window_logic.hpp"
#include "platform/platform.hpp"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace velk::gui {
namespace {

std::string decimal_text(const Record& prefs, const char* key, long long fallback) {
    if (prefs.contains(key) && prefs[key].is_number_integer()) return std::to_string(prefs[key].get<long long>());
    return std::to_string(fallback);
}

}  // namespace

InboxGui::InboxGui(tk::Interp& interp, WindowOptions options)
    : options_(std::move(options)),
      ctx_(interp, options_.dialogs),
      header_(ctx_, options_.updates, options_.selector_retry_ms, [this] { on_close(); }),
      invoice_list_(ctx_),
      documents_(ctx_, DocumentsLinks{
                           [this] { return invoice_list_._selected_invoice(); },
                           [this] { return invoice_list_.selected_invoice_ids(); },
                           // No state of the window: safe on the print worker.
                           &InvoiceListArea::_find_ksef_number_for_invoice,
                           [this](const Record& inv) { return invoice_list_._find_sent_datetime_for_invoice(inv); },
                       }),
      mail_(ctx_, MailLinks{[this] { return invoice_list_._selected_invoice(); }}),
      downloads_(ctx_, DownloadsLinks{
                           [this](const std::string& title, const std::string& text) {
                               return documents_._show_text_window(title, text);
                           },
                           [this](const std::string& path, const std::string& over) { documents_._open_file(path, over); },
                           [this](const std::filesystem::path& xml, const Record& inv) {
                               return documents_._export_invoice_pdf_file(xml, inv);
                           },
                       }),
      companies_(ctx_, CompanyAreaLinks{[this] { header_._refresh_company_selector(); },
                                        [this] { header_._refresh_header_title(); },
                                        [this] {
                                            if (!invoice_list_.branch_combo.empty())
                                                ctx_.interp.call({invoice_list_.branch_combo, "configure", "-values",
                                                                  tk::Arg(std::vector<std::string>{"Wszystkie",
                                                                                                   "Nierozpoznany"})});
                                            ctx_.branch_filter_var->set("Wszystkie");
                                            folders_.refresh_branch_filter_values_later();
                                        },
                                        [this](const Record& chosen, const CompanySwitch& change,
                                               const std::string& over, std::function<void()> after) {
                                            return header_.follow_switch(chosen, change, over, std::move(after));
                                        },
                                        [this] { return header_.waiting_for_database(); }}),
      folders_(ctx_),
      archive_(ctx_, options_.archive, [this](tk::Dialogs& boxes) { return invoice_list_._selected_invoice(boxes); }),
      automation_(ctx_, options_.automation,
                  AutomationLinks{[this] { invoice_list_.refresh_report(); },
                                  [this] { folders_._refresh_branch_filter_values(); },
                                  [this] { folders_._ensure_dirs(); },
                                  [this] { downloads_.show_downloaded_window(); }}) {
    invoice_list_.document_action = [this](const std::string& label) {
        if (label == "Archiwum i kopie zapasowe") archive_._archive_dialog();
        else if (!mail_.invoice_action(label) && !documents_.document_action(label))
            throw std::logic_error("Przycisk „" + label + "” nie ma przypisanej czynności.");
    };
    interp.set_error_sink(
        [this](const std::string& message, const std::string& report) { report_callback_error(message, report); });

    interp.call({"wm", "title", ".", "KSeF QEV - automat + zestawienie faktur"});
    int screen_w = std::stoi(interp.call({"winfo", "screenwidth", "."}));
    int screen_h = std::stoi(interp.call({"winfo", "screenheight", "."}));
    WindowSize size = main_window_size(screen_w, screen_h);
    interp.call({"wm", "geometry", ".", std::to_string(size.width) + "x" + std::to_string(size.height)});
    interp.call({"wm", "minsize", ".", 800, 500});

    ctx_.service = std::make_unique<InvoiceService>();
    prepare_database(interp);
    ctx_.active_company = get_active_company(false);

    // The first inbox path. A company whose working folders cannot be named or reached still
    // opens the window, on the configuration fallback; the information line tells why.
    std::string inbox = kNoProfileInbox;
    if (ctx_.active_company) {
        try {
            std::unique_lock lock(company_work_lock(), std::try_to_lock);
            if (lock.owns_lock()) apply_company_to_settings(*ctx_.active_company);
            inbox = text_of(company_paths(*ctx_.active_company), "inbox");
        } catch (const ValueError&) {
            inbox = kConfigFallbackInbox;
        } catch (const OSError&) {
            inbox = kConfigFallbackInbox;
        } catch (const std::filesystem::filesystem_error&) {
            inbox = kConfigFallbackInbox;
        }
    }
    ctx_.inbox_var.emplace(interp, "inbox", inbox);

    ctx_.preferences = ui_preferences::load();
    interval_var.emplace(interp, "interval",
                         decimal_text(ctx_.preferences, "inbox_seconds", ui_preferences::kInboxDefault));
    monitor_interval_var.emplace(interp, "monitor_interval",
                                 decimal_text(ctx_.preferences, "monitor_seconds", ui_preferences::kMonitorDefault));
    ctx_.status_var.emplace(interp, "status", "Gotowe. Wrzucaj XML do folderu inbox i kliknij Start.");
    current_work_var.emplace(interp, "current_work", "AKTUALNIE PRZETWARZANE: oczekiwanie na uruchomienie cyklu");
    ctx_.branch_filter_var.emplace(interp, "branch_filter", "Wszystkie");

    // A company switch brings the branch box and the inbox field to the new company, then
    // reloads the list from its first page.
    ctx_.on_company_switched([this] {
        folders_._refresh_branch_filter_values();
        folders_._sync_selected_branch_paths();
    });
    ctx_.on_company_switched([this] {
        invoice_list_.invoice_page = 1;
        invoice_list_.refresh_report();
    });

    header_.manage_companies = [this] { companies_.manage_companies(); };
    _build_ui();
    header_._refresh_company_selector();
    // The branch box follows the window's company; the list's own handler reloads the page.
    folders_.branch_combo = invoice_list_.branch_combo;
    interp.call({"bind", folders_.branch_combo, "<<ComboboxSelected>>",
                 "+" + ctx_.command("branch_view", [this] { folders_._branch_filter_selected(); })});
    folders_.start(options_.branch_refresh_ms);
    automation_.attach({start_btn, stop_btn, monitor_start_btn, monitor_stop_btn, current_work_label, &*interval_var,
                        &*monitor_interval_var, &*current_work_var});

    header_.start(options_.startup_update_check_ms);
    ctx_.log_pane.start(options_.log_drain_ms);
    invoice_list_.start(options_.invoice_list);
    archive_.start();
    automation_.start(options_.auto_start_worker_ms);
}

InboxGui::~InboxGui() {
    ctx_.closing->set();
    header_.stop_update_download(true);
    ctx_.queue.close();
    // The window's threads (page loads, workers, background tasks) are told to stop and get a
    // moment to end, so none is left working while the program itself ends. A cycle in the middle
    // of a send is not cut short: past the limit the window goes anyway, as it always did.
    ctx_.stop_event->set();
    ctx_.monitor_stop_event->set();
    tk::wait_for_daemon_threads(std::chrono::seconds(10));
}

InboxGui::InterpHooks::~InterpHooks() {
    tk::Interp& interp = ctx->interp;
    interp.set_error_sink(nullptr);
    ctx->remove_commands();
    try {
        if (interp.has_main_window() && interp.call({"winfo", "exists", ".r"}) == "1") interp.call({"destroy", ".r"});
    } catch (...) {
    }
}

void InboxGui::_save_interval(const std::string& key, tk::StringVar& variable, long long minimum) {
    const std::optional<long long> seconds = text::parse_whole(unicode::trim(variable.get()));
    if (!seconds || *seconds < minimum || *seconds > ui_preferences::kMaxSeconds) {
        const long long fallback = minimum == ui_preferences::kInboxMin ? ui_preferences::kInboxDefault
                                                                        : ui_preferences::kMonitorDefault;
        variable.set(decimal_text(ctx_.preferences, key.c_str(), fallback));
        ctx_.dialogs.warning("Interwał", "Podaj liczbę całkowitą od " + std::to_string(minimum) + " do " +
                                          std::to_string(ui_preferences::kMaxSeconds) + " sekund.");
        return;
    }
    ctx_.preferences[key] = *seconds;
    try {
        ui_preferences::save(ctx_.preferences);
    } catch (const std::exception&) {
        ctx_.dialogs.error("Zapis ustawień", "Nie udało się zapisać ustawień okna:\n" + tk::describe_current_exception().message);
        return;
    }
    ctx_.status_var->set("Zapisano interwał: " + std::to_string(*seconds) + " s (od następnego oczekiwania).");
}

void InboxGui::report_callback_error(const std::string& message, const std::string& report) {
    ctx_.log_pane._log("BŁĄD: " + message);
    write_exception(report);
}

void InboxGui::bind_close_request() {
    ctx_.interp.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", ctx_.command("on_close", [this] { on_close(); })});
}

void InboxGui::on_close() {
    if (ctx_.closed) return;
    ctx_.closed = true;
    // A company switch waiting for a busy database gives up now, letting go of the company work
    // lock, rather than when the window's threads are waited for.
    ctx_.closing->set();
    // A package half downloaded must not stay in the temporary folder.
    header_.stop_update_download(true);
    ctx_.stop_event->set();
    ctx_.monitor_stop_event->set();
    if (ctx_.interp.has_main_window()) ctx_.interp.call({"destroy", "."});
}

int run_program(const std::vector<std::string>& argv) {
    // Install folder first: every relative path (".env", "data") resolves against it, whatever
    // folder the program was started from.
    std::filesystem::path root;
    try {
        root = platform::program_dir();
        set_app_root(root);
        std::filesystem::current_path(root);
    } catch (const std::exception&) {
        std::fprintf(stderr, "VELK KSeF — błąd uruchomienia: %s\n", tk::describe_current_exception().message.c_str());
        return 1;
    }

    std::unique_ptr<tk::Interp> interp;
    bool log_installed = false;
    try {
        // The working data lives in the install folder: without it nothing can be kept or logged.
        prepare_data_folder();
        StartRoad road = start_road(argv);
        if (road.update_job) {
            // No main window in this mode: the outcome alone, in a box of its own. The job starts
            // the program again before it tells the outcome, so its box answers to a name of its own.
            return exe_updates::run_update_job(road.job_file, [](bool done, const std::string& text) {
                tk::Interp box_interp(true, "velk_update");
                box_interp.call({"wm", "withdraw", "."});
                tk::TkDialogs dialogs(box_interp);
                if (done) dialogs.info("Aktualizacja VELK", text);
                else dialogs.error("Aktualizacja VELK", text);
            });
        }
        interp = std::make_unique<tk::Interp>(true, "velk_ksef");
        install_global_exception_log();
        log_installed = true;
        // An update job that died half-way is put right (finished or rolled back) before the
        // program reads anything of its installation; the user is told which.
        exe_updates::Recovery repaired;
        try {
            repaired = exe_updates::recover(root);
        } catch (const std::exception&) {
            repaired = {exe_updates::Recovery::Outcome::failed, current_error_text()};
        }
        if (repaired.outcome != exe_updates::Recovery::Outcome::none) {
            std::fprintf(stderr, "%s\n", repaired.text.c_str());
            tk::TkDialogs dialogs(*interp);
            if (repaired.outcome == exe_updates::Recovery::Outcome::failed) dialogs.error("Aktualizacja VELK", repaired.text);
            else dialogs.info("Aktualizacja VELK", repaired.text);
        }
        exe_updates::remove_stale_job_folders(root);
        InboxGui window(*interp);
        if (!repaired.text.empty()) window.context().log_pane._log(repaired.text);
        window.bind_close_request();
        interp->main_loop();
        window.close_queue();
        // A clean exit leaves no large write-ahead log beside the database for the next start.
        checkpoint_database();
        std::fflush(nullptr);
        return 0;
    } catch (...) {
        const tk::ExceptionText failure = tk::describe_current_exception();
        const std::string& report = failure.report;
        const bool logged = append_startup_error(root, report);
        // The error's own text; its type goes to the log file only.
        std::fprintf(stderr, "VELK KSeF — błąd uruchomienia\n%s\n", failure.message.c_str());
        std::fflush(stderr);
        try {
            if (!interp || !interp->has_main_window()) {
                interp.reset();
                interp = std::make_unique<tk::Interp>(true, "velk_ksef");
            }
            interp->call({"wm", "withdraw", "."});
            // The user reads the error's own text (Polish for the program's errors); its type goes
            // to the log named below.
            tk::TkDialogs(*interp).error("VELK KSeF — błąd uruchomienia",
                                         logged ? failure.message + "\n\nSzczegóły zapisano w pliku: " +
                                                      (root / "data" / "exe_start_error.log").string()
                                                : failure.message);
        } catch (...) {
            // No display: the report has been written and printed.
        }
        if (log_installed) write_exception(report);
        return 1;
    }
}

}  // namespace velk::gui
