/*
 * Shows one company's e-mail notice settings in a Tk window, stores them and can mail a test
 * notice. The constructor builds the whole window at once; five Tcl variables tie the entry and
 * the four check boxes to the object, and save_prefs() reads them back into a single update for
 * the store. A test saves the form first and then hands just the company id to a background task,
 * whose result returns to a callback on this object. The window can be closed while that task
 * still runs, so the object may outlive its window, and exists() and busy() answer separate
 * questions.
 */
#include "inbox_gui/company_dialogs/notification_dialog.hpp"

#include "app/companies/company_notifications.hpp"
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "inbox_gui/company_dialogs/company_window.hpp"

namespace velk::gui {
namespace {

constexpr const char* kTitle = "Powiadomienia e-mail";

}  // namespace

// The records are used only while the window is being built; afterwards the object keeps the
// company id, and saving and testing work from that.
NotificationDialog::NotificationDialog(CompanyWindow& window, std::string top, long long company_id,
                                       const Record& company, const Record& settings)
    : window_(&window),
      top_(std::move(top)),
      company_id_(company_id),
      commands_(window.interp()),
      test_task_(window.context().queue()) {
    // At this point top_ is only a path: build(), called next, creates the toplevel the boxes
    // stand over.
    dialogs_ = window.context().dialogs().over(top_);
    build(company, settings);
}

// The button commands capture `this`, so the window must not outlive the object. "Zamknij" may
// have destroyed the same path earlier, in which case this is the second call for it.
NotificationDialog::~NotificationDialog() { destroy_window(window_->interp(), top_); }

bool NotificationDialog::exists() const { return window_exists(window_->interp(), top_); }

// Settings are read once, here. Nothing in this class loads them again, so the form keeps showing
// what the user typed, even after a save.
void NotificationDialog::build(const Record& company, const Record& settings) {
    tk::Interp& tcl = window_->interp();
    tk::Fonts& fonts = window_->context().fonts();
    tcl.call({"toplevel", top_});
    tcl.call({"wm", "title", top_, std::string(kTitle) + " — " + text_of(company, "name")});
    tcl.call({"wm", "geometry", top_, "700x480"});
    tcl.call({"wm", "resizable", top_, 0, 0});
    tcl.call({"wm", "transient", top_, window_->top()});

    // Tcl variables are global to the interpreter. Deriving their names from the window path keeps
    // this dialog's values apart from those of a window with another path.
    const std::string base = variable_base(top_);
    // The order is fixed: 0 validation error, 1 send error, 2 success, 3 KSeF events. The four
    // lines that read it must keep to that order, or a box would show another event's setting.
    const auto switches = notification_switches(settings);
    email_v.emplace(tcl, base + "_email", text_of(settings, "email_to"));
    validation_v.emplace(tcl, base + "_validation", switches[0] ? "1" : "0");
    send_error_v.emplace(tcl, base + "_send_error", switches[1] ? "1" : "0");
    success_v.emplace(tcl, base + "_success", switches[2] ? "1" : "0");
    ksef_events_v.emplace(tcl, base + "_ksef_events", switches[3] ? "1" : "0");

    const std::string f = top_ + ".f";
    tcl.call({"ttk::frame", f, "-padding", 16});
    tcl.call({"pack", f, "-fill", "both", "-expand", 1});
    tcl.call({"grid", "columnconfigure", f, 1, "-weight", 1});
    // Places one left-aligned text in the grid. An empty `font` leaves the option out, so the
    // label keeps the font of its ttk style.
    auto label = [&](const std::string& path, const std::string& text, int row, int column, int columnspan,
                     const std::string& pady, const std::string& font = "") {
        tk::Args words{"ttk::label", path, "-text", text};
        if (!font.empty()) {
            words.push_back("-font");
            words.push_back(font);
        }
        tcl.call(words);
        tcl.call({"grid", path, "-row", row, "-column", column, "-columnspan", columnspan, "-sticky", "w", "-pady", pady});
    };
    label(f + ".heading", "Powiadomienia e-mail dla firmy", 0, 0, 2, "0 12", fonts.ui(11, true));
    label(f + ".company_label", "Firma:", 1, 0, 1, "4");
    label(f + ".company", notification_company_line(company), 1, 1, 1, "4");
    label(f + ".email_label", "Adres e-mail:", 2, 0, 1, "8");
    tcl.call({"ttk::entry", f + ".email", "-textvariable", email_v->name()});
    tcl.call({"grid", f + ".email", "-row", 2, "-column", 1, "-sticky", "ew", "-pady", 8});
    tcl.call({"ttk::separator", f + ".sep", "-orient", "horizontal"});
    tcl.call({"grid", f + ".sep", "-row", 3, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", 12});
    label(f + ".when", "Wyślij wiadomość, gdy:", 4, 0, 2, "0 6", fonts.ui(10, true));
    // The pointers lead into the optional members, so the variables must be emplaced before this
    // list is made and not emplaced again while it is in use.
    const std::vector<std::pair<std::string, const tk::StringVar*>> boxes{
        {"XML nie przejdzie walidacji FA(3)", &*validation_v},
        {"Wystąpi błąd wysyłki, błąd KSeF lub błąd połączenia", &*send_error_v},
        {"Faktura zostanie pomyślnie przyjęta przez KSeF", &*success_v},
        {"Monitor KSeF wykryje nowe zdarzenia / faktury", &*ksef_events_v},
    };
    // The four boxes take rows 5 to 8, and the SMTP note below has the fixed row 9. A fifth box
    // would land on row 9 too, so the rows after it would have to move.
    int row = 5;
    for (const auto& [text, var] : boxes) {
        const std::string path = f + ".check" + std::to_string(row);
        // The on value "1" is the exact text save_prefs() compares with; any other value is read
        // there as off.
        tcl.call({"ttk::checkbutton", path, "-text", text, "-variable", var->name(), "-onvalue", "1", "-offvalue", "0"});
        tcl.call({"grid", path, "-row", row++, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", 5});
    }
    tcl.call({"ttk::label", f + ".smtp", "-text",
              "SMTP (serwer, login, hasło, port) pozostaje wspólny dla programu i jest pobierany z pliku .env.",
              "-foreground", "#555", "-wraplength", 620, "-justify", "left"});
    tcl.call({"grid", f + ".smtp", "-row", 9, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", "14 6"});
    tcl.call({"ttk::label", f + ".repeat", "-text",
              "Identyczne zdarzenie nie jest wysyłane ponownie w każdym cyklu automatu.", "-foreground", "#555"});
    tcl.call({"grid", f + ".repeat", "-row", 10, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", "0 12"});

    const std::string bar = f + ".buttons";
    tcl.call({"ttk::frame", bar});
    tcl.call({"grid", bar, "-row", 11, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", "16 0"});
    test_button = bar + ".test";
    save_button = bar + ".save";
    close_button = bar + ".close";
    tcl.call({"ttk::button", test_button, "-text", "Wyślij test", "-command",
              commands_.add("notify_test", [this] { send_test(); })});
    tcl.call({"ttk::button", save_button, "-text", "Zapisz", "-command",
              commands_.add("notify_save", [this] { save_prefs(true); })});
    // Closing neither saves nor asks: edits made since the last save are dropped with the window.
    // The object itself stays until its owner deletes it.
    tcl.call({"ttk::button", close_button, "-text", "Zamknij", "-command",
              commands_.add("notify_close", [this] { destroy_window(window_->interp(), top_); })});
    tcl.call({"pack", test_button, "-side", "left", "-padx", 5});
    tcl.call({"pack", save_button, "-side", "right", "-padx", 5});
    tcl.call({"pack", close_button, "-side", "right", "-padx", 5});
    // Comes last, when the widgets that are to receive the input exist.
    take_grab(tcl, commands_, top_);
}

// Reads the bound variables rather than the widgets. Any exception from the store becomes an error
// box and an empty result, which send_test() takes as the sign to stop.
std::optional<Record> NotificationDialog::save_prefs(bool show_message) {
    NotificationSettingsUpdate update;
    update.company_id = company_id_;
    // The address goes to the store exactly as typed; it is neither trimmed nor checked here.
    update.email_to = email_v->get();
    update.notify_validation_error = validation_v->get() == "1";
    update.notify_send_error = send_error_v->get() == "1";
    update.notify_success = success_v->get() == "1";
    update.notify_ksef_events = ksef_events_v->get() == "1";
    Record saved;
    try {
        saved = save_notification_settings(update);
    } catch (...) {
        dialogs_->error(kTitle, tk::describe_current_exception().message);
        return std::nullopt;
    }
    if (show_message) dialogs_->info(kTitle, "Ustawienia zapisano.");
    return saved;
}

void NotificationDialog::send_test() {
    // One test at a time: a call made while the previous mail is under way does nothing, even if
    // it does not come from the disabled button.
    if (test_task_.busy()) return;
    // The background call receives only the company id, so the typed address has to be stored
    // before it can be used. A refused save has already shown its error and ends the test before
    // the button is disabled.
    if (!save_prefs(false)) return;
    // The SMTP exchange may take up to the client's time-out: it runs off the Tk thread, and the
    // button says so meanwhile.
    tk::Interp& tcl = window_->interp();
    tcl.call({test_button, "configure", "-state", "disabled", "-text", "Wysyłanie…"});
    // The worker gets its own copy of the id and so never touches the dialog from the other
    // thread. The completion callback does use `this`, which is why the object must be kept while
    // busy() is true.
    const long long id = company_id_;
    test_task_.start<Record>([id] { return send_test_notification(id); },
                             [this](tk::Outcome<Record> outcome) {
                                 // The user may have closed the window during the mailing. Its
                                 // button is then gone, and configuring it would raise a Tcl
                                 // error.
                                 const bool open = exists();
                                 if (open)
                                     window_->interp().call(
                                         {test_button, "configure", "-state", "normal", "-text", "Wyślij test"});
                                 // With the dialog closed, the result is still reported, but
                                 // through the application's own boxes instead of ones standing
                                 // over a window that no longer exists.
                                 tk::Dialogs& boxes = open ? *dialogs_ : window_->context().dialogs();
                                 // There are two kinds of failure: here the call itself ended in
                                 // an error, while below it returned normally but says that
                                 // nothing was sent and why.
                                 if (!outcome.ok()) {
                                     boxes.error(kTitle, outcome.error);
                                     return;
                                 }
                                 const Record& result = *outcome.value;
                                 // A result without "sent" counts as not sent, so success is
                                 // reported only when the record says so.
                                 if (truthy(result.value("sent", Record(false))))
                                     boxes.info(kTitle, "Wiadomość testowa została wysłana do:\n" + text_of(result, "to"));
                                 else
                                     boxes.error(kTitle, "Nie wysłano wiadomości:\n" + text_of(result, "reason"));
                             });
}

}  // namespace velk::gui
