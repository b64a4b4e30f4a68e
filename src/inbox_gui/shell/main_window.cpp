#include "inbox_gui/shell/main_window.hpp"

#include "app/updates/exe_updates.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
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

namespace velk::gui {
namespace {

constexpr std::size_t kLogPaneLines = 2000;

std::string decimal_text(const Record& prefs, const char* key, long long fallback) {
    if (prefs.contains(key) && prefs[key].is_number_integer()) return std::to_string(prefs[key].get<long long>());
    return std::to_string(fallback);
}

}  // namespace

InboxGui::InboxGui(tk::Interp& interp, WindowOptions options)
    : interp_(&interp),
      options_(std::move(options)),
      dialogs_(options_.dialogs),
      queue_(interp),
      timers_(interp),
      update_check_task_(queue_),
      update_start_task_(queue_),
      company_switch_task_(queue_) {
    if (!dialogs_) {
        own_dialogs_ = std::make_unique<tk::TkDialogs>(interp);
        dialogs_ = own_dialogs_.get();
    }
    interp_->set_error_sink(
        [this](const std::string& message, const std::string& report) { report_callback_error(message, report); });

    interp_->call({"wm", "title", ".", "KSeF QEV - automat + zestawienie faktur"});
    int screen_w = std::stoi(interp_->call({"winfo", "screenwidth", "."}));
    int screen_h = std::stoi(interp_->call({"winfo", "screenheight", "."}));
    WindowSize size = main_window_size(screen_w, screen_h);
    interp_->call({"wm", "geometry", ".", std::to_string(size.width) + "x" + std::to_string(size.height)});
    interp_->call({"wm", "minsize", ".", 800, 500});

    service = std::make_unique<InvoiceService>();
    prepare_database(interp);
    active_company = get_active_company(false);

    // The first inbox path. A company whose working folders cannot be named or reached still
    // opens the window, on the configuration fallback; the information line tells why.
    std::string inbox = kNoProfileInbox;
    if (active_company) {
        try {
            std::unique_lock lock(company_work_lock(), std::try_to_lock);
            if (lock.owns_lock()) apply_company_to_settings(*active_company);
            inbox = text_of(company_paths(*active_company), "inbox");
        } catch (const ValueError&) {
            inbox = kConfigFallbackInbox;
        } catch (const OSError&) {
            inbox = kConfigFallbackInbox;
        } catch (const std::filesystem::filesystem_error&) {
            inbox = kConfigFallbackInbox;
        }
    }
    inbox_var.emplace(interp, "inbox", inbox);
    company_var.emplace(interp, "company", "");
    company_info_var.emplace(interp, "company_info", "AKTYWNA FIRMA: brak profilu");

    preferences = ui_preferences::load();
    interval_var.emplace(interp, "interval", decimal_text(preferences, "inbox_seconds", ui_preferences::kInboxDefault));
    monitor_interval_var.emplace(interp, "monitor_interval",
                                 decimal_text(preferences, "monitor_seconds", ui_preferences::kMonitorDefault));
    status_var.emplace(interp, "status", "Gotowe. Wrzucaj XML do folderu inbox i kliknij Start.");
    current_work_var.emplace(interp, "current_work", "AKTUALNIE PRZETWARZANE: oczekiwanie na uruchomienie cyklu");
    summary_var.emplace(interp, "summary", "Faktury: 0 | wysłane: 0 | niewysłane/błędy: 0 | UPO: 0");
    branch_filter_var.emplace(interp, "branch_filter", "Wszystkie");
    invoice_search_var.emplace(interp, "invoice_search", "");
    invoice_status_filter_var.emplace(interp, "invoice_status_filter", "Wszystkie");
    invoice_page_size_var.emplace(interp, "invoice_page_size", "200");
    date_from_var.emplace(interp, "date_from", "");
    date_to_var.emplace(interp, "date_to", "");
    invoice_page_info_var.emplace(interp, "invoice_page_info", "Strona 1/1 · 0 faktur");
    app_version_var.emplace(interp, "app_version", std::string("Wersja: ") + std::string(APP_VERSION));
    environment_banner_var.emplace(interp, "environment_banner", "ŚRODOWISKO: TEST");

    fonts_ = std::make_unique<tk::Fonts>(interp);
    _build_ui();
    _refresh_company_selector();

    timers_.after(options_.startup_update_check_ms, [this] { _startup_update_check(); });
    timers_.every(options_.log_drain_ms, [this] { _drain_log_queue(); });
    timers_.after(options_.report_first_refresh_ms, [this] { refresh_report(); });
    timers_.every(options_.report_poll_ms, [this] { _poll_report_results(); });
    arm_auto_refresh(options_.report_first_auto_refresh_ms);
}

InboxGui::~InboxGui() { queue_.close(); }

InboxGui::InterpHooks::~InterpHooks() {
    interp->set_error_sink(nullptr);
    for (const auto& name : commands) interp->delete_command(name);
    try {
        if (interp->has_main_window() && interp->call({"winfo", "exists", ".r"}) == "1") interp->call({"destroy", ".r"});
    } catch (...) {
    }
}

std::string InboxGui::command(const std::string& hint, std::function<void()> fn) {
    std::string name = interp_->command(hint, [fn = std::move(fn)](const tk::CommandArgs&) { fn(); });
    hooks_.commands.push_back(name);
    return name;
}

std::string InboxGui::command_args(const std::string& hint, tk::CommandFn fn) {
    std::string name = interp_->command(hint, std::move(fn));
    hooks_.commands.push_back(name);
    return name;
}

void InboxGui::not_available(const std::string& title) { dialogs_->info(title, kNotAvailableYet); }

void InboxGui::report_callback_error(const std::string& message, const std::string& report) {
    _log("BŁĄD: " + message);
    write_exception(report);
}

void InboxGui::bind_close_request() {
    interp_->call({"wm", "protocol", ".", "WM_DELETE_WINDOW", command("on_close", [this] { on_close(); })});
}

void InboxGui::on_close() {
    if (closed_) return;
    closed_ = true;
    stop_event->set();
    monitor_stop_event->set();
    if (interp_->has_main_window()) interp_->call({"destroy", "."});
}

void InboxGui::_save_interval(const std::string& key, tk::StringVar& variable, long long minimum) {
    const std::optional<long long> seconds = text::parse_whole(unicode::trim(variable.get()));
    if (!seconds || *seconds < minimum || *seconds > ui_preferences::kMaxSeconds) {
        const long long fallback = minimum == ui_preferences::kInboxMin ? ui_preferences::kInboxDefault
                                                                        : ui_preferences::kMonitorDefault;
        variable.set(decimal_text(preferences, key.c_str(), fallback));
        dialogs_->warning("Interwał", "Podaj liczbę całkowitą od " + std::to_string(minimum) + " do " +
                                          std::to_string(ui_preferences::kMaxSeconds) + " sekund.");
        return;
    }
    preferences[key] = *seconds;
    try {
        ui_preferences::save(preferences);
    } catch (const std::exception& e) {
        dialogs_->error("Zapis ustawień", e.what());
        return;
    }
    status_var->set("Zapisano interwał: " + std::to_string(*seconds) + " s (od następnego oczekiwania).");
}

void InboxGui::_log(const std::string& message) {
    std::string line(1, '[');
    line += time::local_now_text("%Y-%m-%d %H:%M:%S");
    line += "] ";
    line += message;
    std::lock_guard lock(log_mutex_);
    log_queue_.push_back(std::move(line));
}

void InboxGui::_drain_log_queue() {
    std::deque<std::string> lines;
    {
        std::lock_guard lock(log_mutex_);
        lines.swap(log_queue_);
    }
    if (lines.empty() || log.empty() || closed_) return;
    for (const auto& line : lines) interp_->call({log, "insert", "end", line + "\n"});
    // Keep the last lines only; the text widget always ends with one empty line.
    int total = std::stoi(interp_->call({log, "count", "-lines", "1.0", "end"}));
    int extra = total - static_cast<int>(kLogPaneLines);
    if (extra > 0) interp_->call({log, "delete", "1.0", std::to_string(extra + 1) + ".0"});
    interp_->call({log, "see", "end"});
}

int run_program(const std::vector<std::string>& argv) {
    // Install folder first: every relative path (".env", "data") resolves against it, whatever
    // folder the program was started from.
    std::filesystem::path root;
    try {
        root = platform::program_dir();
        set_app_root(root);
        std::filesystem::current_path(root);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "VELK KSeF — błąd uruchomienia: %s\n", e.what());
        return 1;
    }

    std::unique_ptr<tk::Interp> interp;
    bool log_installed = false;
    try {
        StartRoad road = start_road(argv);
        if (road.update_job) {
            // No main window in this mode: the outcome alone, in a box of its own.
            return exe_updates::run_update_job(road.job_file, [](bool done, const std::string& text) {
                tk::Interp box_interp(true, "velk_ksef");
                box_interp.call({"wm", "withdraw", "."});
                tk::TkDialogs dialogs(box_interp);
                if (done) dialogs.info("Aktualizacja VELK", text);
                else dialogs.error("Aktualizacja VELK", text);
            });
        }
        interp = std::make_unique<tk::Interp>(true, "velk_ksef");
        install_global_exception_log();
        log_installed = true;
        InboxGui window(*interp);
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
        append_startup_error(root, report);
        std::fprintf(stderr, "VELK KSeF — błąd uruchomienia\n%s\n", report.c_str());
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
                                         failure.message + "\n\nSzczegóły zapisano w pliku: " +
                                             (root / "data" / "exe_start_error.log").string());
        } catch (...) {
            // No display: the report has been written and printed.
        }
        if (log_installed) write_exception(report);
        return 1;
    }
}

}  // namespace velk::gui
