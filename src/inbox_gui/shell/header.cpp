#include "inbox_gui/shell/header.hpp"
#include "platform/system_error.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"
#include "app/updates/update_client.hpp"
#include "inbox_gui/shell/window_logic.hpp"
#include "inbox_gui/tk/fitted_text.hpp"
#include "inbox_gui/tk/styles.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace velk::gui {

HeaderArea::HeaderArea(WindowContext& context, UpdateFeed updates, int selector_retry_ms,
                       std::function<void()> close_window)
    : ctx_(context),
      updates_(std::move(updates)),
      selector_retry_ms_(selector_retry_ms),
      close_window_(std::move(close_window)),
      timers_(context.interp),
      update_check_task_(context.queue),
      update_start_task_(context.queue),
      company_switch_task_(context.queue) {
    company_var.emplace(ctx_.interp, "company", "");
    company_info_var.emplace(ctx_.interp, "company_info", "AKTYWNA FIRMA: brak profilu");
    app_version_var.emplace(ctx_.interp, "app_version", std::string("Wersja: ") + std::string(APP_VERSION));
    environment_banner_var.emplace(ctx_.interp, "environment_banner", "ŚRODOWISKO: TEST");
}

HeaderArea::~HeaderArea() { ctx_.closing->set(); }

void HeaderArea::build(const std::string& root) {
    tk::Interp& tcl = ctx_.interp;
    header_title_var.emplace(tcl, "header_title", _header_title_text());
    // The title keeps to one line: a long company name in it is shortened with "…" (the
    // selector's list shows it whole).
    tcl.call({"ttk::label", root + ".title", "-font", ctx_.fonts.ui(14, true), "-anchor", "center", "-justify", "center"});
    title_fit_ = std::make_unique<tk::FittedLabel>(tcl, root + ".title", *header_title_var, 1);
    environment_banner = root + ".banner";
    tcl.call({"label", environment_banner, "-textvariable", environment_banner_var->name(), "-font",
              ctx_.fonts.ui(11, true), "-pady", 0});
    // The version row shares the title's line: the title fills the line, the version and the
    // update button sit at its right edge.
    const std::string version_row = root + ".version_row";
    tcl.call({"ttk::frame", version_row});
    tcl.call({"pack", version_row, "-fill", "x"});
    check_updates_btn = version_row + ".check";
    tcl.call({"ttk::button", check_updates_btn, "-text", "Sprawdź aktualizacje", "-style", tk::kCompactButton, "-command",
              ctx_.command("check_updates_now", [this] { check_updates_now(); })});
    tcl.call({"pack", check_updates_btn, "-side", "right", "-padx", "6 0"});
    tcl.call({"ttk::label", version_row + ".version", "-textvariable", app_version_var->name()});
    tcl.call({"pack", version_row + ".version", "-side", "right", "-padx", "6 8"});
    tcl.call({"pack", root + ".title", "-in", version_row, "-side", "left", "-fill", "x", "-expand", 1});
    // Made before the row it is packed in, the title would lie beneath it.
    tcl.call({"raise", root + ".title"});
    tcl.call({"pack", environment_banner, "-fill", "x", "-pady", "0 1"});

    // Company frame: the selector and its button, then on a line below the company's information.
    // The selector's shown text and the information line give way in the company's name, never in
    // the NIP and the rest after it.
    company_frame = root + ".company";
    const std::string company = company_frame;
    tcl.call({"ttk::labelframe", company, "-text", "Firma i uwierzytelnienie KSeF", "-style", tk::kCompactFrame, "-padding",
              "4 0 4 1"});
    company_combo = company + ".combo";
    tcl.call({"ttk::combobox", company_combo, "-state", "readonly", "-width", 42});
    company_fit_ = std::make_unique<tk::FittedCombobox>(tcl, company_combo, *company_var, tk::before_last(" — NIP "));
    tcl.call({"grid", company_combo, "-row", 0, "-column", 0, "-sticky", "w", "-padx", 4});
    tcl.call({"bind", company_combo, "<<ComboboxSelected>>",
              ctx_.command("company_selected", [this] { _company_selected(); })});
    manage_companies_btn = company + ".manage";
    tcl.call({"ttk::button", manage_companies_btn, "-text", "Skonfiguruj firmę / katalogi", "-style", tk::kCompactButton,
              "-command", ctx_.command("manage_companies", [this] { manage_companies(); })});
    tcl.call({"grid", manage_companies_btn, "-row", 0, "-column", 1, "-sticky", "w", "-padx", 4});
    const std::string info = company + ".info";
    tcl.call({"ttk::label", info, "-font", ctx_.fonts.ui(9, true), "-justify", "left"});
    tcl.call({"grid", info, "-row", 1, "-column", 0, "-columnspan", 3, "-sticky", "ew", "-padx", 4});
    tcl.call({"grid", "columnconfigure", company, 2, "-weight", 1});
    info_fit_ =
        std::make_unique<tk::FittedLabel>(tcl, info, *company_info_var, 1, tk::between({{"AKTYWNA FIRMA: ", " | NIP: "}}));
}

