/*
 * Sends the invoice picked in the list to its buyer by e-mail, or a diagnostic report about it to
 * support, and tells the user how that went. The e-mail path builds a Tk dialog, reads its fields
 * into plain values when "Wyślij" is pressed and gives those to a worker; the outcome comes back
 * as a callback on the Tk thread. An empty dialog_ is what marks the dialog as closed, since the
 * other dialog members keep their last values. The report path asks its questions in message
 * boxes, then hands copies to a thread of its own that answers through post_.
 */
#include "inbox_gui/mail/mail_area.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/documents/email_tools.hpp"
#include "app/register/invoice_register.hpp"
#include "app/updates/support_client.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/mail/mail_logic.hpp"

#include <filesystem>
#include <system_error>

namespace velk::gui {

namespace {

constexpr const char* kMailTitle = "Wyślij fakturę";
constexpr const char* kReportTitle = "Zgłoszenie do VELK";

// The action-log entry of one attempt; a failure to write it never reaches the user.
void log_attempt(long long invoice_id, const std::string& status, const Record& payload) {
    // An exception let out of here after a successful send would turn that send into a failed
    // outcome and invite a second one. After a failed send it would replace the error the user
    // needs to see.
    try {
        InvoiceService().log(invoice_id, "customer_email", status, payload);
    } catch (...) {
    }
}

}  // namespace

MailArea::MailArea(WindowContext& context, MailLinks links)
    : ctx_(context), links_(std::move(links)), post_(ctx_.queue), send_task_(ctx_.queue) {}

// The post handle is revoked first because queued report answers capture this area and must not
// run once it is gone. The commands are deleted last, after the dialog whose buttons name them.
MailArea::~MailArea() {
    post_.revoke();
    if (!dialog_.empty()) {
        try {
            // Tk may already have been torn down at this point, so the main window is checked
            // first, and nothing may be thrown out of a destructor.
            if (ctx_.interp.has_main_window()) ctx_.interp.call_quiet({"destroy", dialog_});
        } catch (...) {
        }
    }
    for (const auto& name : commands_) ctx_.interp.delete_command(name);
}

// Registers `fn` as a Tcl command that ignores its arguments. The name is kept so that the
// destructor can delete it, and its position in commands_ is how the dialog refers to it later.
std::string MailArea::command(const std::string& hint, std::function<void()> fn) {
    std::string name = ctx_.interp.command(hint, [fn = std::move(fn)](const tk::CommandArgs&) { fn(); });
    commands_.push_back(name);
    return name;
}

// True means only that the label belongs to this area. The action itself may still have ended
// early, for example because no invoice was selected.
bool MailArea::invoice_action(const std::string& label) {
    if (label == "Wyślij do kontrahenta") send_invoice_to_customer();
    else if (label == "Zgłoszenie do VELK") send_support_report();
    else return false;
    return true;
}

// ---------------------------------------------------------------- e-mail to the customer

void MailArea::send_invoice_to_customer() {
    auto inv = links_.selected_invoice();
    if (!inv) return;
    const std::string xml = text_of(*inv, "xml_path");
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as not existing instead of
    // throwing, so it ends in the same message as an empty or missing one.
    if (xml.empty() || !std::filesystem::exists(xml, ec)) {
        ctx_.dialogs.error(kMailTitle, "Nie znaleziono pliku XML:\n" + xml);
        return;
    }
    // An older dialog has to go before dialog_ takes a new path, otherwise nothing would remember
    // the old window and it could not be closed from here.
    close_email_dialog();
    // Registered once and reused by later dialogs. The order matters: commands_[0] sends, [1]
    // cancels and [2] sets the grab. The closures read dialog_ when they run, so they serve
    // whichever dialog is open then.
    if (commands_.empty()) {
        command("mail_send", [this] { do_send(); });
        command("mail_cancel", [this] { close_email_dialog(); });
        command("mail_grab", [this] {
            if (!dialog_.empty()) ctx_.interp.call_quiet({"grab", "set", dialog_});
        });
    }
    // A copy, so a new selection in the list cannot change which invoice the open dialog sends.
    invoice_ = *inv;
    label_ = mail::invoice_label(invoice_);
    const std::string recipient = mail::buyer_email_from_invoice_xml(xml);

    tk::Interp& tcl = ctx_.interp;
    // Each dialog gets a path of its own, which lets a finished send tell its dialog from a later
    // one. If .customer_mail1 is closed during its send and .customer_mail2 is opened, the paths
    // differ and the second stays open.
    dialog_ = ".customer_mail" + std::to_string(++dialogs_);
    tcl.call({"toplevel", dialog_});
    tcl.call({"wm", "title", dialog_, "Wyślij fakturę do kontrahenta — " + label_});
    tcl.call({"wm", "geometry", dialog_, "760x650"});
    tcl.call({"wm", "minsize", dialog_, 680, 580});
    tcl.call({"wm", "transient", dialog_, "."});
    // The window's close button takes the same way as "Anuluj". Tk's default would destroy the
    // window and leave dialog_ naming a window that no longer exists.
    tcl.call({"wm", "protocol", dialog_, "WM_DELETE_WINDOW", commands_[1]});
    const std::string f = dialog_ + ".frame";
    tcl.call({"ttk::frame", f, "-padding", 14});
    tcl.call({"pack", f, "-fill", "both", "-expand", 1});
    // Spare width goes to column 1, the fields, and spare height to row 7, the body text, so
    // enlarging the window enlarges what the user writes in.
    tcl.call({"grid", "columnconfigure", f, 1, "-weight", 1});
    tcl.call({"grid", "rowconfigure", f, 7, "-weight", 1});

    auto label = [&](const std::string& name, const std::string& text, int row, int column) {
        const std::string path = f + "." + name;
        tcl.call({"ttk::label", path, "-text", text});
        tcl.call({"grid", path, "-row", row, "-column", column, "-sticky", "w", "-pady", 5});
        return path;
    };
    const std::string heading = f + ".heading";
    tcl.call({"ttk::label", heading, "-text", "Wysyłka faktury do kontrahenta", "-font", ctx_.fonts.ui(11, true)});
    tcl.call({"grid", heading, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", "0 10"});
    label("invoice_label", "Faktura:", 1, 0);
    label("invoice", label_, 1, 1);
    label("status_label", "Status KSeF:", 2, 0);
    label("status", mail::status_text(invoice_), 2, 1);
    label("recipient_label", "E-mail kontrahenta:", 3, 0);

    // The variables are members because do_send reads them long after this method has returned.
    // The emplace drops those of the previous dialog, whose entries are already destroyed.
    recipient_var_.emplace(tcl, "customer_mail_to", recipient);
    subject_var_.emplace(tcl, "customer_mail_subject", "Faktura " + label_);
    // A full reset is needed because the attachment paths are appended and upo_hint is set only
    // for some invoices; without it, paths of the former dialog would remain.
    widgets_ = {};
    widgets_.recipient = f + ".recipient";
    tcl.call({"ttk::entry", widgets_.recipient, "-textvariable", recipient_var_->name()});
    tcl.call({"grid", widgets_.recipient, "-row", 3, "-column", 1, "-sticky", "ew", "-pady", 5});
    widgets_.hint = f + ".hint";
    // A missing address is no error here: the field starts empty under a red hint, and
    // recipient_problem refuses it if it is still empty when the user sends.
    tcl.call({"ttk::label", widgets_.hint, "-text",
              recipient.empty() ? "W XML nie znaleziono Podmiot2/Email — wpisz adres ręcznie."
                                : "Adres odczytany z Podmiot2/Email w XML. Można go zmienić przed wysłaniem.",
              "-foreground", recipient.empty() ? "#8B0000" : "#555"});
    tcl.call({"grid", widgets_.hint, "-row", 4, "-column", 1, "-sticky", "w"});

    const std::string subject_label = f + ".subject_label";
    tcl.call({"ttk::label", subject_label, "-text", "Temat:"});
    tcl.call({"grid", subject_label, "-row", 5, "-column", 0, "-sticky", "w", "-pady", "10 5"});
    widgets_.subject = f + ".subject";
    tcl.call({"ttk::entry", widgets_.subject, "-textvariable", subject_var_->name()});
    tcl.call({"grid", widgets_.subject, "-row", 5, "-column", 1, "-sticky", "ew", "-pady", "10 5"});
    const std::string body_label = f + ".body_label";
    tcl.call({"ttk::label", body_label, "-text", "Treść:"});
    tcl.call({"grid", body_label, "-row", 6, "-column", 0, "-sticky", "nw", "-pady", 5});
    widgets_.body = f + ".body";
    tcl.call({"text", widgets_.body, "-height", 9, "-wrap", "word"});
    tcl.call({widgets_.body, "insert", "1.0", mail::default_body(invoice_)});
    tcl.call({"grid", widgets_.body, "-row", 7, "-column", 1, "-sticky", "nsew", "-pady", 5});

    const std::string box = f + ".attachments";
    tcl.call({"ttk::labelframe", box, "-text", "Załączniki", "-padding", 8});
    tcl.call({"grid", box, "-row", 8, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", "10 6"});
    attachment_vars_.clear();
    // The order is shared with do_send, which reads attachment_vars_ by position: 0 is the PDF, 1
    // the XML, 2 the UPO PDF and 3 the UPO XML. Changing it here means changing it there too.
    const std::pair<const char*, bool> choices[] = {
        {"Faktura PDF z QR KSeF", true}, {"XML faktury", false}, {"UPO PDF", false}, {"UPO XML", false}};
    int index = 0;
    for (const auto& [text, ticked] : choices) {
        attachment_vars_.emplace_back(tcl, "customer_mail_attach" + std::to_string(index), ticked ? "1" : "0");
        // The increment comes after both uses, so a box and its variable share a number: the first
        // pair is .c0 and customer_mail_attach0.
        const std::string path = box + ".c" + std::to_string(index++);
        tcl.call({"ttk::checkbutton", path, "-text", text, "-variable", attachment_vars_.back().name(), "-onvalue", "1",
                  "-offvalue", "0"});
        tcl.call({"pack", path, "-side", "left", "-padx", 6});
        widgets_.attachments.push_back(path);
    }
    // This adds only a line of advice; the two UPO boxes stay enabled.
    if (text_of(invoice_, "upo_path").empty()) {
        widgets_.upo_hint = f + ".upo_hint";
        tcl.call({"ttk::label", widgets_.upo_hint, "-text", "UPO nie jest jeszcze dostępne — opcji UPO nie zaznaczaj.",
                  "-foreground", "#555"});
        tcl.call({"grid", widgets_.upo_hint, "-row", 9, "-column", 1, "-sticky", "w", "-pady", "0 8"});
    }
    const std::string buttons = f + ".buttons";
    tcl.call({"ttk::frame", buttons});
    tcl.call({"grid", buttons, "-row", 10, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", "14 0"});
    widgets_.send = buttons + ".send";
    widgets_.cancel = buttons + ".cancel";
    tcl.call({"ttk::button", widgets_.send, "-text", "Wyślij", "-command", commands_[0]});
    // With -side right the button packed first lies outermost, so "Wyślij" stands at the right
    // edge and "Anuluj" to its left.
    tcl.call({"pack", widgets_.send, "-side", "right", "-padx", 5});
    tcl.call({"ttk::button", widgets_.cancel, "-text", "Anuluj", "-command", commands_[1]});
    tcl.call({"pack", widgets_.cancel, "-side", "right", "-padx", 5});
    // A send still under way from a dialog closed before keeps this one's "Wyślij" off until it ends.
    if (send_task_.busy()) tcl.call({widgets_.send, "configure", "-state", "disabled"});
    // Modal: the dialog holds the input grab from the moment it is shown (a grab needs a window
    // on the screen).
    tcl.call({"bind", dialog_, "<Map>", commands_[2]});
    // This attempt may come before the window is on the screen, in which case the <Map> binding
    // sets the grab. A repeated grab on the same window changes nothing.
    tcl.call_quiet({"grab", "set", dialog_});
    tcl.call_quiet({"focus", widgets_.recipient});
}

// dialog_ is emptied before Tk is called, so a second call finds nothing left to do, and the local
// copy still names the window to destroy. A send already running is not stopped by this.
void MailArea::close_email_dialog() {
    if (dialog_.empty()) return;
    const std::string dialog = dialog_;
    dialog_.clear();
    ctx_.interp.call_quiet({"grab", "release", dialog});
    ctx_.interp.call_quiet({"destroy", dialog});
}

void MailArea::do_send() {
    if (dialog_.empty()) return;
    const auto over = ctx_.dialogs.over(dialog_);
    // One send at a time: a second press while the first runs sends nothing.
    if (send_task_.busy()) {
        over->info(kMailTitle, "Poprzednia wiadomość jest jeszcze wysyłana.");
        return;
    }
    // Trimmed before the check because recipient_problem refuses any blank: " a@b " would fail as
    // typed but passes as "a@b".
    const std::string to = unicode::trim(recipient_var_->get());
    // The question appears only for an invoice without a sign of acceptance. A "no" leaves the
    // dialog open with everything entered.
    if (!mail::accepted_by_ksef(invoice_) &&
        !over->ask_yes_no(kMailTitle,
                          "Ta faktura nie ma jeszcze potwierdzonego przyjęcia przez KSeF.\n\nCzy mimo to wysłać ją do "
                          "kontrahenta?"))
        return;
    // Exactly one address, as typed or as the invoice's own XML gave it.
    if (const auto problem = mail::recipient_problem(to)) {
        over->error(kMailTitle, *problem);
        return;
    }
    InvoiceEmailOptions options;
    options.subject = subject_var_->get();
    // Tk keeps a newline of its own at the end of a text widget; "end-1c" leaves that one out.
    options.body = unicode::trim(ctx_.interp.call({widgets_.body, "get", "1.0", "end-1c"}));
    options.include_pdf = attachment_vars_[0].get() == "1";
    options.include_xml = attachment_vars_[1].get() == "1";
    options.include_upo_pdf = attachment_vars_[2].get() == "1";
    options.include_upo_xml = attachment_vars_[3].get() == "1";

    // The worker gets copies only. invoice_ may be replaced by another dialog while the send runs,
    // and the Tk variables belong to the Tk thread, so all of them are read before it starts.
    const Record inv = invoice_;
    const long long invoice_id = inv.value("id", 0LL);
    std::function<EmailSendResult()> work = [inv, invoice_id, to, options] {
        EmailSendResult result;
        try {
            result = send_invoice_email_custom(inv, to, options);
        } catch (...) {
            // The failure is logged while its exception is still the current one, then thrown on
            // so that the completion sees an outcome that is not ok.
            log_attempt(invoice_id, "error", Record{{"to", to}, {"error", tk::describe_current_exception().message}});
            throw;
        }
        // The entry records what the send returned, not what was typed into the dialog.
        log_attempt(invoice_id, "sent",
                    Record{{"to", result.sent_to}, {"subject", result.subject}, {"attachments", result.attachments}});
        return result;
    };
    // Copied for the completion, because by then the members may describe another invoice's
    // dialog.
    const std::string dialog = dialog_, label = label_;
    ctx_.interp.call({widgets_.send, "configure", "-state", "disabled"});
    send_task_.start<EmailSendResult>(std::move(work), [this, dialog, label](tk::Outcome<EmailSendResult> outcome) {
        // Also false when the sending dialog has been closed and none is open, since dialog_ is
        // then empty.
        const bool same_dialog = dialog_ == dialog;
        // The send is over: the dialog open now may send, whichever dialog started this one.
        if (!dialog_.empty()) ctx_.interp.call_quiet({widgets_.send, "configure", "-state", "normal"});
        if (ctx_.closed) return;
        // Over the dialog that sent, or over the one opened since (it holds the grab).
        const auto over = dialog_.empty() ? nullptr : ctx_.dialogs.over(dialog_);
        // `boxes` may refer into `over`, so `over` has to live until the last message has been
        // shown.
        tk::Dialogs& boxes = over ? *over : ctx_.dialogs;
        if (!outcome.ok()) {
            // The dialog keeps everything entered, for a correction and another try.
            boxes.error(kMailTitle, "Nie udało się wysłać wiadomości:\n" + outcome.error);
            return;
        }
        const EmailSendResult& result = *outcome.value;
        ctx_.log_pane._log("Faktura " + label + " wysłana do kontrahenta: " + result.sent_to);
        boxes.info(kMailTitle, "Wiadomość została wysłana.\n\nDo: " + result.sent_to +
                                   "\nZałączniki: " + std::to_string(result.attachments.size()));
        // A dialog opened since then belongs to a later choice of the user and stays open; a
        // failed send returned earlier and so never closes one.
        if (same_dialog) close_email_dialog();
    });
}

// ---------------------------------------------------------------- support report

void MailArea::send_support_report() {
    auto inv = links_.selected_invoice();
    if (!inv) return;
    // The window's own company, never the one a running cycle has made active.
    const std::optional<Record> company = ctx_.active_company;
    if (!company) {
        ctx_.dialogs.error(kReportTitle, "Najpierw wybierz aktywną firmę.");
        return;
    }
    const std::string api_key = company_license_api_key(*company);
    if (api_key.empty()) {
        ctx_.dialogs.error(kReportTitle, "Firma nie ma klucza API serwera VELK. Wpisz go w konfiguracji firmy.");
        return;
    }
    const auto note = ctx_.dialogs.ask_string(
        kReportTitle,
        "Krótko opisz problem (opcjonalnie).\n\nZostaną wysłane bezpieczne logi wybranej faktury. XML, token KSeF i "
        "klucze nie są wysyłane:");
    // Cancelling the question ends the report, while an empty text is a valid answer because the
    // description is optional.
    if (!note) return;
    Record report;
    // The report is put together before the final question, so a log that cannot be read is
    // reported before the user is asked to agree. Nothing is sent until that answer is yes.
    try {
        const std::string log_text = mail::support_log_text(InvoiceService::list_logs(inv->value("id", 0LL)));
        report = mail::support_report(company, *inv, *note, log_text);
    } catch (...) {
        ctx_.dialogs.error(kReportTitle, "Nie udało się odczytać logów faktury: " + tk::describe_current_exception().message);
        return;
    }
    if (!ctx_.dialogs.ask_yes_no(kReportTitle,
                                 "Wysłać diagnostykę tej faktury do pomocy VELK?\n\nPlik XML nie zostanie wysłany."))
        return;
    const tk::PostHandle post = post_;
    // The count goes up here and down in the posted closure, both on the Tk thread, so a plain int
    // needs no lock. It is raised before the thread starts so that a quick answer cannot lower it
    // first.
    auto running = reports_;
    ++*running;
    // The worker holds the report and the key only; a window closed meanwhile drops its answer.
    tk::start_daemon_thread([this, post, running, report, api_key] {
        std::function<void()> tell;
        try {
            const Record answer = velk::send_support_report(report, api_key);
            const std::string ticket = mail::ticket_number(answer);
            tell = [this, ticket] { ctx_.dialogs.info(kReportTitle, "Zgłoszenie wysłano poprawnie.\nNumer: " + ticket); };
        } catch (...) {
            // The message is taken out now because the exception is no longer current when `tell`
            // runs later on another thread.
            const std::string error = tk::describe_current_exception().message;
            tell = [this, error] { ctx_.dialogs.error(kReportTitle, "Nie udało się wysłać zgłoszenia:\n" + error); };
        }
        // The count falls even if the window has been marked closed meanwhile; only the message
        // box is left out.
        post.post([this, running, tell] {
            --*running;
            if (!ctx_.closed) tell();
        });
    });
}

}  // namespace velk::gui
