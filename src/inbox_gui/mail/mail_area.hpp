#pragma once
// The mail area of the main window: what leaves the program about the invoice selected in the
// list — the e-mail to the customer (a modal dialog: recipient from the invoice's buyer, subject,
// body and the documents to attach) and the diagnostic report to the maker's support.
//
// Threads: every method runs on the Tk thread. The SMTP exchange and the support report's request
// run on workers ("Wyślij" stays disabled while its send runs, so nothing goes out twice); they
// reach the window only through the area's post handle, which the area revokes when it goes.
#include "common/json_text.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::gui {

// What the area takes from the invoice list (the main window wires it).
struct MailLinks {
    // The first selected invoice of the window's company; none after telling the user why.
    std::function<std::optional<Record>()> selected_invoice;
};

class MailArea {
public:
    MailArea(WindowContext& context, MailLinks links);
    ~MailArea();
    MailArea(const MailArea&) = delete;
    MailArea& operator=(const MailArea&) = delete;

    // Runs the list action named `label` when it is one of this area's ("Wyślij do kontrahenta",
    // "Zgłoszenie do VELK"); false otherwise.
    bool invoice_action(const std::string& label);

    // ---- e-mail to the customer
    void send_invoice_to_customer();
    // The dialog's "Wyślij".
    void do_send();
    // The open dialog ("" when none), its widgets, and whether its send is under way.
    const std::string& email_dialog() const { return dialog_; }
    struct DialogWidgets {
        std::string recipient, subject, body, send, cancel, hint, upo_hint;
        std::vector<std::string> attachments;  // the four check buttons, in order
    };
    const DialogWidgets& email_widgets() const { return widgets_; }
    bool sending() const { return send_task_.busy(); }
    void close_email_dialog();

    // ---- support report
    void send_support_report();
    // Reports sent and not yet answered.
    int reports_running() const { return *reports_; }

private:
    std::string command(const std::string& hint, std::function<void()> fn);

    WindowContext& ctx_;
    MailLinks links_;
    tk::PostHandle post_;
    tk::BackgroundTask send_task_;
    std::shared_ptr<int> reports_ = std::make_shared<int>(0);

    // The dialog: one at a time (it holds the input grab).
    std::string dialog_;
    int dialogs_ = 0;
    DialogWidgets widgets_;
    Record invoice_;
    std::string label_;
    std::optional<tk::StringVar> recipient_var_, subject_var_;
    std::vector<tk::StringVar> attachment_vars_;
    std::vector<std::string> commands_;
};

}  // namespace velk::gui