void HeaderArea::arrange_company(bool narrow) {
    // Beside the automation frame the company frame has two lines of height to spare.
    if (info_fit_) info_fit_->set_lines(narrow ? 2 : 1);
}

void HeaderArea::start(int startup_update_check_ms) {
    timers_.after(startup_update_check_ms, [this] { _startup_update_check(); });
}

std::string HeaderArea::_header_title_text() {
    std::vector<Record> companies;
    try {
        companies = list_companies(false);
    } catch (...) {
        companies.clear();
    }
    return header_title_text(companies);
}

void HeaderArea::_refresh_header_title() {
    if (header_title_var) header_title_var->set(_header_title_text());
}

std::string HeaderArea::_company_label(const Record& company) { return company_label(company); }

void HeaderArea::apply_banner(const std::optional<Record>& company) {
    BannerStyle style = gui::environment_banner(company);
    environment_banner_var->set(style.text);
    if (!environment_banner.empty())
        ctx_.interp.call({environment_banner, "configure", "-background", style.background, "-foreground", style.foreground});
}

// Reads what the company selector shows for the window's company `window_company` (its id; none
// when the window has none yet). The window keeps its own company: this re-reads that company by
// its id, never the company a running cycle has just made active. Only when the window has no
// company, or its company is no longer enabled (removed or switched off), does it take the active
// one, and that only with `apply`: the caller then holds the company work lock, so no cycle is
// switching companies; without it the state is `undecided`. With `apply` the company is also
// applied to the process-wide settings and its folders are made. Any thread; database errors
// reach the caller.
SelectorState read_selector_state(bool apply, std::optional<long long> window_company) {
    SelectorState state;
    for (auto& company : list_companies(true)) {
        if (window_company && company.value("id", 0LL) == *window_company) state.active = company;
        std::string label = company_label(company);
        auto same = std::find_if(state.companies.begin(), state.companies.end(),
                                 [&](const auto& entry) { return entry.first == label; });
        if (same != state.companies.end()) {
            same->second = company;
        } else {
            state.companies.emplace_back(label, company);
        }
    }
    if (!state.active) {
        if (!apply) {
            state.undecided = true;
            return state;
        }
        state.active = get_active_company(false);
    }
    state.applied = apply;
    if (!state.active) return state;
    const Record& company = *state.active;
    state.token_state = token_status(company);
    try {
        if (apply) {
            apply_company_to_settings(company);
            Record paths = company_paths(company);
            ensure_company_dirs(company);
            state.inbox = text_of(paths, "inbox");
        } else {
            state.inbox = text_of(company_paths(company), "inbox");
        }
    } catch (const ValueError& e) {
        state.config_error = e.what();
    } catch (const OSError& e) {
        state.config_error = e.what();
    } catch (const std::filesystem::filesystem_error& e) {
        state.config_error = platform::system_error_sentence(e);
    }
    if (!state.config_error.empty()) state.inbox = kConfigFallbackInbox;
    return state;
}

