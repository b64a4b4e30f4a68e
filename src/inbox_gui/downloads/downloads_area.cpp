/*
 * Downloads invoices from KSeF on background threads and shows the stored ones in a Tk window
 * where they can be qualified, previewed, exported and opened. The two manual downloads check the
 * typed answers first, then hand a callable to run_download, whose thread posts log lines, status
 * and completion back through the queue. Success opens or raises the window and calls refresh,
 * which reads the rows in a background task and fills the tree in slices. Row actions begin with
 * selected_row, which reads the record again by its id. Code that runs later must pass window_open
 * before it uses tree_, since the window can close in between.
 */
#include "inbox_gui/downloads/downloads_area.hpp"
#include "platform/system_error.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/downloads/downloads.hpp"
#include "app/ksef/ksef_number.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/documents/document_texts.hpp"
#include "inbox_gui/downloads/downloads_logic.hpp"
#include "inbox_gui/window/desktop_opener.hpp"

#include <algorithm>
#include <system_error>

namespace velk::gui {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTitle = "KSeF QEV";
constexpr const char* kNumberTitle = "Pobierz fakturę z KSeF";
constexpr const char* kPeriodTitle = "Pobierz wszystkie faktury";

// With the error_code overload, a path that cannot be examined counts as missing instead of
// throwing.
bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && stdfs::exists(stdfs::path(path), ec);
}

std::string first_nonempty(const Record& row, const char* key, const char* fallback) {
    const std::string value = text_of(row, key);
    return value.empty() ? text_of(row, fallback) : value;
}

// One progress event as a log line: name, status and the payload (JSON for a record or a list).
std::string progress_line(const std::string& name, const std::string& status, const Record& payload) {
    // A null payload adds nothing, and the final trim drops the space left before it: "login",
    // "ok" and null give "login: ok". A string payload goes in without JSON quotes, while numbers
    // and booleans are dumped as JSON.
    std::string tail;
    if (payload.is_object() || payload.is_array()) tail = to_compact(payload);
    else if (!payload.is_null()) tail = payload.is_string() ? payload.get<std::string>() : payload.dump();
    return unicode::trim(name + ": " + status + " " + tail);
}

// Runs `fn` with the window's company active and applied to the settings, under the company-work
// lock, so a cycle or a monitor check can neither switch companies under the download nor have
// its own company used by it; the company active before comes back afterwards.
Record as_company(std::optional<long long> company_id, const std::function<Record()>& fn) {
    if (!company_id) throw ValueError("Brak profilu firmy. Dodaj firmę i token KSeF.");
    std::lock_guard work(company_work_lock());
    // Read after the lock is taken, so no other holder of the lock can change the active company
    // between this read and the switch below.
    const std::optional<Record> previous = get_active_company(false);
    set_active_company(*company_id, false);
    // Being a destructor, the switch back happens on a normal return and on an exception alike.
    // The object is declared after the lock guard and so destroyed before it, which puts the
    // earlier company back while the lock is still held. Its catch-all is needed because an
    // exception leaving a destructor ends the program.
    struct Restore {
        std::optional<long long> previous;
        long long used;
        ~Restore() {
            // Nothing to put back when no company was active before, or when the download used
            // that same one.
            if (!previous || *previous == used) return;
            try {
                set_active_company(*previous, false);
            } catch (...) {
                // The company of before was removed or disabled meanwhile: the next reader of the
                // active company marks one again.
            }
        }
    } restore{previous ? std::optional<long long>(previous->value("id", 0LL)) : std::nullopt, *company_id};
    return fn();
}

}  // namespace

// Members are initialised in the order of their declaration, so ctx_ must stay declared ahead of
// post_ and load_task_, which both take its queue.
DownloadsArea::DownloadsArea(WindowContext& context, DownloadsLinks links)
    : ctx_(context),
      links_(std::move(links)),
      post_(ctx_.queue),
      load_task_(ctx_.queue) {}

