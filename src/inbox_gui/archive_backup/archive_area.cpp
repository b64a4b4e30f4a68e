/*
 * Connects the main window to the archive service: a repeating timer starts archiving and the
 * daily backup, and windows opened on request run the same kind of work by hand. Archiving, export
 * and restore run on daemon threads that get copies of their inputs and report through a shared
 * LogSink, which the destructor disconnects so that late lines are dropped. A backup goes through
 * one BackgroundTask instead, because its completion handler has to update the preferences.
 * Nothing is periodic until start() is called; after that every tick arms the next one.
 */
#include "inbox_gui/archive_backup/archive_area.hpp"

#include "app/archive/archive_tools.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/settings/ui_preferences.hpp"
#include "common/time.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace velk::gui {

namespace stdfs = std::filesystem;

namespace {

// A text as Python's repr() writes it.
std::string quoted(const std::string& text) {
    // Double quotes are chosen only for a text with a ' and no ", so it's becomes "it's". A text
    // with both kinds stays in single quotes and has its ' escaped below.
    const bool doubled = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = doubled ? '"' : '\'';
    std::string out(1, quote);
    // As unsigned char, the bytes of a multi-byte UTF-8 character stay above 0x7F; as negative
    // values they would pass the c < 0x20 test and come out as escapes.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Just the chosen delimiter needs a backslash; the other kind of quote goes out as
                // it is.
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7F) {
                    // The result has four characters and a terminating zero, so byte 0x1B gives
                    // \x1b and fits.
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    return out;
}

// The minute promised to the user is the default tick_ms of ArchiveOptions; change the two
// together.
const char* const kIntro =
    "Archiwum: automatycznie co minutę, po 100 dokumentów.\nIstniejące XML/UPO pozostają w swoich katalogach.";
const char* const kSelectHint =
    "Zaznacz fakturę w głównej tabeli. Wynik operacji pojawi się w logu.\nBackup zawiera dane i klucze instalacji — "
    "przechowuj go z ograniczonym dostępem.";
// The hour named here is the 3600 seconds tested in daily_backup_due().
const char* const kBackupNote =
    "Kopia działa tylko przy uruchomionym programie. Błąd: kolejna próba za godzinę.\nObejmuje bazę, zarejestrowane "
    "XML/UPO, archiwum i konfigurację.\nNie obejmuje QS.DBF/CDX ani oczekujących plików inbox. Nie kasuje starych kopii.";
const char* const kBackupOff = "Codzienna kopia: wyłączona";

}  // namespace

ArchiveJobs archive_service_jobs() {
    ArchiveJobs jobs;
    jobs.archive_pending = [](const stdfs::path& root) { return archive_tools::archive_pending(root); };
    jobs.archive_invoice = &archive_tools::archive_invoice;
    // No result is passed on, so selected() takes a normal return as success and learns of a bad
    // folder from an exception.
    jobs.verify = [](const stdfs::path& folder) { archive_tools::verify(folder); };
    jobs.export_bundle = &archive_tools::export_bundle;
    jobs.backup = &archive_tools::backup;
    jobs.restore_copy = &archive_tools::restore_copy;
    return jobs;
}

std::string archive_result_text(const Record& result) {
    // Missing fields count as nothing done: an empty record gives {'ok': 0, 'errors': []}.
    std::string out = "{'ok': " + std::to_string(result.value("ok", 0LL)) + ", 'errors': [";
    bool first = true;
    if (result.contains("errors") && result["errors"].is_array())
        for (const auto& error : result["errors"]) {
            if (!first) out += ", ";
            first = false;
            // An error that is not a text is shown as its JSON: the number 5 becomes '5'.
            out += quoted(error.is_string() ? error.get<std::string>() : error.dump());
        }
    return out + "]}";
}

bool daily_backup_due(const Record& preferences, const std::string& today, double now, double last_attempt) {
    const std::string root = text_of(preferences, "backup_root");
    if (root.empty()) return false;
    // The presence test makes a missing day count as no backup yet, whatever `today` holds.
    if (preferences.contains("backup_last_day") && text_of(preferences, "backup_last_day") == today) return false;
    // The bound is strict: with a last attempt at 1000, a call at 4600 says no and one at 4601
    // says yes. An attempt time of 0, the area's initial value, lets the first tick of a session
    // qualify.
    return now - last_attempt > 3600.0;
}

// The log pane as the area's threads reach it; cut off when the area goes.
struct ArchiveArea::LogSink {
    // Held for the whole of log(), so the pane cannot be taken away in the middle of a line.
    std::mutex mutex;
    LogPane* pane;
    void log(const std::string& line) {
        std::lock_guard lock(mutex);
        if (pane) pane->_log(line);
    }
};