namespace {

constexpr const char* kSwitchTitle = "Zmiana firmy";
constexpr const char* kUpdateCheckRunning = "Sprawdzanie aktualizacji już trwa.";
constexpr const char* kCompanyWorkRunning =
    "Trwa przetwarzanie lub sprawdzanie KSeF. Zmień firmę po zakończeniu bieżącej pracy.";
// How long the switch waits for a database another program is writing to before it says so.
constexpr std::chrono::milliseconds kSwitchDatabaseWait{250};

}  // namespace

std::optional<long long> HeaderArea::window_company_id() const {
    if (!ctx_.active_company) return std::nullopt;
    return ctx_.active_company->value("id", 0LL);
}

void HeaderArea::_refresh_company_selector() {
    // The settings are process-wide and a running cycle or monitor check works on them under the
    // company work lock; the Tk thread never waits for it. While it is held the window shows its
    // company's record without applying it, and tries again shortly.
    std::unique_lock lock(company_work_lock(), std::try_to_lock);
    SelectorState state = read_selector(lock.owns_lock(), window_company_id());
    lock = {};
    show_selector_state(state);
}

void HeaderArea::show_selector_state(const SelectorState& state) {
    _company_map = state.companies;
    std::vector<std::string> labels;
    for (const auto& entry : _company_map) labels.push_back(entry.first);
    if (!company_combo.empty()) ctx_.interp.call({company_combo, "configure", "-values", tk::Arg(labels)});
    if (state.undecided) {
        // The window's company has gone while a cycle works: what it shows stays until then.
        restore_company_choice();
        if (!timers_.pending(selector_retry_))
            selector_retry_ = timers_.after(selector_retry_ms_, [this] { _refresh_company_selector(); });
        return;
    }

    ctx_.active_company = state.active;
    if (!ctx_.active_company) {
        company_var->set("");
        company_info_var->set(kNoCompanyInfo);
        apply_banner(std::nullopt);
        _refresh_header_title();
        return;
    }
    const Record& company = *ctx_.active_company;
    company_var->set(_company_label(company));
    ctx_.inbox_var->set(state.inbox);
    if (!state.applied && !timers_.pending(selector_retry_)) {
        selector_retry_ = timers_.after(selector_retry_ms_, [this] { _refresh_company_selector(); });
    }
    company_info_var->set(company_info_text(company, state.token_state, state.config_error));
    apply_banner(company);
    _refresh_header_title();
}

void HeaderArea::restore_company_choice() {
    company_var->set(ctx_.active_company ? _company_label(*ctx_.active_company) : std::string());
}

void HeaderArea::_company_selected() {
    std::string label = company_var->get();
    auto found = std::find_if(_company_map.begin(), _company_map.end(),
                              [&](const auto& entry) { return entry.first == label; });
    if (found == _company_map.end()) return;
    const Record chosen = found->second;
    if (ctx_.worker_thread_alive) {
        ctx_.dialogs.warning(kSwitchTitle, "Najpierw zatrzymaj automat.");
        restore_company_choice();
        return;
    }
    if (!start_switch(chosen, std::nullopt, std::string(), {})) {
        // The previous switch is still under way; its outcome sets the selector.
        restore_company_choice();
        return;
    }
    if (!company_combo.empty()) ctx_.interp.call({company_combo, "configure", "-state", "disabled"});
}

bool HeaderArea::follow_switch(const Record& chosen, const CompanySwitch& change, const std::string& over,
                               std::function<void()> after) {
    if (pending_follow_) return false;
    if (company_switch_task_.busy()) {
        // The database may hold the chosen company already: once the running switch has ended,
        // the window reads which company it holds.
        pending_follow_ = PendingFollow{chosen, change, over, std::move(after)};
        return true;
    }
    return start_switch(chosen, change, over, std::move(after));
}

void HeaderArea::start_pending_follow() {
    if (!pending_follow_) return;
    PendingFollow next = std::move(*pending_follow_);
    pending_follow_.reset();
    if (ctx_.closed) return;
    start_switch(next.chosen, next.change, next.over, std::move(next.after));
}

