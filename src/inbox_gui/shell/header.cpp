// The top of the main window: header title, company selector with its information line,
// environment banner and inbox path, the company switch, and the update check.
#include "app/companies/company_profiles.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "inbox_gui/shell/window_logic.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace velk::gui {

std::string InboxGui::_header_title_text() {
    std::vector<Record> companies;
    try {
        companies = list_companies(false);
    } catch (...) {
        companies.clear();
    }
    return header_title_text(companies);
}

void InboxGui::_refresh_header_title() {
    if (header_title_var) header_title_var->set(_header_title_text());
}

std::string InboxGui::_company_label(const Record& company) { return company_label(company); }

void InboxGui::apply_banner(const std::optional<Record>& company) {
    BannerStyle style = gui::environment_banner(company);
    environment_banner_var->set(style.text);
    if (!environment_banner.empty())
        interp_->call({environment_banner, "configure", "-background", style.background, "-foreground", style.foreground});
}

void InboxGui::_refresh_company_selector() {
    auto companies = list_companies(true);
    _company_map.clear();
    for (auto& company : companies) {
        std::string label = _company_label(company);
        auto same = std::find_if(_company_map.begin(), _company_map.end(),
                                 [&](const auto& entry) { return entry.first == label; });
        if (same != _company_map.end()) {
            same->second = company;
        } else {
            _company_map.emplace_back(label, company);
        }
    }
    std::vector<std::string> labels;
    for (const auto& entry : _company_map) labels.push_back(entry.first);
    if (!company_combo.empty()) interp_->call({company_combo, "configure", "-values", tk::Arg(labels)});

    active_company = get_active_company(false);
    if (!active_company) {
        company_var->set("");
        company_info_var->set(kNoCompanyInfo);
        apply_banner(std::nullopt);
        _refresh_header_title();
        return;
    }
    const Record& company = *active_company;
    company_var->set(_company_label(company));
    std::string token_state = token_status(company);

    // The settings are process-wide and a running cycle or monitor check works on them under the
    // company work lock; the Tk thread never waits for it. While it is held the window shows the
    // company from the database without applying it, and tries again shortly.
    std::string config_error;
    std::string inbox;
    std::unique_lock lock(company_work_lock(), std::try_to_lock);
    try {
        if (lock.owns_lock()) {
            apply_company_to_settings(company);
            Record paths = company_paths(company);
            ensure_company_dirs(company);
            inbox = text_of(paths, "inbox");
        } else {
            inbox = text_of(company_paths(company), "inbox");
        }
    } catch (const ValueError& e) {
        config_error = e.what();
    } catch (const OSError& e) {
        config_error = e.what();
    } catch (const std::filesystem::filesystem_error& e) {
        config_error = e.what();
    }
    if (!config_error.empty()) inbox = kConfigFallbackInbox;
    inbox_var->set(inbox);
    if (!lock.owns_lock() && !timers_.pending(selector_retry_)) {
        selector_retry_ = timers_.after(options_.selector_retry_ms, [this] { _refresh_company_selector(); });
    }
    lock = {};

    company_info_var->set(company_info_text(company, token_state, config_error));
    apply_banner(company);
    _refresh_header_title();
}

void InboxGui::_company_selected() {
    std::string label = company_var->get();
    auto found = std::find_if(_company_map.begin(), _company_map.end(),
                              [&](const auto& entry) { return entry.first == label; });
    if (found == _company_map.end()) return;
    const Record chosen = found->second;
    if (worker_thread_alive) {
        dialogs_->warning("Zmiana firmy", "Najpierw zatrzymaj automat.");
        _refresh_company_selector();
        return;
    }
    // A one-off cycle or a KSeF check works on the active company under the company work lock:
    // a switch now would pull the company from under it, so it is refused.
    std::unique_lock lock(company_work_lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        dialogs_->warning("Zmiana firmy",
                          "Trwa przetwarzanie lub sprawdzanie KSeF. Zmień firmę po zakończeniu bieżącej pracy.");
        _refresh_company_selector();
        return;
    }
    const long long chosen_id = chosen.value("id", 0LL);
    try {
        set_active_company(chosen_id);
    } catch (...) {
        auto failure = tk::describe_current_exception();
        // When the database already holds the new active company (its folders failed), the whole
        // window follows it before the error is shown; otherwise the selector shows the active
        // company again.
        std::optional<Record> now;
        try {
            now = get_active_company(false);
        } catch (...) {
        }
        if (now && now->value("id", 0LL) == chosen_id) {
            service = std::make_unique<InvoiceService>();
            branch_filter_var->set("Wszystkie");
        }
        _refresh_company_selector();
        dialogs_->error("Zmiana firmy", "Nie udało się zmienić firmy:\n" + failure.message);
        return;
    }
    service = std::make_unique<InvoiceService>();
    branch_filter_var->set("Wszystkie");
    _refresh_company_selector();
    invoice_page = 1;
    refresh_report();
    status_var->set("Aktywna firma: " + text_of(chosen, "name") + " (" + text_of(chosen, "nip") + ").");
}