// Order matters here. Posting is revoked first, because posted closures hold this object; the
// timers go before the tree they fill; and the Tcl commands are deleted last, once the widgets
// that name them are gone.
DownloadsArea::~DownloadsArea() {
    post_.revoke();
    window_timers_.reset();
    tree_.reset();
    buttons_.reset();
    if (!window_.empty()) {
        try {
            // Tk answers winfo only while the application's main window exists, so that is asked
            // first. At shutdown the parent may already have taken this window with it.
            if (ctx_.interp.has_main_window() && ctx_.interp.call({"winfo", "exists", window_}) == "1")
                ctx_.interp.call({"destroy", window_});
        } catch (...) {
        }
    }
    for (const auto& name : commands_) ctx_.interp.delete_command(name);
}

std::string DownloadsArea::_qualification_label(const Record& stored) { return downloads::qualification_label(stored); }

// Registers a Tcl command and remembers its name, both for deletion in the destructor and because
// build_window refers to commands by their position in commands_.
std::string DownloadsArea::command(const std::string& hint, std::function<void()> fn) {
    std::string name = ctx_.interp.command(hint, [fn = std::move(fn)](const tk::CommandArgs&) { fn(); });
    commands_.push_back(name);
    return name;
}

std::unique_ptr<tk::Dialogs> DownloadsArea::boxes() { return ctx_.dialogs.over(boxes_parent()); }

// Shows any exception from fn in an error box and then returns normally, so the caller cannot tell
// failure from success. Work that depends on success belongs inside fn.
void DownloadsArea::guarded(const std::string& prefix, const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        boxes()->error(kTitle, prefix + tk::describe_current_exception().message);
    }
}

// ---------------------------------------------------------------- manual downloads

void DownloadsArea::download_by_ksef_number_clicked() {
    const std::optional<std::string> answer = ctx_.dialogs.ask_string(kNumberTitle, "Podaj numer KSeF faktury:");
    // Cancelling and confirming an empty field both end the action without a message.
    if (!answer || answer->empty()) return;
    const std::string number = downloads::typed_ksef_number(*answer);
    // A mistyped number is told now, before any login to KSeF.
    if (!ksef::is_ksef_number(number)) {
        ctx_.dialogs.error(kNumberTitle, "Nieprawidłowy numer KSeF: \"" + number +
                                             "\".\n\nNumer KSeF ma postać NIP-RRRRMMDD-XXXXXXXXXXXX-KK (35 znaków) "
                                             "i kończy się sumą kontrolną.");
        return;
    }
    // The number is captured by value, since the callable runs on another thread after this method
    // has returned.
    run_download(
        "Pobieranie faktury z KSeF...",
        [number](KsefDownloadAutomation& automation) { return automation.download_by_ksef_number(number, "incoming"); },
        [](const Record& result) { return "Pobrano fakturę z KSeF: " + downloads::result_json(result); },
        [](const Record&) { return std::string("Pobrano fakturę z KSeF."); }, "BŁĄD POBIERANIA: ",
        "Błąd pobierania. Szczegóły w okienku.");
}