// The switch writes the database and applies the company to the process-wide settings: on a
// thread of its own, under the company work lock, which it only tries. A one-off cycle or a KSeF
// check holds that lock while it works on the active company (the switch is refused), and a
// database another program is writing makes it give up after a moment; the window never waits
// for either. A switch the company window has made (`done`) is only followed here: the thread
// waits for the lock as it waits for the database, and what the window shows afterwards is what
// it read once it held the lock. Every wait ends when the window closes.
bool HeaderArea::start_switch(const Record& chosen, std::optional<CompanySwitch> done, const std::string& over,
                              std::function<void()> after) {
    const long long chosen_id = chosen.value("id", 0LL);
    const std::optional<long long> current_id = window_company_id();
    const std::string name = text_of(chosen, "name");
    const std::string waiting_text =
        "Aktywna jest już firma " + name +
        ", ale baza danych jest zajęta przez inny program — okno przejdzie na nią, gdy baza się zwolni.";
    const std::string unknown_text = "Baza danych jest zajęta przez inny program — nie wiadomo jeszcze, czy aktywna "
                                     "jest już firma " +
                                     name + ". Okno sprawdzi to i pokaże firmę zapisaną w bazie, gdy baza się zwolni.";
    const bool started = company_switch_task_.start<Switch>(
        [chosen_id, current_id, done, read = read_selector, steps = ctx_.switch_steps, closing = ctx_.closing,
         retry = std::chrono::milliseconds(std::max(selector_retry_ms_, 1)), sender = ctx_.queue.sender(), waiting_text,
         unknown_text, this] {
            Switch result;
            if (done) result.change = *done;
            // Says once on the status line why the window waits.
            bool told = false;
            const auto tell = [&](const std::string& text) {
                if (told) return;
                told = true;
                sender.post([this, text] {
                    switch_waits_for_database_ = true;
                    if (!ctx_.closed) ctx_.status_var->set(text);
                });
            };
            std::unique_lock lock(company_work_lock(), std::defer_lock);
            while (!lock.try_lock()) {
                if (!done) {
                    result.lock_busy = true;
                    return result;
                }
                if (closing->wait_for(retry)) return result;
            }
            DatabaseWaitLimit short_wait(kSwitchDatabaseWait);
            // A failure after the database took the change (the new company's folders) still
            // leaves the chosen company active: the window follows it.
            if (!done) result.change = switch_active_company(chosen_id, steps);
            if (result.change.database_busy) return result;
            if (result.change.outcome_unknown) {
                // Neither the switch nor the reading after it got through: once the database
                // answers, the window shows the company it holds (this thread keeps the company
                // work lock, so nothing switches companies meanwhile).
                result.outcome_waited = true;
                for (;;) {
                    try {
                        SelectorState held = read(true, std::nullopt);
                        // The switch that made the held company active, in the database's order.
                        result.change.order = company_switch_order();
                        if (held.active && held.active->value("id", 0LL) == chosen_id) {
                            result.change.outcome_unknown = false;
                            result.change.database_busy = false;
                            result.change.switched = true;
                            result.change.company = held.active;
                            // The switch's failure was the busy database, no reason of its folders:
                            // the reading that made them tells whether they failed.
                            result.change.error.clear();
                            result.change.folders_unchecked = true;
                            result.state = std::move(held);
                            result.have_state = true;
                            return result;
                        }
                        // The chosen company is not the active one: the window shows the company
                        // the database holds now, read under the lock. It may be another than the
                        // window's when another switch went through while this one waited.
                        result.change.outcome_unknown = false;
                        result.change.database_busy = true;
                        result.state = std::move(held);
                        result.have_state = true;
                        return result;
                    } catch (const DbError& e) {
                        if (!e.busy()) {
                            result.change.outcome_unknown = false;
                            result.change.database_busy = false;
                            result.change.error = current_error_text();
                            return result;
                        }
                    }
                    tell(unknown_text);
                    if (closing->wait_for(retry)) return result;
                }
            }
            const std::optional<long long> shown =
                result.change.switched ? std::optional<long long>(chosen_id) : current_id;
            for (;;) {
                try {
                    result.state = read(true, shown);
                    result.have_state = true;
                    return result;
                } catch (const DbError& e) {
                    if (!result.change.switched || !e.busy()) {
                        // What the switch itself met is what the user is told.
                        if (result.change.error.empty()) {
                            if (e.busy()) result.read_busy = true;
                            else result.read_error = e.what();
                        }
                        return result;
                    }
                }
                // The switch is done; another program holds the database. The window moves once
                // the new company can be read, and until then says why it waits.
                tell(waiting_text);
                if (closing->wait_for(retry)) return result;
            }
        },
        [this, chosen, over, after = std::move(after)](tk::Outcome<Switch> outcome) {
            switch_is_follow_ = false;
            switch_waits_for_database_ = false;
            if (ctx_.closed) {
                pending_follow_.reset();
                return;
            }
            // A follow handed over meanwhile starts once the window shows this switch's outcome.
            try {
                finish_switch(chosen, over, after, outcome);
            } catch (...) {
                start_pending_follow();
                throw;
            }
            start_pending_follow();
        });
    if (started) switch_is_follow_ = done.has_value();
    return started;
}

