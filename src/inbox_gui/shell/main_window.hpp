#pragma once
// The program's one main window, InboxGui. It composes the window's areas, each a class of its
// own that owns its widgets, Tk variables, timers and state, and hands each one the shared
// WindowContext:
//   HeaderArea       title, environment banner, version row, company selector (header.cpp)
//   InvoiceListArea  the invoice list (invoice_list/)
//   DocumentsArea    previews, opening, PDF export and printing of the list's invoices (documents/)
//   MailArea         the invoice e-mail to the customer and the support report (mail/)
//   DownloadsArea    manual KSeF downloads and the downloaded-invoices window (downloads/)
//   LogPane          the log pane (window/log_pane)
//   CompanyArea      the company windows and their dialogs (company_dialogs/)
//   FoldersArea      working folders, the branch view and the folder buttons (folders/)
//   ArchiveArea      the archive tick, the window "Archiwum i backup" and backup runs (archive_backup/)
//   AutomationArea   the automation worker, timed stop, KSeF monitor and current-work banner
//                    (automation/)
// The main window itself builds the frame around them (layout.cpp): the automation frame, the
// button row, the current-work banner, the status and summary lines, the paned window and the
// legend; it handles the close request and routes callback errors to the log pane.
//
// Adding an area: a folder beside shell/ and invoice_list/ with a class that takes the
// WindowContext, a member here, a call to its build in layout.cpp, and its buttons' actions in
// the button row's table there. Areas talk to each other only through the context.
//
// Threads: everything here runs on the Tk thread except where a comment says otherwise. Worker
// threads reach the window only through the log pane, the post queue and the stop events.
#include "inbox_gui/archive_backup/archive_area.hpp"
#include "inbox_gui/automation/automation_area.hpp"
#include "inbox_gui/documents/documents_area.hpp"
#include "inbox_gui/downloads/downloads_area.hpp"
#include "inbox_gui/mail/mail_area.hpp"
#include "inbox_gui/folders/folders_area.hpp"
#include "inbox_gui/company_dialogs/company_area.hpp"
#include "inbox_gui/invoice_list/invoice_list.hpp"
#include "inbox_gui/shell/header.hpp"
#include "inbox_gui/shell/updates.hpp"
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dialogs.hpp"
#include "inbox_gui/tk/fitted_text.hpp"
#include "inbox_gui/tk/flow_row.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::gui {

struct WindowOptions {
    // Dialogs of the window; null: Tk's own (tests pass scripted ones).
    tk::Dialogs* dialogs = nullptr;
    UpdateFeed updates = program_update_feed();
    // Delays of the first runs of the window's timers, in milliseconds.
    int startup_update_check_ms = 1500;
    int log_drain_ms = 200;
    // How often a selector refresh that found the company work lock held tries again.
    int selector_retry_ms = 500;
    InvoiceListTimers invoice_list;
    // The branch box's first refresh after the window is built.
    int branch_refresh_ms = 300;
    ArchiveOptions archive;
    // The automatic start of the automation after the window is built (negative: none).
    int auto_start_worker_ms = 3500;
    // The cycle and the monitor check behind the automation; empty: the program's own.
    AutomationRunners automation;
};

class InboxGui {
public:
    // Builds the main window in the Tk main window "." of `interp`. Throws on a start-up failure
    // (a database that cannot be opened, a widget that cannot be made).
    explicit InboxGui(tk::Interp& interp, WindowOptions options = {});
    ~InboxGui();
    InboxGui(const InboxGui&) = delete;
    InboxGui& operator=(const InboxGui&) = delete;

    // Routes the window manager's close request to on_close.
    void bind_close_request();
    // Sets both stop events and destroys the window; the main loop then returns.
    void on_close();
    // After the main loop: refuse further posts and drop what is queued.
    void close_queue() { ctx_.queue.close(); }

    WindowContext& context() { return ctx_; }
    HeaderArea& header() { return header_; }
    InvoiceListArea& invoice_list() { return invoice_list_; }
    DocumentsArea& documents() { return documents_; }
    MailArea& mail() { return mail_; }
    DownloadsArea& downloads() { return downloads_; }
    CompanyArea& companies() { return companies_; }
    FoldersArea& folders() { return folders_; }
    ArchiveArea& archive() { return archive_; }
    AutomationArea& automation() { return automation_; }

    // The automation frame, the button row and the current-work banner; the automation area
    // drives them.
    std::optional<tk::StringVar> interval_var, monitor_interval_var, current_work_var;
    std::string start_btn, stop_btn, monitor_start_btn, monitor_stop_btn, current_work_label, clear_log_btn;
    std::vector<std::pair<std::string, std::string>> buttons;  // (text, widget path) of the button row

    // The interval fields: their text as whole seconds from `minimum` to 86400 is kept in the
    // preferences under `key` and saved; anything else puts the stored value back and says
    // which numbers are allowed.
    void _save_interval(const std::string& key, tk::StringVar& variable, long long minimum);

private:
    void _build_ui();
    // One more button in the window's action row (after the others, before "Wyczyść okienko").
    void add_action(const std::string& name, const std::string& text, std::function<void()> action,
                    bool enabled = true);
    void report_callback_error(const std::string& message, const std::string& report);

    WindowOptions options_;
    WindowContext ctx_;
    HeaderArea header_;
    InvoiceListArea invoice_list_;
    DocumentsArea documents_;
    MailArea mail_;
    DownloadsArea downloads_;
    CompanyArea companies_;
    FoldersArea folders_;
    ArchiveArea archive_;
    AutomationArea automation_;
    std::unique_ptr<tk::FlowRow> action_row_;
    // The current-work banner, kept to two lines: long company and branch names in it give way.
    std::unique_ptr<tk::FittedLabel> current_work_fit_;
    bool sash_moved_ = false;
    // How the company and automation frames stand: -1 not yet placed, 0 one above the other,
    // 1 side by side.
    int setup_side_by_side_ = -1;
    void _arrange_setup(int width);

    // Declared last, so destroyed first (also when the constructor fails half-way): takes the
    // window's commands and error sink out of the interpreter before anything they use is gone.
    struct InterpHooks {
        WindowContext* ctx;
        ~InterpHooks();
    } hooks_{&ctx_};
};

// The program: fixes the install folder, takes the road its arguments name, and returns the exit
// status (0 after the window closed or the update job returned, 1 after a start-up failure,
// which is written to "data/exe_start_error.log", shown in a box when a display exists, and
// printed to standard error).
int run_program(const std::vector<std::string>& argv);

}  // namespace velk::gui
