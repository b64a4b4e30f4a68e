#pragma once
// The downloads area of the main window: the manual KSeF downloads (one invoice by its KSeF
// number, every invoice of a period) and the downloaded-invoices window (the newest row of each
// KSeF number, qualification, text preview, PDF, the file and the folder of downloads).
//
// Threads: every method runs on the Tk thread. A download runs on a detached thread of its own
// for the company the window showed when the button was pressed, under the company-work lock;
// the window's rows, all of them, are read on a worker and added to the list in slices. Workers
// reach the window only through the area's post handle, which the area revokes when it goes.
#include "common/json_text.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/tk/flow_row.hpp"
#include "inbox_gui/tk/treeview.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk {
class KsefDownloadAutomation;
}

namespace velk::gui {

// What the area takes from the documents area (the main window wires them).
struct DownloadsLinks {
    // The read-only text window; returns its path.
    std::function<std::string(const std::string& title, const std::string& text)> show_text_window;
    // Opens a file with its application; what is wrong (a missing file, an opener that could not
    // open it, told once it has ended) goes to the boxes of the window `over` (a Tk path).
    std::function<void(const std::string& path, const std::string& over)> open_file;
    // Writes the desktop invoice PDF of an XML file and a record; returns its path.
    std::function<std::filesystem::path(const std::filesystem::path& xml, const Record& inv)> export_invoice_pdf;
};

class DownloadsArea {
public:
    DownloadsArea(WindowContext& context, DownloadsLinks links);
    ~DownloadsArea();
    DownloadsArea(const DownloadsArea&) = delete;
    DownloadsArea& operator=(const DownloadsArea&) = delete;

    // ---- manual downloads (buttons "Pobierz fakturę po KSeF" and "Pobierz wszystkie z okresu")
    void download_by_ksef_number_clicked();
    void download_all_from_period_clicked();
    // Downloads started and not yet ended.
    int downloads_running() const { return *running_; }

    // ---- the downloaded-invoices window
    // The button "Pobrane z KSeF" and a finished manual download: opens the window, or restores,
    // raises and focuses the open one, and reloads its list.
    void show_downloaded_window();

    static std::string _qualification_label(const Record& stored);

    // Reloads the list (on a worker, added in slices); a reload asked for while one runs follows it.
    void refresh();
    // The first selected row read again from the store; none after telling the user why.
    std::optional<Record> selected_row();
    void open_xml();
    void qualify(const std::string& qualification);
    void preview_xml();
    void export_pdf();
    void open_downloads_folder();
    void close_downloaded();

    // The open window ("" when closed), its list, and whether a reload is under way.
    const std::string& downloaded_window() const { return window_; }
    tk::Treeview* downloaded_tree() { return tree_.get(); }
    const std::string& note_label() const { return note_; }
    bool loading() const { return load_task_.busy() || (tree_ && tree_->updating()) || reload_again_; }
    // Time given to each slice of the list's update.
    std::chrono::microseconds slice{std::chrono::milliseconds(15)};

private:
    bool window_open();
    void build_window();
    void start_load();
    void run_download(const std::string& start_status, std::function<Record(KsefDownloadAutomation&)> run,
                      std::function<std::string(const Record&)> done_line,
                      std::function<std::string(const Record&)> done_status, const std::string& error_prefix,
                      const std::string& error_status);
    std::string command(const std::string& hint, std::function<void()> fn);
    // The boxes of the window's actions: over the downloaded-invoices window (its Tk path).
    std::unique_ptr<tk::Dialogs> boxes();
    std::string boxes_parent() const { return window_.empty() ? "." : window_; }
    // Runs `fn`; an error goes to an error box titled "KSeF QEV" with `prefix` before its text.
    void guarded(const std::string& prefix, const std::function<void()>& fn);

    WindowContext& ctx_;
    DownloadsLinks links_;
    tk::PostHandle post_;
    std::shared_ptr<int> running_ = std::make_shared<int>(0);
    tk::BackgroundTask load_task_;
    // The open window's timers (its list's slices): they go with the window.
    std::unique_ptr<tk::Timers> window_timers_;
    std::string window_, note_;
    std::unique_ptr<tk::Treeview> tree_;
    std::unique_ptr<tk::FlowRow> buttons_;
    bool reload_again_ = false;
    int windows_ = 0;
    std::vector<std::string> commands_;
};

}  // namespace velk::gui