void DownloadsArea::download_all_from_period_clicked() {
    const auto date_from = ctx_.dialogs.ask_string(kPeriodTitle, "Data od (YYYY-MM-DD):");
    if (!date_from || date_from->empty()) return;
    const auto date_to = ctx_.dialogs.ask_string(kPeriodTitle, "Data do (YYYY-MM-DD):");
    if (!date_to || date_to->empty()) return;
    const std::string from = unicode::trim(*date_from), to = unicode::trim(*date_to);
    // An impossible or reversed period is refused here, where a download tells its errors (the
    // log pane and the status line), before anything more is asked or sent.
    if (const auto problem = downloads::period_dates_problem(from, to)) {
        ctx_.log_pane._log("BŁĄD POBIERANIA ZBIORCZEGO: " + *problem);
        if (ctx_.status_var) ctx_.status_var->set(*problem);
        return;
    }
    // A cancelled or blank answer gives the fallback. Unlike the two dates, where cancelling ends
    // the action, cancelling the direction or the subject type goes on with "incoming" or
    // "Subject2".
    auto answer_or = [](const std::optional<std::string>& answer, const char* fallback) {
        const std::string value = answer ? unicode::trim(*answer) : std::string();
        return value.empty() ? std::string(fallback) : value;
    };
    const std::string direction =
        answer_or(ctx_.dialogs.ask_string("Kierunek", "incoming = zakupowe/otrzymane, outgoing = sprzedażowe\nWpisz kierunek:",
                                          "incoming"),
                  "incoming");
    const std::string subject_type = answer_or(
        ctx_.dialogs.ask_string("Typ podmiotu",
                                "Subject2 = zwykle faktury otrzymane/zakupowe\nSubject1 = zwykle faktury "
                                "wystawione/sprzedażowe\nWpisz subjectType:",
                                "Subject2"),
        "Subject2");
    const long long limit =
        downloads::period_limit(ctx_.dialogs.ask_string("Limit", "Maksymalna liczba faktur do pobrania:", "500"));
    // Checked ahead of the narrowing to int in the call below; within the range named in the
    // message, the cast keeps the value.
    if (limit < downloads::kMinPeriodLimit || limit > downloads::kMaxPeriodLimit) {
        ctx_.dialogs.error("Limit", "Podaj liczbę faktur od 1 do 10 000 (wpisano " + std::to_string(limit) + ").");
        return;
    }
    run_download(
        "Pobieranie wszystkich faktur z KSeF...",
        [=](KsefDownloadAutomation& automation) {
            return automation.download_all_from_period(from, to, direction, subject_type, "Invoicing",
                                                       static_cast<int>(limit));
        },
        [](const Record& result) { return "Pobieranie zbiorcze zakończone: " + downloads::result_json(result, 4000); },
        [](const Record& result) { return downloads::period_status_text(result); }, "BŁĄD POBIERANIA ZBIORCZEGO: ",
        "Błąd pobierania zbiorczego. Szczegóły w okienku.");
}

// Shared path of both manual downloads: run does the work, done_line and done_status turn its
// result into the log and status texts, and the error strings serve any failure. The thread copies
// all of these, including the strings passed by reference, so the caller's temporaries may end as
// soon as this returns.
void DownloadsArea::run_download(const std::string& start_status, std::function<Record(KsefDownloadAutomation&)> run,
                                 std::function<std::string(const Record&)> done_line,
                                 std::function<std::string(const Record&)> done_status,
                                 const std::string& error_prefix, const std::string& error_status) {
    // The company the window shows now, whatever a cycle makes active by the time the thread runs.
    const std::optional<long long> company =
        ctx_.active_company ? std::optional<long long>(ctx_.active_company->value("id", 0LL)) : std::nullopt;
    // The thread works with its own copy of the handle. The context and this object are captured
    // as pointers and dereferenced only inside posted closures, which keeps widget calls off the
    // download thread.
    const tk::PostHandle post = post_;
    WindowContext* ctx = &ctx_;
    auto running = running_;
    // Raised before the thread starts and lowered in the last posted step, after success and
    // failure alike, so the count also covers the time that step waits in the queue.
    ++*running;
    tk::start_daemon_thread([=, this] {
        const auto log = [post, ctx](const std::string& line) { post.post([ctx, line] { ctx->log_pane._log(line); }); };
        const auto status = [post, ctx](const std::string& text) {
            post.post([ctx, text] {
                if (!ctx->closed && ctx->status_var) ctx->status_var->set(text);
            });
        };
        status(start_status);
        bool ok = false;
        try {
            // The automation object is created inside the callback, so it is built, used and
            // destroyed while the chosen company is active and the lock is held.
            const Record result = as_company(company, [&] {
                KsefDownloadAutomation automation([log](const std::string& name, const std::string& state,
                                                        const Record& payload) { log(progress_line(name, state, payload)); });
                return run(automation);
            });
            // The texts are made after the lock is released but still inside the try: if either
            // formatter throws, the download is reported as failed and ok stays false.
            log(done_line(result));
            status(done_status(result));
            ok = true;
        } catch (...) {
            log(error_prefix + tk::describe_current_exception().message);
            status(error_status);
        }
        // Posted last, after the log and status lines. The window opens only after a success, and
        // not when the main window has closed meanwhile.
        post.post([this, running, ok] {
            --*running;
            if (ok && !ctx_.closed) show_downloaded_window();
        });
    });
}