void HeaderArea::finish_switch(const Record& chosen, const std::string& over, const std::function<void()>& after,
                               const tk::Outcome<Switch>& outcome) {
    if (!company_combo.empty()) ctx_.interp.call({company_combo, "configure", "-state", "readonly"});
    // The boxes stand over the window whose action started the switch, while it is open.
    std::unique_ptr<tk::Dialogs> over_window;
    if (!over.empty() && ctx_.interp.call({"winfo", "exists", over}) == "1") over_window = ctx_.dialogs.over(over);
    tk::Dialogs& boxes = over_window ? *over_window : ctx_.dialogs;
    if (!outcome.ok()) {
        restore_company_choice();
        boxes.error(kSwitchTitle, "Nie udało się zmienić firmy:\n" + outcome.error);
        return;
    }
    const Switch& result = *outcome.value;
    // The whole window follows a company the switch read: header, banner, inbox, branch box, list
    // and status line.
    const auto move_window = [&] {
        ctx_.service = std::make_unique<InvoiceService>();
        ctx_.branch_filter_var->set("Wszystkie");
        show_selector_state(result.state);
        ctx_.company_switched();
    };
    // The database stored another of the window's switches after this one, and the window shows
    // it: the window stays there, and its selector, banner, settings and status line name that
    // company again (this switch's thread applied its own company to the settings).
    const auto stay_on_later = [&] {
        _refresh_company_selector();
        ctx_.status_var->set(ctx_.active_company ? active_company_status(*ctx_.active_company)
                                                 : std::string(kNoActiveCompanyStatus));
    };
    if (!result.change.switched || !result.have_state) {
        // Not switched: the window shows the company read under the lock, which is another than
        // the window's when another switch went through while this one waited.
        const bool other = result.have_state && result.state.active &&
                           window_company_id() != result.state.active->value("id", 0LL);
        const bool moved = other && ctx_.take_switch(result.change.order);
        if (moved) move_window();
        else if (other) stay_on_later();
        else if (result.have_state) show_selector_state(result.state);
        else restore_company_choice();
        if (after) after();
        if (moved)
            ctx_.status_var->set(active_company_status(*result.state.active));
        else if (!other && result.outcome_waited && result.change.database_busy)
            ctx_.status_var->set("Firma nie została zmieniona — baza danych była zajęta przez inny program.");
        if (result.lock_busy || result.change.database_busy || result.read_busy)
            boxes.warning(kSwitchTitle, result.lock_busy ? kCompanyWorkRunning : kDatabaseBusy);
        else
            boxes.error(kSwitchTitle, "Nie udało się zmienić firmy:\n" + (result.change.error.empty()
                                                                             ? result.read_error
                                                                             : result.change.error));
        return;
    }
    if (!ctx_.take_switch(result.change.order)) {
        // What failed of this switch (its folders) is no longer the window's company's.
        stay_on_later();
        if (after) after();
        return;
    }
    move_window();
    ctx_.status_var->set(active_company_status(result.change.company.value_or(chosen)));
    if (after) after();
    // Why the folders failed: the switch's own word, or, when a busy database kept it from
    // telling, what the reading that made them met.
    std::string folders = result.change.error;
    if (folders.empty() && result.change.folders_unchecked) folders = result.state.config_error;
    if (!folders.empty()) boxes.error(kSwitchTitle, switched_without_folders_text(chosen, folders));
}