// One window "Archiwum i backup": its path and its two variables.
struct ArchiveArea::Dialog {
    std::string top;
    // Optional because each variable needs the interpreter and a numbered name, which
    // _archive_dialog() supplies after the Dialog exists.
    std::optional<tk::StringVar> location, backup_location;
};

ArchiveArea::ArchiveArea(WindowContext& context, ArchiveOptions options, SelectedInvoice selected_invoice)
    : ctx_(context),
      options_(std::move(options)),
      selected_invoice_(std::move(selected_invoice)),
      timers_(context.interp),
      sink_(std::make_shared<LogSink>()),
      backup_task_(context.queue) {
    sink_->pane = &ctx_.log_pane;
}

// Waits for a line being written, then cuts the pane off. The threads are not joined: they finish
// their job and their later lines go nowhere.
ArchiveArea::~ArchiveArea() {
    std::lock_guard lock(sink_->mutex);
    sink_->pane = nullptr;
}

// Each call begins a chain of its own, since every tick arms its successor, so call it once.
void ArchiveArea::start() {
    timers_.after(options_.tick_ms, [this] { _archive_tick(); });
}

// Supplies both `now` for daily_backup_due() and the stored backup_attempt_, which keeps the two
// comparable.
double ArchiveArea::wall_clock() const {
    if (options_.wall_clock) return options_.wall_clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string ArchiveArea::local_date() const {
    return options_.local_date ? options_.local_date() : time::local_now_text("%Y-%m-%d");
}

std::string ArchiveArea::local_date_time() const {
    return options_.local_date_time ? options_.local_date_time() : time::local_now_text("%Y-%m-%dT%H:%M:%S");
}

// A missing key and a value that is not a text both read as empty, which the callers treat as not
// configured.
std::string ArchiveArea::preference(const char* key) const {
    const Record& prefs = ctx_.preferences;
    return prefs.contains(key) && prefs[key].is_string() ? prefs[key].get<std::string>() : std::string();
}

// A failed write does not undo what the caller has already changed in ctx_.preferences.
bool ArchiveArea::save_preferences(tk::Dialogs& boxes) {
    try {
        ui_preferences::save(ctx_.preferences);
        return true;
    } catch (const std::exception&) {
        boxes.error("Zapis ustawień", "Nie udało się zapisać ustawień okna:\n" + tk::describe_current_exception().message);
        return false;
    }
}

// ---------------------------------------------------------------- minute tick

void ArchiveArea::_archive_tick() {
    // Whatever happens in this run, the next one is armed: a failure never ends the chain.
    try {
        // Read here, on the Tk thread, and handed over as a copy, because the archiving thread
        // must not touch the preferences.
        const std::string root = preference("archive_root");
        if (!archive_running_->load() && !root.empty()) {
            // This is the one place that sets the flag, and it runs on the Tk thread, so the
            // separate load and store cannot race with another start. A tick that finds the flag
            // set skips archiving without queueing it.
            archive_running_->store(true);
            // The thread gets shared pointers and copies instead of `this`, since the area may be
            // destroyed while a run goes on.
            auto running = archive_running_;
            auto sink = sink_;
            auto pending = options_.jobs.archive_pending;
            tk::start_daemon_thread([running, sink, pending, root] {
                try {
                    const Record result = pending(root);
                    // A run that archived nothing and met no error stays silent; otherwise an idle
                    // program would add a log line at every tick.
                    const bool any = result.value("ok", 0LL) != 0 ||
                                     (result.contains("errors") && result["errors"].is_array() && !result["errors"].empty());
                    if (any) sink->log("ARCHIWUM: " + archive_result_text(result));
                } catch (const std::exception&) {
                    sink->log("BŁĄD ARCHIWUM: " + tk::describe_current_exception().message);
                }
                // Placed after the catch so that a run that failed also lets a later tick start a
                // new one.
                running->store(false);
            });
        }
        if (daily_backup_due(ctx_.preferences, local_date(), wall_clock(), backup_attempt_))
            _start_backup(preference("backup_root"));
    } catch (const std::exception&) {
        ctx_.log_pane._log("BŁĄD ARCHIWUM: " + tk::describe_current_exception().message);
    }
    timers_.after(options_.tick_ms, [this] { _archive_tick(); });
}

// ---------------------------------------------------------------- backup runs

void ArchiveArea::_start_backup(const std::string& target) {
    // A request made during a backup is dropped, not queued, and backup_attempt_ keeps the start
    // of the run in progress.
    if (backup_task_.busy()) return;
    auto backup = options_.jobs.backup;
    const bool started = backup_task_.start<stdfs::path>(
        [backup, target] {
            const std::vector<stdfs::path> config_files{key_path(), app_root() / ".env", ui_preferences::path()};
            return backup(target, config_files);
        },
        [this](tk::Outcome<stdfs::path> outcome) {
            // The recorded day stays unchanged after a failure, so the daily backup remains due
            // and a tick tries again once the hour since this attempt has passed.
            if (!outcome.ok()) {
                ctx_.log_pane._log("BŁĄD BACKUPU: " + outcome.error);
                return;
            }
            // The day is taken when the backup ends: one begun at 23:59 and finished at 00:01
            // counts for the new day. It is set in memory before the save, so a failed save does
            // not cause a second daily backup in this session.
            ctx_.preferences["backup_last_day"] = local_date();
            ctx_.preferences["backup_last_at"] = local_date_time();
            try {
                ui_preferences::save(ctx_.preferences);
            } catch (const std::exception&) {
                ctx_.log_pane._log("Backup zapisany, błąd zapisu ustawień: " + tk::describe_current_exception().message);
            }
            ctx_.log_pane._log("BACKUP OK: " + outcome.value->string());
        });
    // Manual and daily runs both set this, so either kind postpones the next automatic attempt by
    // an hour from its start.
    if (started) backup_attempt_ = wall_clock();
}

// ---------------------------------------------------------------- the dialog

std::string ArchiveArea::_archive_dialog() {
    tk::Interp& tcl = ctx_.interp;
    // The button actions below capture `d` by reference. Allocating it separately keeps that
    // address valid while dialogs_ grows, and entries stay in dialogs_ until the area goes, even
    // after their window is closed.
    auto owned = std::make_unique<Dialog>();
    Dialog& d = *owned;
    dialogs_.push_back(std::move(owned));
    // The number keeps several open windows apart: the second one gets .archive2,
    // archive_location2 and backup_location2.
    const std::string n = std::to_string(++dialogs_opened_);
    d.top = ".archive" + n;
    const std::string archive_root = preference("archive_root");
    const std::string backup_root = ctx_.preferences.contains("backup_root") ? preference("backup_root") : "";
    d.location.emplace(tcl, "archive_location" + n,
                       ctx_.preferences.contains("archive_root") ? archive_root : "Nie skonfigurowano");
    d.backup_location.emplace(tcl, "backup_location" + n,
                              ctx_.preferences.contains("backup_root") ? backup_root : kBackupOff);
    // Read once for a fixed label, so a backup that finishes while this window is open does not
    // change the time shown in it.
    const std::string last_at = ctx_.preferences.contains("backup_last_at") ? preference("backup_last_at") : "brak";

    tcl.call({"toplevel", d.top});
    tcl.call({"wm", "title", d.top, "Archiwum i backup"});
    const std::string f = d.top + ".f";
    tcl.call({"ttk::frame", f, "-padding", 15});
    tcl.call({"pack", f, "-fill", "both", "-expand", 1});

    int row = 0;
    // Labels and buttons share the row counter, so their paths run .l1, .l2, .b3 and cannot clash;
    // the order of the calls below is the order on screen.
    auto label = [&](tk::Args options, const std::string& pady) {
        const std::string path = f + ".l" + std::to_string(++row);
        tk::Args words{"ttk::label", path};
        for (auto& o : options) words.push_back(std::move(o));
        tcl.call(words);
        tcl.call({"pack", path, "-anchor", "w", "-pady", pady});
    };
    auto button = [&](const std::string& text, std::function<void()> action, const std::string& pady) {
        const std::string path = f + ".b" + std::to_string(++row);
        tcl.call({"ttk::button", path, "-text", text, "-command", ctx_.command("archive_dialog", std::move(action))});
        tcl.call({"pack", path, "-anchor", "w", "-pady", pady});
    };
    label({"-text", kIntro}, "0");
    label({"-textvariable", d.location->name(), "-wraplength", 600}, "8");
    button("Wybierz katalog archiwum", [this, &d] { choose(d); }, "0");
    button("Sprawdź / archiwizuj zaznaczoną fakturę", [this, &d] { selected(d, false); }, "5");
    button("Eksportuj zaznaczoną fakturę do ZIP", [this, &d] { selected(d, true); }, "0");
    label({"-text", kSelectHint, "-wraplength", 600}, "10");
    label({"-textvariable", d.backup_location->name(), "-wraplength", 600}, "0");
    label({"-text", "Ostatnia udana kopia: " + last_at, "-wraplength", 600}, "0");
    button("Włącz codzienną kopię — wybierz katalog", [this, &d] { choose_backup(d); }, "5");
    button("Wyłącz codzienną kopię", [this, &d] { disable_backup(d); }, "0");
    button("Wykonaj kopię teraz", [this, &d] { backup_now(d); }, "5");
    button("Sprawdź i odtwórz kopię do nowego katalogu", [this, &d] { restore(d); }, "0");
    label({"-text", kBackupNote, "-wraplength", 600}, "8");
    return d.top;
}

void ArchiveArea::choose_folder_preference(Dialog& d, const std::string& title, const char* key,
                                           tk::StringVar& shown) {
    const auto boxes = ctx_.dialogs.over(d.top);
    auto folder = boxes->choose_folder(title);
    if (!folder) return;
    // The choice counts in memory at once, so the next tick uses it even when the save fails; the
    // label waits for a successful save.
    ctx_.preferences[key] = folder->string();
    if (!save_preferences(*boxes)) return;
    shown.set(folder->string());
}

void ArchiveArea::choose(Dialog& d) { choose_folder_preference(d, "Katalog archiwum", "archive_root", *d.location); }

void ArchiveArea::selected(Dialog& d, bool export_zip) {
    const auto boxes = ctx_.dialogs.over(d.top);
    std::optional<Record> inv = selected_invoice_(*boxes);
    if (!inv) return;
    const std::string root = preference("archive_root");
    // The archive folder is needed for an export too, because the ZIP is made from the archived
    // folder.
    if (root.empty()) {
        boxes->info("Archiwum", "Najpierw wybierz katalog archiwum.");
        return;
    }
    std::optional<stdfs::path> destination;
    if (export_zip) {
        destination = boxes->save_file("", "faktura_" + text_of(*inv, "id") + ".zip", {});
        if (!destination) return;
        // Done before the existence check, so that the name tested is the name written: "faktura"
        // becomes "faktura.zip", while a name with an extension is kept.
        if (!destination->has_extension()) destination->replace_extension(".zip");
        std::error_code ec;
        // symlink_status looks at the name itself, so a link whose target is gone also counts as
        // taken.
        if (stdfs::exists(stdfs::symlink_status(*destination, ec))) {
            boxes->warning("Eksport", "Wybierz nową nazwę pliku.");
            return;
        }
    }
    auto sink = sink_;
    const ArchiveJobs& jobs = options_.jobs;
    tk::start_daemon_thread([sink, archive_invoice = jobs.archive_invoice, verify = jobs.verify,
                             export_bundle = jobs.export_bundle, inv = *inv, root, destination] {
        try {
            // The order matters: an exception from archiving or verification skips the export, so
            // no ZIP is made from a folder that failed its check.
            const stdfs::path folder = archive_invoice(inv, root);
            verify(folder);
            if (destination) export_bundle(folder, *destination);
            sink->log("ARCHIWUM OK: " + (destination ? *destination : folder).string());
        } catch (const std::exception&) {
            sink->log("BŁĄD ARCHIWUM: " + tk::describe_current_exception().message);
        }
    });
}

// Choosing a folder starts no backup by itself; the next tick finds backup_root and asks
// daily_backup_due().
void ArchiveArea::choose_backup(Dialog& d) {
    choose_folder_preference(d, "Codzienna kopia — wybierz inny dysk / urządzenie", "backup_root", *d.backup_location);
}

void ArchiveArea::disable_backup(Dialog& d) {
    // Removing the key is what switches the daily backup off. A running backup goes on, and
    // backup_last_day stays, so switching on again the same day does not bring a second daily
    // copy.
    if (ctx_.preferences.contains("backup_root")) ctx_.preferences.erase("backup_root");
    if (!save_preferences(*ctx_.dialogs.over(d.top))) return;
    d.backup_location->set(kBackupOff);
}

void ArchiveArea::backup_now(Dialog& d) {
    // With the daily backup on, its folder is used without asking. A folder picked here serves
    // this one run and is not stored.
    std::string target = preference("backup_root");
    if (target.empty()) {
        auto folder = ctx_.dialogs.over(d.top)->choose_folder("Katalog kopii zapasowej");
        if (!folder) return;
        target = folder->string();
    }
    _start_backup(target);
}

void ArchiveArea::restore(Dialog& d) {
    auto over = ctx_.dialogs.over(d.top);
    auto source = over->open_file("Wybierz kopię VELK_BACKUP", {{"ZIP", "*.zip"}});
    if (!source) return;
    auto parent = over->choose_folder("Katalog nadrzędny odtworzenia — powstanie nowy podkatalog");
    if (!parent) return;
    // The stamp gives the restored copy a subfolder of its own under the chosen parent.
    const stdfs::path target = *parent / ("ODTWORZONO_" + archive_tools::backup_stamp());
    auto sink = sink_;
    tk::start_daemon_thread([sink, restore_copy = options_.jobs.restore_copy, source = *source, target] {
        try {
            sink->log("ODTWORZENIE OK: " + restore_copy(source, target).string());
        } catch (const std::exception&) {
            sink->log("BŁĄD ODTWORZENIA: " + tk::describe_current_exception().message);
        }
    });
}

}  // namespace velk::gui
