#pragma once
// The archive and backup area of the main window: the minute tick (archiving of accepted
// invoices into the chosen archive folder, and the daily backup), the window "Archiwum i backup"
// with its actions, and the backup runs, one at a time, whose success is recorded in the window
// preferences.
//
// All archive work runs on threads of its own, which touch no Tk object and no preference: they
// only call the archive service and write to the log pane. The outcome of a backup comes back to
// the Tk thread through the window's post queue. Everything else here runs on the Tk thread.
#include "common/json_text.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::gui {

// The archive service as the area calls it (the program's own by default; tests give fakes).
struct ArchiveJobs {
    std::function<Record(const std::filesystem::path& root)> archive_pending;
    std::function<std::filesystem::path(const Record& inv, const std::filesystem::path& root)> archive_invoice;
    std::function<void(const std::filesystem::path& folder)> verify;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& destination)> export_bundle;
    std::function<std::filesystem::path(const std::filesystem::path& destination,
                                        const std::vector<std::filesystem::path>& config_files)>
        backup;
    std::function<std::filesystem::path(const std::filesystem::path& backup_file, const std::filesystem::path& destination)>
        restore_copy;
};
ArchiveJobs archive_service_jobs();

struct ArchiveOptions {
    // First tick after the window is built, then one tick after each.
    int tick_ms = 60000;
    ArchiveJobs jobs = archive_service_jobs();
    // Wall-clock seconds since the Unix epoch, and the local date (YYYY-MM-DD) and date-time
    // (YYYY-MM-DDTHH:MM:SS); unset: the machine's clock.
    std::function<double()> wall_clock;
    std::function<std::string()> local_date, local_date_time;
};

// A minute run's record as the log line shows it: {'ok': N, 'errors': ['T1', 'T2']}, each text
// quoted the way Python writes a string.
std::string archive_result_text(const Record& result);
// The daily backup is due: a backup folder, no successful backup today, and the last attempt
// began more than an hour ago.
bool daily_backup_due(const Record& preferences, const std::string& today, double now, double last_attempt);

class ArchiveArea {
public:
    // `selected_invoice`: the invoice of the list's selected row, or none after the list told
    // the user to select one, in the boxes it is given.
    using SelectedInvoice = std::function<std::optional<Record>(tk::Dialogs& boxes)>;
    ArchiveArea(WindowContext& context, ArchiveOptions options, SelectedInvoice selected_invoice);
    ~ArchiveArea();
    ArchiveArea(const ArchiveArea&) = delete;
    ArchiveArea& operator=(const ArchiveArea&) = delete;

    // Arms the first tick.
    void start();

    void _archive_tick();
    // Opens one more window "Archiwum i backup" and returns its path.
    std::string _archive_dialog();
    // Starts one backup into `target` on a thread of its own; nothing while one runs.
    void _start_backup(const std::string& target);

    bool archive_running() const { return archive_running_->load(); }
    bool backup_running() const { return backup_task_.busy(); }
    double backup_attempt() const { return backup_attempt_; }

    // Log lines of the area's threads go through this; it outlives the area while they run.
    struct LogSink;

private:
    struct Dialog;
    double wall_clock() const;
    std::string local_date() const;
    std::string local_date_time() const;
    std::string preference(const char* key) const;
    // Writes the preferences; a failure is shown in a box of `boxes` and gives false.
    bool save_preferences(tk::Dialogs& boxes);
    // Asks for a folder; the choice goes into the preference `key` and, once saved, into `shown`.
    void choose_folder_preference(Dialog& d, const std::string& title, const char* key, tk::StringVar& shown);
    // Actions of one dialog.
    void choose(Dialog& d);
    void selected(Dialog& d, bool export_zip);
    void choose_backup(Dialog& d);
    void disable_backup(Dialog& d);
    void backup_now(Dialog& d);
    void restore(Dialog& d);

    WindowContext& ctx_;
    ArchiveOptions options_;
    SelectedInvoice selected_invoice_;
    tk::Timers timers_;
    std::shared_ptr<LogSink> sink_;
    std::shared_ptr<std::atomic<bool>> archive_running_ = std::make_shared<std::atomic<bool>>(false);
    tk::BackgroundTask backup_task_;
    double backup_attempt_ = 0;
    int dialogs_opened_ = 0;
    std::vector<std::unique_ptr<Dialog>> dialogs_;
};

}  // namespace velk::gui