void HeaderArea::check_updates_now() {
    // While a package downloads, the button stops it.
    if (update_download_) {
        stop_update_download(false);
        return;
    }
    auto check = updates_.check_for_update;
    const bool started = update_check_task_.start<Record>([check] { return check(10.0); },
                                                          [this](tk::Outcome<Record> outcome) {
                                                              if (!outcome.ok()) {
                                                                  ctx_.dialogs.error("Aktualizacje", outcome.error);
                                                                  return;
                                                              }
                                                              handle_update_answer(*outcome.value, true);
                                                          });
    // One check at a time (the one at start may still be waiting for the feed).
    if (!started) ctx_.status_var->set(kUpdateCheckRunning);
}

void HeaderArea::_startup_update_check() {
    auto check = updates_.check_for_update;
    update_check_task_.start<Record>([check] { return check(5.0); },
                                     [this](tk::Outcome<Record> outcome) {
                                         if (outcome.ok()) handle_update_answer(*outcome.value, false);
                                     });
}

void HeaderArea::handle_update_answer(const Record& answer, bool on_demand) {
    if (ctx_.closed || update_download_) return;
    std::string error = text_of(answer, "error");
    if (on_demand && !error.empty()) {
        ctx_.dialogs.warning("Aktualizacje", "Nie udało się sprawdzić aktualizacji:\n" + error);
        return;
    }
    if (!truthy(answer.value("update_available", Record(false)))) {
        if (on_demand) ctx_.dialogs.info("Aktualizacje", std::string("Masz aktualną wersję ") + std::string(APP_VERSION) + ".");
        return;
    }
    if (!ctx_.dialogs.ask_yes_no(update_title(answer), update_question(answer, on_demand))) return;
    start_update(answer, on_demand);
}

void HeaderArea::start_update(const Record& answer, bool on_demand) {
    auto start = updates_.start_update;
    auto download = std::make_shared<UpdateDownload>();
    const std::string version = update_version(answer);
    exe_updates::DownloadWatch watch;
    watch.cancelled = [download] { return download->cancel.load(); };
    // Downloading thread: the figures go to the status line, one update waiting at a time.
    watch.progress = [this, sender = ctx_.queue.sender(), download, version](std::uint64_t received,
                                                                             std::uint64_t size) {
        download->received = received;
        download->size = size;
        if (download->status_posted.exchange(true)) return;
        sender.post([this, download, version] {
            download->status_posted = false;
            if (update_download_ == download && !ctx_.closed)
                ctx_.status_var->set(update_progress_text(version, download->received, download->size));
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
                if (!check_updates_btn.empty())
                    ctx_.interp.call({check_updates_btn, "configure", "-text", "Sprawdź aktualizacje"});
            }
            if (ctx_.closed) return;
            if (!outcome.ok()) {
                if (download->cancel) {
                    ctx_.status_var->set("Pobieranie aktualizacji przerwane.");
                    return;
                }
                ctx_.status_var->set("Nie pobrano aktualizacji: " + outcome.error);
                // The start-up check stays silent, as it does when the feed cannot be read.
                if (on_demand) ctx_.dialogs.error("Aktualizacje", outcome.error);
                return;
            }
            // The started update job waits for this process to end; leave through the normal
            // shutdown so the background jobs are told to stop.
            close_window_();
        });
    if (!started) return;
    update_download_ = download;
    ctx_.status_var->set("Pobieranie aktualizacji " + version + "…");
    if (!check_updates_btn.empty()) ctx_.interp.call({check_updates_btn, "configure", "-text", kCancelDownloadLabel});
}

void HeaderArea::stop_update_download(bool wait) {
    if (!update_download_) return;
    update_download_->cancel = true;
    if (!ctx_.closed) ctx_.status_var->set("Przerywanie pobierania aktualizacji…");
    // The download notices within about a second and removes its job folder on the way out.
    if (wait) update_download_->finished.wait_for(std::chrono::seconds(15));
}

}  // namespace velk::gui