// ---------------------------------------------------------------- the downloaded-invoices window

bool DownloadsArea::window_open() {
    // More than a question: when Tk no longer knows the window, the wrappers, the timers and the
    // stored path are dropped too. Call it before using tree_ in code that may run after the
    // window has gone.
    if (window_.empty()) return false;
    if (ctx_.interp.has_main_window() && ctx_.interp.call({"winfo", "exists", window_}) == "1") return true;
    // Gone without our close (destroyed with its parent): start afresh.
    window_timers_.reset();
    tree_.reset();
    buttons_.reset();
    window_.clear();
    return false;
}

// At most one list window is kept: an open one is restored if minimised, raised and focused,
// otherwise a new one is built. The list is reloaded in both cases, so fresh downloads appear.
void DownloadsArea::show_downloaded_window() {
    if (window_open()) {
        tk::Interp& tcl = ctx_.interp;
        tcl.call({"wm", "deiconify", window_});
        tcl.call({"raise", window_});
        tcl.call({"focus", "-force", window_});
    } else {
        build_window();
    }
    refresh();
}

void DownloadsArea::build_window() {
    tk::Interp& tcl = ctx_.interp;
    // The order of these calls fixes the indexes used below: 0 is refresh, 4 is preview and 8 is
    // close. A new command put in the middle would shift the buttons, the double-click and the
    // close handler onto the wrong actions.
    if (commands_.empty()) {
        // Made once for every window this area opens: they refer to the area only.
        command("downloaded_refresh", [this] { refresh(); });
        command("downloaded_cost", [this] { qualify("kosztowa"); });
        command("downloaded_goods", [this] { qualify("towarowa"); });
        command("downloaded_undo", [this] { qualify("niezakwalifikowana"); });
        command("downloaded_preview", [this] { preview_xml(); });
        command("downloaded_pdf", [this] { export_pdf(); });
        command("downloaded_open", [this] { open_xml(); });
        command("downloaded_folder", [this] { open_downloads_folder(); });
        command("downloaded_close", [this] { close_downloaded(); });
    }
    // The counter gives every window a new Tk path, .downloaded1 and then .downloaded2, so a late
    // call aimed at a closed window cannot reach its successor.
    window_ = ".downloaded" + std::to_string(++windows_);
    tcl.call({"toplevel", window_});
    tcl.call({"wm", "title", window_, "Faktury pobrane z KSeF"});
    // 1160 × 560, or as much of it as the screen holds.
    const int screen_w = std::stoi(tcl.call({"winfo", "screenwidth", window_}));
    const int screen_h = std::stoi(tcl.call({"winfo", "screenheight", window_}));
    // A screen 1024 wide gives 1004, and one 1920 wide gives the full 1160. The inner max keeps at
    // least 600 × 360 even when the screen is smaller than that.
    const int width = std::min(1160, std::max(600, screen_w - 20));
    const int height = std::min(560, std::max(360, screen_h - 80));
    tcl.call({"wm", "geometry", window_, std::to_string(width) + "x" + std::to_string(height)});
    // The title bar's close button takes the same path as Zamknij. Tk's default would destroy the
    // window without stopping the timers or clearing the stored state.
    tcl.call({"wm", "protocol", window_, "WM_DELETE_WINDOW", commands_[8]});

    const std::string frame = window_ + ".frame";
    tcl.call({"ttk::frame", frame, "-padding", 8});
    tcl.call({"pack", frame, "-fill", "both", "-expand", 1});
    const std::string tree = frame + ".tree", vbar = frame + ".vbar";
    tcl.call({"ttk::treeview", tree, "-height", 14, "-selectmode", "extended"});
    tree_ = std::make_unique<tk::Treeview>(tcl, tree);
    tree_->set_columns(downloads::downloaded_columns());
    for (const auto& column : downloads::downloaded_columns())
        tcl.call({tree, "column", column.id, "-anchor", column.id == "id" ? "center" : "w"});
    // Scrollbar and tree drive each other through these two options. Each value is passed as one
    // list argument, because Tk expects a single command prefix to which it appends the scroll
    // position.
    tcl.call({"ttk::scrollbar", vbar, "-orient", "vertical", "-command", tk::Arg(std::vector<std::string>{tree, "yview"})});
    tcl.call({tree, "configure", "-yscrollcommand", tk::Arg(std::vector<std::string>{vbar, "set"})});
    tcl.call({"grid", tree, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tcl.call({"grid", vbar, "-row", 0, "-column", 1, "-sticky", "ns"});
    // Only the tree's row and column have weight, so it takes all the extra space when the window
    // grows, while the buttons and the note keep their height.
    tcl.call({"grid", "rowconfigure", frame, 0, "-weight", 1});
    tcl.call({"grid", "columnconfigure", frame, 0, "-weight", 1});
    tcl.call({"bind", tree, "<Double-1>", commands_[4]});

    // The buttons wrap onto a second line on a narrow screen instead of being cut off.
    buttons_ = std::make_unique<tk::FlowRow>(tcl, frame + ".buttons", 4, 2);
    tcl.call({"grid", buttons_->path(), "-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", "8 0"});
    // Each number is an index into commands_, not a position in the row. The close command, index
    // 8, is left out because its button is added separately as the trailing one.
    const std::pair<const char*, int> buttons[] = {
        {"Odśwież", 0},     {"Kosztowa", 1},    {"Towarowa", 2},        {"Cofnij kwalifikację", 3},
        {"Podgląd", 4},     {"Eksport PDF", 5}, {"Otwórz XML/plik", 6}, {"Otwórz folder pobranych", 7},
    };
    int index = 0;
    for (const auto& [text, command_index] : buttons) {
        const std::string path = buttons_->path() + ".b" + std::to_string(index++);
        tcl.call({"ttk::button", path, "-text", text, "-command", commands_[static_cast<std::size_t>(command_index)]});
        buttons_->add(path);
    }
    const std::string close = buttons_->path() + ".close";
    tcl.call({"ttk::button", close, "-text", "Zamknij", "-command", commands_[8]});
    buttons_->add_trailing(close);

    // Says so while the list is being loaded.
    note_ = frame + ".note";
    tcl.call({"ttk::label", note_, "-text", "", "-foreground", "#555"});
    tcl.call({"grid", note_, "-row", 2, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", "4 0"});
    window_timers_ = std::make_unique<tk::Timers>(tcl);
}

void DownloadsArea::refresh() {
    if (!window_open()) return;
    // While a load or a sliced fill is under way, a request only sets the flag. However many
    // arrive in that time, one more load follows.
    if (load_task_.busy() || tree_->updating()) {
        reload_again_ = true;
        return;
    }
    start_load();
}

void DownloadsArea::start_load() {
    // Cleared at the start, so a request that comes during this load sets it again and is not
    // lost.
    reload_again_ = false;
    ctx_.interp.call_quiet({note_, "configure", "-text", "Wczytywanie listy pobranych faktur…"});
    // Read here and captured by value, so the background work does not touch the window context.
    // Without an active company the id is 0 and the rows are built with an empty branch list.
    const long long company_id = ctx_.active_company ? ctx_.active_company->value("id", 0LL) : 0LL;
    // Every row, however many: each turned into its list row as it is read (only the list's texts
    // are kept), then added to the list in slices.
    std::function<std::vector<tk::TreeRow>()> work = [company_id] {
        const std::vector<Record> branches = company_id ? list_company_branches(company_id, true) : std::vector<Record>{};
        std::vector<tk::TreeRow> loaded;
        DownloadService().for_each_latest_downloaded(
            [&](const Record& row) { loaded.push_back(downloads::downloaded_row(row, branches)); });
        return loaded;
    };
    load_task_.start<std::vector<tk::TreeRow>>(std::move(work), [this](tk::Outcome<std::vector<tk::TreeRow>> outcome) {
        // The window may have closed during the load, and then the rows are dropped. If it was
        // closed and opened again, the refresh of the new window found the task busy and set the
        // flag: these rows fill the new window first, and next then starts another load.
        if (!window_open()) return;
        const auto next = [this] {
            if (reload_again_) start_load();
        };
        if (!outcome.ok()) {
            ctx_.interp.call_quiet({note_, "configure", "-text", ""});
            boxes()->error(kTitle, "Nie udało się wczytać pobranych faktur: " + outcome.error);
            next();
            return;
        }
        // Rebuilt whole: no row stays selected, and nothing of the rows is copied on this thread.
        tree_->replace_in_slices(std::move(*outcome.value), *window_timers_, slice, [this, next](std::exception_ptr error) {
            // Called at the end of the fill whether it worked or not, so the loading note is
            // cleared in both cases before an error is shown.
            ctx_.interp.call_quiet({note_, "configure", "-text", ""});
            if (error) {
                // Rethrown only because describe_current_exception reads the exception being
                // handled, and here it arrives as a pointer.
                try {
                    std::rethrow_exception(error);
                } catch (...) {
                    boxes()->error(kTitle, "Nie udało się pokazać pobranych faktur: " + tk::describe_current_exception().message);
                }
            }
            // Has to follow the fill and not the load: a refresh asked for while the slices were
            // being added has only set the flag, and this is where it is honoured.
            next();
        });
    });
}

// Tells the user itself when nothing is selected or the read fails, so an empty result means the
// caller should just return. The tree allows several selected rows, but only the first one is
// used.
std::optional<Record> DownloadsArea::selected_row() {
    std::vector<std::string> selected;
    if (window_open()) selected = tree_->selection();
    if (selected.empty()) {
        boxes()->info(kTitle, "Zaznacz pobraną fakturę.");
        return std::nullopt;
    }
    try {
        // The tree's row identifier is the record's id as text. The record is read from storage by
        // that id, so the action works with current values and not with the texts in the list.
        const std::optional<long long> id = text::parse_whole(selected.front());
        if (!id) throw ValueError("Nie znaleziono pobranej faktury");
        return DownloadService().get(*id);
    } catch (...) {
        boxes()->error(kTitle, "Nie udało się odczytać pobranej faktury: " + tk::describe_current_exception().message);
        return std::nullopt;
    }
}

void DownloadsArea::open_xml() {
    const auto row = selected_row();
    if (!row) return;
    guarded("Nie udało się otworzyć pliku: ",
            [&] { links_.open_file(first_nonempty(*row, "xml_path", "raw_path"), boxes_parent()); });
}

// Serves all three decisions, the undo included, which saves "niezakwalifikowana" like any other
// value. Cancelling either dialog leaves the stored decision unchanged, while an empty answer is
// accepted and saved.
void DownloadsArea::qualify(const std::string& qualification) {
    const auto row = selected_row();
    if (!row) return;
    const auto over = boxes();
    const auto person = over->ask_string("Osoba kwalifikująca", "Podaj imię, inicjały lub login osoby odbierającej:",
                                         text_of(*row, "qualified_by"));
    if (!person) return;
    const auto note = over->ask_string("Uwagi do kwalifikacji", "Opcjonalna uwaga:", text_of(*row, "qualification_note"));
    if (!note) return;
    try {
        // Every row of the KSeF number: a number downloaded twice is one invoice with one decision.
        DownloadService().set_qualification_by_ksef_number(row->value("id", 0LL), qualification, *person, *note);
        // Trimmed for the log line only, where a blank name shows as "-"; the call above receives
        // the text as typed.
        const std::string who = unicode::trim(*person);
        ctx_.log_pane._log("Pobrana faktura " + first_nonempty(*row, "invoice_number", "ksef_number") +
                           ": kwalifikacja = " + qualification + ", osoba = " + (who.empty() ? "-" : who));
        refresh();
    } catch (...) {
        over->error(kTitle, "Nie udało się zapisać kwalifikacji: " + tk::describe_current_exception().message);
    }
}

void DownloadsArea::preview_xml() {
    const auto row = selected_row();
    if (!row) return;
    const std::string path = first_nonempty(*row, "xml_path", "raw_path");
    if (!exists(path)) {
        boxes()->error(kTitle, "Nie znaleziono pliku:\n" + path);
        return;
    }
    guarded("Nie udało się pokazać pliku: ", [&] {
        std::string text = "Pobrano odpowiedź techniczną, nie XML faktury.";
        // With an empty xml_path, the path above came from raw_path and does not hold an invoice,
        // so the notice is shown instead of parsing it.
        if (!text_of(*row, "xml_path").empty()) {
            const Record shown{{"invoice_number", text_of(*row, "invoice_number")},
                               {"status", text_of(*row, "status")},
                               {"ksef_reference", text_of(*row, "ksef_number")}};
            text = documents::build_invoice_preview(path, shown, {});
        }
        links_.show_text_window("Pobrana faktura " + first_nonempty(*row, "invoice_number", "ksef_number"), text);
    });
}

void DownloadsArea::export_pdf() {
    const auto row = selected_row();
    if (!row) return;
    // No fallback to raw_path as in the preview, because a PDF can be made only from the invoice
    // XML.
    const std::string xml = text_of(*row, "xml_path");
    if (!exists(xml)) {
        boxes()->error(kTitle, "Nie znaleziono XML faktury:\n" + xml);
        return;
    }
    // Declared outside the try because the path is still needed for the question and for the
    // messages that follow.
    stdfs::path output;
    try {
        // The environment the invoice was downloaded from names the verification service of its
        // QR code (KOD I); a row from before it was recorded gets the reason instead of a guess.
        const Record inv{{"invoice_number", text_of(*row, "invoice_number")},
                         {"ksef_number", text_of(*row, "ksef_number")},
                         {"branch", text_of(*row, "branch")},
                         {"status", text_of(*row, "status")},
                         {"send_environment", text_of(*row, "send_environment")}};
        output = links_.export_invoice_pdf(xml, inv);
        ctx_.log_pane._log("Eksport PDF pobranej faktury: " + output.string());
    } catch (...) {
        boxes()->error(kTitle, "Nie udało się wygenerować PDF: " + tk::describe_current_exception().message);
        return;
    }
    if (!boxes()->ask_yes_no(kTitle, "Wygenerowano PDF:\n" + output.string() + "\n\nOtworzyć plik?")) return;
    // The PDF is written: an opener that cannot start, or ends without opening it, is told as
    // that, with where the PDF is.
    const std::string written = "Zapisano PDF:\n" + output.string() + "\n\n";
    // Opening can fail in two ways: at once, caught below, or later through the callback. Both
    // messages begin with the saved path, so the user does not take the export itself for failed.
    try {
        open_on_desktop(ctx_.queue, stdfs::canonical(output),
                        [this, written](const std::string& message) { boxes()->error(kTitle, written + message); });
    } catch (...) {
        boxes()->error(kTitle, written + "Nie udało się go otworzyć: " + tk::describe_current_exception().message);
    }
}

void DownloadsArea::open_downloads_folder() {
    guarded("Nie udało się otworzyć folderu pobranych: ", [&] {
        if (!ctx_.active_company) throw ValueError("Brak profilu firmy. Dodaj firmę i token KSeF.");
        const stdfs::path folder = stdfs::path(text_of(company_paths(*ctx_.active_company), "downloads")) / "incoming";
        // Made before opening, so the button also works for a company that has not downloaded
        // anything yet.
        platform::make_folders(folder);
        open_on_desktop(ctx_.queue, stdfs::absolute(folder),
                        [this](const std::string& message) { boxes()->error(kTitle, message); });
    });
}

// The timers stop first, so no slice can run against a tree that is gone. A load still in the
// background is not cancelled; its result is dropped when window_open says no. The Tcl commands
// stay registered for the next window.
void DownloadsArea::close_downloaded() {
    window_timers_.reset();
    tree_.reset();
    buttons_.reset();
    reload_again_ = false;
    // The path is copied and the member cleared before the destroy call, so anything that runs
    // during it already sees the window as closed.
    const std::string window = window_;
    window_.clear();
    note_.clear();
    if (!window.empty()) ctx_.interp.call_quiet({"destroy", window});
}

}  // namespace velk::gui