void InboxGui::check_updates_now() {
    // While a package downloads, the button stops it.
    if (update_download_) {
        stop_update_download(false);
        return;
    }
    auto check = options_.updates.check_for_update;
    update_check_task_.start<Record>([check] { return check(10.0); },
                                     [this](tk::Outcome<Record> outcome) {
                                         if (!outcome.ok()) {
                                             dialogs_->error("Aktualizacje", outcome.error);
                                             return;
                                         }
                                         handle_update_answer(*outcome.value, true);
                                     });
}

void InboxGui::_startup_update_check() {
    auto check = options_.updates.check_for_update;
    update_check_task_.start<Record>([check] { return check(5.0); },
                                     [this](tk::Outcome<Record> outcome) {
                                         if (outcome.ok()) handle_update_answer(*outcome.value, false);
                                     });
}

void InboxGui::handle_update_answer(const Record& answer, bool on_demand) {
    if (closed_ || update_download_) return;
    std::string error = text_of(answer, "error");
    if (on_demand && !error.empty()) {
        dialogs_->warning("Aktualizacje", "Nie udało się sprawdzić aktualizacji:\n" + error);
        return;
    }
    if (!truthy(answer.value("update_available", Record(false)))) {
        if (on_demand) dialogs_->info("Aktualizacje", std::string("Masz aktualną wersję ") + std::string(APP_VERSION) + ".");
        return;
    }
    if (!dialogs_->ask_yes_no(update_title(answer), update_question(answer, on_demand))) return;
    start_update(answer, on_demand);
}

void InboxGui::start_update(const Record& answer, bool on_demand) {
    auto start = options_.updates.start_update;
    auto download = std::make_shared<UpdateDownload>();
    const std::string version = update_version(answer);
    exe_updates::DownloadWatch watch;
    watch.cancelled = [download] { return download->cancel.load(); };
    // Downloading thread: the figures go to the status line, one update waiting at a time.
    watch.progress = [this, download, version](std::uint64_t received, std::uint64_t size) {
        download->received = received;
        download->size = size;
        if (download->status_posted.exchange(true)) return;
        post([this, download, version] {
            download->status_posted = false;
            if (update_download_ == download && !closed_)
                status_var->set(update_progress_text(version, download->received, download->size));
        });
    };
    const bool started = update_start_task_.start<bool>(
        [start, answer, watch, download] {
            struct Finished {
                std::shared_ptr<UpdateDownload> download;
                ~Finished() { download->finished.set(); }
            } finished{download};
            start(answer, watch);
            return true;
        },
        [this, on_demand, download](tk::Outcome<bool> outcome) {
            if (update_download_ == download) {
                update_download_.reset();
                if (!check_updates_btn.empty()) interp_->call({check_updates_btn, "configure", "-text", "Sprawdź aktualizacje"});
            }
            if (closed_) return;
            if (!outcome.ok()) {
                if (download->cancel) {
                    status_var->set("Pobieranie aktualizacji przerwane.");
                    return;
                }
                status_var->set("Nie pobrano aktualizacji: " + outcome.error);
                // The start-up check stays silent, as it does when the feed cannot be read.
                if (on_demand) dialogs_->error("Aktualizacje", outcome.error);
                return;
            }
            // The started update job waits for this process to end; leave through the normal
            // shutdown so the background jobs are told to stop.
            on_close();
        });
    if (!started) return;
    update_download_ = download;
    status_var->set("Pobieranie aktualizacji " + version + "…");
    if (!check_updates_btn.empty()) interp_->call({check_updates_btn, "configure", "-text", kCancelDownloadLabel});
}

void InboxGui::stop_update_download(bool wait) {
    if (!update_download_) return;
    update_download_->cancel = true;
    if (!closed_) status_var->set("Przerywanie pobierania aktualizacji…");
    // The download notices within about a second and removes its job folder on the way out.
    if (wait) update_download_->finished.wait_for(std::chrono::seconds(15));
}

}  // namespace velk::gui
