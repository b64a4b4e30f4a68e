/*
 * Carries out the document actions of the invoice list: preview, opening, PDF export, logs and
 * printing of several documents at once. An action starts from the selection supplied by links_,
 * checks that the file it needs exists and reports problems in a message box. Exports and previews
 * run directly, whereas printing gathers the pages and writes the PDF in print_task_, then opens
 * it through open_task_. The window and the print worker share one PrintProgress, through which
 * the count and the wish to cancel travel. Tcl commands made for the progress dialog are
 * remembered and deleted with it or with the area.
 */
#include "inbox_gui/documents/documents_area.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/window/desktop_opener.hpp"
#include "platform/opener.hpp"

#include <system_error>

namespace velk::gui {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTitle = "KSeF QEV";
constexpr const char* kPrintTitle = "Wydruk dokumentów";

// The error_code overload keeps a path that cannot be examined from throwing; it counts as not
// existing, as does an empty path.
bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && stdfs::exists(stdfs::path(path), ec);
}

// The window's company, or why there is none.
long long window_company_id(const WindowContext& ctx) {
    // An id of 0 stands for "no company", whether there is no active profile or the profile
    // carries no id.
    const long long id = ctx.active_company ? ctx.active_company->value("id", 0LL) : 0LL;
    if (!id) throw ValueError("Brak profilu firmy. Dodaj firmę i token KSeF.");
    return id;
}

}  // namespace

// State of one print run, held by shared_ptr from the area, the worker and the dialog's callbacks,
// so it lives as long as the last of them. The worker reads cancel and advances done while the Tk
// side does the opposite, hence the atomics. The timer id belongs to the Tk side alone, and total
// is set before the worker starts.
struct DocumentsArea::PrintProgress {
    std::atomic<bool> cancel{false};
    std::atomic<int> done{0};
    int total = 0;
    tk::Timers::Id timer = 0;
};

// The tasks and the timers are built from ctx_, so ctx_ has to be declared ahead of them in the
// class.
DocumentsArea::DocumentsArea(WindowContext& context, DocumentsLinks links)
    : ctx_(context), links_(std::move(links)), print_task_(ctx_.queue), open_task_(ctx_.queue), timers_(ctx_.interp) {}

// Finds the action by the exact label text and runs it before returning true. An unknown label
// runs nothing and gives false, so a renamed button needs the same change in this table. Errors an
// action does not handle itself pass through to the caller.
bool DocumentsArea::document_action(const std::string& label) {
    static const std::pair<const char*, void (DocumentsArea::*)()> actions[] = {
        {"Podgląd dokumentu", &DocumentsArea::preview_invoice},
        {"Drukuj zaznaczone", &DocumentsArea::print_selected_documents},
        {"Eksport PDF", &DocumentsArea::export_invoice_pdf},
        {"Otwórz XML", &DocumentsArea::open_invoice_file},
        {"Podgląd UPO", &DocumentsArea::preview_upo},
        {"Eksport UPO PDF", &DocumentsArea::export_upo_pdf},
        {"Otwórz UPO", &DocumentsArea::open_upo_file},
        {"Logi faktury", &DocumentsArea::preview_invoice_logs},
    };
    for (const auto& [name, action] : actions) {
        if (label == name) {
            (this->*action)();
            return true;
        }
    }
    return false;
}

DocumentsArea::~DocumentsArea() {
    // The worker has its own reference to the progress, so it can still read this flag after the
    // area is gone and stop at its next check.
    if (print_progress_) print_progress_->cancel = true;
    delete_commands();
}

// Wraps a function that takes no arguments as a Tcl command and remembers the returned name, which
// delete_commands needs to remove it again.
std::string DocumentsArea::command(const std::string& hint, std::function<void()> fn) {
    std::string name = ctx_.interp.command(hint, [fn = std::move(fn)](const tk::CommandArgs&) { fn(); });
    commands_.push_back(name);
    return name;
}

void DocumentsArea::delete_commands() {
    for (const auto& name : commands_) ctx_.interp.delete_command(name);
    commands_.clear();
}

// ---------------------------------------------------------------- opening and export

std::unique_ptr<tk::Dialogs> DocumentsArea::boxes_over(const std::string& over) {
    // The window that asked may have been closed in the meantime; the message then appears over
    // the main window. An empty path or "." goes there directly.
    const bool open = !over.empty() && over != "." && ctx_.interp.has_main_window() &&
                      ctx_.interp.call_quiet({"winfo", "exists", over}) == "1";
    return ctx_.dialogs.over(open ? over : ".");
}

void DocumentsArea::_open_file(const std::string& path_value, const std::string& over) {
    // Without a window to sit over, the pointer stays null and the area's ordinary dialogs are
    // used. The owner must outlive the reference taken from it on the next line.
    const std::unique_ptr<tk::Dialogs> over_boxes = over.empty() ? nullptr : ctx_.dialogs.over(over);
    tk::Dialogs& boxes = over_boxes ? *over_boxes : ctx_.dialogs;
    if (path_value.empty()) {
        boxes.info(kTitle, "Brak pliku do otwarcia.");
        return;
    }
    if (!exists(path_value)) {
        boxes.error(kTitle, "Nie znaleziono pliku:\n" + path_value);
        return;
    }
    // Whether it found a program is known when it ends, which may be as late as that program's
    // end: told over the window that asked.
    open_on_desktop(ctx_.queue, stdfs::canonical(stdfs::path(path_value)), [this, over](const std::string& message) {
        // This can run long after _open_file has returned and over_boxes is gone, so the dialogs
        // are made afresh and the window is checked again by boxes_over.
        if (over.empty()) ctx_.dialogs.error(kTitle, message);
        else boxes_over(over)->error(kTitle, message);
    });
}

void DocumentsArea::open_invoice_file() {
    if (auto inv = links_.selected_invoice()) _open_file(text_of(*inv, "xml_path"));
}

void DocumentsArea::open_upo_file() {
    if (auto inv = links_.selected_invoice()) _open_file(text_of(*inv, "upo_path"));
}

// Chooses the PDF folder in three steps: the branch's own, then the company's, then a folder under
// data/pdf. It is also called from the print worker, whose lambda does not capture the area, so it
// must not depend on the state of an area object.
stdfs::path DocumentsArea::company_pdf_root(long long company_id, const Record& inv) {
    const Record company = get_company(company_id);
    const std::string branch = inv.is_object() ? unicode::trim(text_of(inv, "branch")) : std::string();
    if (!branch.empty()) {
        try {
            return text_of(branch_data_paths(company, branch), "pdf");
        } catch (const ValueError&) {
            // No tree of the branch's own: the company's.
        }
    }
    try {
        return text_of(company_paths(company), "pdf");
    } catch (const CompanySetupError& e) {
        // Only a missing work folder leads on to the default below; other setup errors pass out.
        // Company 7 without a work folder gets data/pdf/firma_7.
        if (e.missing() != CompanySetupError::Missing::work_folder) throw;
    }
    return stdfs::path("data") / "pdf" / ("firma_" + std::to_string(company_id));
}

stdfs::path DocumentsArea::_export_invoice_pdf_file(const stdfs::path& path, const Record& inv,
                                                    std::vector<pdf::Block>* combined_story) {
    // The company id is needed even when pages are only gathered into combined_story, so without
    // an active company this throws before anything is exported.
    return documents::export_invoice_pdf_file(path, inv, links_.ksef_number, combined_story,
                                              company_pdf_root(window_company_id(ctx_), inv));
}

stdfs::path DocumentsArea::_export_upo_pdf_file(const stdfs::path& path, const Record& inv) {
    return documents::export_upo_pdf_file(path, inv, company_pdf_root(window_company_id(ctx_), inv));
}

namespace {

// Writes one PDF, logs it and asks whether to open it. A failure to write is told as such; a
// failure to open says the PDF is saved and only the opening failed.
void export_and_offer(DocumentsArea& area, WindowContext& ctx, const std::function<stdfs::path()>& write,
                      const std::string& logged, const std::string& failed, const std::string& question) {
    // Declared outside both try blocks, because the question, the opening and the message about a
    // failed opening all need the path of the saved file.
    stdfs::path output;
    try {
        output = write();
        ctx.log_pane._log(logged + output.string());
    } catch (...) {
        ctx.dialogs.error(kTitle, failed + tk::describe_current_exception().message);
        return;
    }
    if (!ctx.dialogs.ask_yes_no(kTitle, question + "\n" + output.string() + "\n\nOtworzyć plik?")) return;
    try {
        area._open_file(output.string());
    } catch (...) {
        ctx.dialogs.error(kTitle, "Zapisano PDF:\n" + output.string() + "\n\nNie udało się go otworzyć: " +
                                       tk::describe_current_exception().message);
    }
}

}  // namespace

// An empty result means there is nothing more to do: either no invoice is selected, which stays
// silent, or the missing file has already been reported. Callers just return.
std::optional<std::pair<Record, std::string>> DocumentsArea::selected_xml() {
    auto inv = links_.selected_invoice();
    if (!inv) return std::nullopt;
    std::string xml = text_of(*inv, "xml_path");
    if (!exists(xml)) {
        ctx_.dialogs.error(kTitle, "Nie znaleziono pliku XML:\n" + xml);
        return std::nullopt;
    }
    return std::pair{std::move(*inv), std::move(xml)};
}

void DocumentsArea::export_invoice_pdf() {
    auto selected = selected_xml();
    if (!selected) return;
    const Record& inv = selected->first;  // named, not bound: the lambda below captures them
    const std::string& xml = selected->second;
    // The lambda refers to locals of this method. That holds because export_and_offer calls it
    // before returning and does not keep it.
    export_and_offer(*this, ctx_, [&] { return _export_invoice_pdf_file(xml, inv); }, "Eksport PDF faktury: ",
                     "Nie udało się wygenerować PDF faktury: ", "Wygenerowano PDF:");
}

// Tells two cases apart: an invoice with no UPO path yet is ordinary and gets an information box,
// while a recorded path with no file behind it is an error.
std::optional<std::pair<Record, std::string>> DocumentsArea::selected_upo() {
    auto inv = links_.selected_invoice();
    if (!inv) return std::nullopt;
    std::string upo = text_of(*inv, "upo_path");
    if (upo.empty()) {
        ctx_.dialogs.info(kTitle, "Ta faktura nie ma jeszcze pobranego UPO.");
        return std::nullopt;
    }
    if (!exists(upo)) {
        ctx_.dialogs.error(kTitle, "Nie znaleziono pliku UPO:\n" + upo);
        return std::nullopt;
    }
    return std::make_pair(std::move(*inv), std::move(upo));
}

void DocumentsArea::export_upo_pdf() {
    auto selected = selected_upo();
    if (!selected) return;
    const Record& inv = selected->first;
    const std::string& upo = selected->second;
    export_and_offer(*this, ctx_, [&] { return _export_upo_pdf_file(upo, inv); }, "Eksport PDF UPO: ",
                     "Nie udało się wygenerować PDF UPO: ", "Wygenerowano PDF UPO:");
}

// ---------------------------------------------------------------- text window and previews

std::string DocumentsArea::_show_text_window(const std::string& title, const std::string& text) {
    tk::Interp& tcl = ctx_.interp;
    // The counter gives each window a path of its own (.document_text1, then .document_text2), so
    // several texts can be open side by side.
    const std::string w = ".document_text" + std::to_string(++windows_);
    tcl.call({"toplevel", w});
    tcl.call({"wm", "title", w, title});
    tcl.call({"wm", "geometry", w, "980x720"});
    const std::string frame = w + ".frame";
    tcl.call({"ttk::frame", frame, "-padding", 8});
    tcl.call({"pack", frame, "-fill", "both", "-expand", 1});
    const std::string body = frame + ".text", vbar = frame + ".vbar", hbar = frame + ".hbar";
    tcl.call({"text", body, "-wrap", "none", "-font", ctx_.fonts.mono(10)});
    // The command is passed as a list, a Tcl command prefix. Tk appends the scroll arguments to
    // it, for example "moveto 0.5", and calls the text widget directly without a callback of ours.
    tcl.call({"ttk::scrollbar", vbar, "-orient", "vertical", "-command", tk::Arg(std::vector<std::string>{body, "yview"})});
    tcl.call({"ttk::scrollbar", hbar, "-orient", "horizontal", "-command", tk::Arg(std::vector<std::string>{body, "xview"})});
    tcl.call({body, "configure", "-yscrollcommand", tk::Arg(std::vector<std::string>{vbar, "set"}), "-xscrollcommand",
              tk::Arg(std::vector<std::string>{hbar, "set"})});
    tcl.call({"grid", body, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tcl.call({"grid", vbar, "-row", 0, "-column", 1, "-sticky", "ns"});
    tcl.call({"grid", hbar, "-row", 1, "-column", 0, "-sticky", "ew"});
    // Only the cell of the text has weight, so it alone takes the extra space when the window
    // grows; scroll bars and button keep their size.
    tcl.call({"grid", "rowconfigure", frame, 0, "-weight", 1});
    tcl.call({"grid", "columnconfigure", frame, 0, "-weight", 1});
    tcl.call({body, "insert", "1.0", text});
    // Has to come after the insert: a disabled Tk text widget ignores insertions from scripts as
    // well as typing.
    tcl.call({body, "configure", "-state", "disabled"});
    const std::string close = frame + ".close";
    // Destroying the window needs nothing of ours: a plain Tk command, so no callback outlives it.
    tcl.call({"ttk::button", close, "-text", "Zamknij", "-command", tk::Arg(std::vector<std::string>{"destroy", w})});
    tcl.call({"grid", close, "-row", 2, "-column", 0, "-sticky", "e", "-pady", "8 0"});
    return w;
}

void DocumentsArea::preview_invoice() {
    auto selected = selected_xml();
    if (!selected) return;
    const auto& [inv, xml] = *selected;
    try {
        // The text and the title are both computed before the window is created, so a file that
        // cannot be read leads to the error box and leaves no empty window behind.
        const std::string text = documents::build_invoice_preview(xml, inv, links_.sent_at);
        _show_text_window(documents::invoice_preview_title(xml, inv), text);
    } catch (...) {
        ctx_.dialogs.error(kTitle, "Nie udało się pokazać faktury: " + tk::describe_current_exception().message);
    }
}

void DocumentsArea::preview_upo() {
    auto selected = selected_upo();
    if (!selected) return;
    const auto& [inv, upo] = *selected;
    // Both texts are ready before the window is made. There is no handler here, so a failed read
    // of the UPO goes to the caller.
    _show_text_window(documents::upo_preview_title(inv), documents::upo_preview_text(inv, upo));
}

void DocumentsArea::preview_invoice_logs() {
    auto inv = links_.selected_invoice();
    if (!inv) return;
    std::vector<Record> rows;
    {
        // The inner block ends the life of the connection before the window is built. Ascending
        // ids give the oldest-first order that invoice_logs_text expects, since it keeps the order
        // of the rows.
        Connection conn = get_connection();
        rows = conn.query("SELECT action, status, payload, created_at FROM ksef_logs WHERE invoice_id = ? ORDER BY id ASC",
                          {(*inv)["id"]});
    }
    _show_text_window("Logi faktury " + text_of(*inv, "id"), documents::invoice_logs_text(*inv, rows));
}

// ---------------------------------------------------------------- printing

void DocumentsArea::print_selected_documents() {
    const std::vector<long long> ids = links_.selected_ids();
    if (ids.empty()) {
        ctx_.dialogs.info(kPrintTitle, "Zaznacz dokumenty przez Ctrl lub Shift.");
        return;
    }
    // One run at a time: the dialog has a fixed Tk path, and print_progress_ and print_dialog_
    // describe a single run.
    if (print_task_.busy()) {
        ctx_.dialogs.info(kPrintTitle, "Poprzedni wydruk jest jeszcze przygotowywany.");
        return;
    }
    const std::optional<long long> company =
        ctx_.active_company ? std::optional<long long>(ctx_.active_company->value("id", 0LL)) : std::nullopt;
    if (!company) {
        ctx_.dialogs.error(kPrintTitle, "Nie przygotowano pełnego wydruku:\nBrak profilu firmy. Dodaj firmę i token KSeF.");
        return;
    }
    const auto target = ctx_.dialogs.save_file("Zapisz wspólny PDF do wydruku",
                                                "Faktury_i_korekty_" + time::local_now_text("%Y%m%d_%H%M%S") + ".pdf",
                                                {{"PDF", "*.pdf"}});
    // Closing the file dialog without a choice ends the action quietly, before any progress state
    // or window exists.
    if (!target || target->empty()) return;

    // The progress dialog: a bar, the count and a cancel button; the bar follows the worker's
    // count on a timer, so the worker posts nothing until it ends.
    auto progress = std::make_shared<PrintProgress>();
    progress->total = static_cast<int>(ids.size());
    // The pointer also identifies the run: the completion callback compares it with its own copy
    // before touching the dialog.
    print_progress_ = progress;
    tk::Interp& tcl = ctx_.interp;
    print_dialog_ = ".print_progress";
    tcl.call({"toplevel", print_dialog_});
    tcl.call({"wm", "title", print_dialog_, kPrintTitle});
    tcl.call({"wm", "transient", print_dialog_, "."});
    tcl.call({"wm", "resizable", print_dialog_, 0, 0});
    const std::string frame = print_dialog_ + ".frame";
    tcl.call({"ttk::frame", frame, "-padding", 12});
    tcl.call({"pack", frame, "-fill", "both", "-expand", 1});
    const std::string label = frame + ".label", bar = frame + ".bar", cancel = frame + ".cancel";
    tcl.call({"ttk::label", label, "-text", "Przygotowywanie wydruku: 0 z " + std::to_string(ids.size())});
    tcl.call({"pack", label, "-anchor", "w"});
    tcl.call({"ttk::progressbar", bar, "-length", 360, "-maximum", static_cast<int>(ids.size()), "-value", 0});
    tcl.call({"pack", bar, "-fill", "x", "-pady", 8});
    // Cancelling only raises the flag. The dialog stays until the worker notices and its
    // completion callback closes it; the disabled button shows that the click was taken.
    tcl.call({"ttk::button", cancel, "-text", "Anuluj", "-command", command("print_cancel", [progress, cancel, this] {
                  progress->cancel = true;
                  ctx_.interp.call_quiet({cancel, "configure", "-state", "disabled"});
              })});
    tcl.call({"pack", cancel, "-anchor", "e"});
    // Replaces Tk's default of destroying the window, so closing it from the title bar asks for
    // cancellation just like the button.
    tcl.call({"wm", "protocol", print_dialog_, "WM_DELETE_WINDOW", command("print_close", [progress] { progress->cancel = true; })});
    progress->timer = timers_.every(100, [this, progress, label, bar] {
        // An empty path means the dialog has been closed, so its widgets are no longer there to
        // update.
        if (print_dialog_.empty()) return;
        const int done = progress->done.load();
        ctx_.interp.call_quiet({bar, "configure", "-value", done});
        ctx_.interp.call_quiet(
            {label, "configure", "-text", "Przygotowywanie wydruku: " + std::to_string(done) + " z " + std::to_string(progress->total)});
    });

    // Local copies for the worker's lambda, which captures them by value instead of reaching
    // through this.
    const long long company_id = *company;
    const documents::KsefNumberLookup ksef_number = links_.ksef_number;
    const stdfs::path out = *target;
    // The worker holds nothing of the window (the register is stateless; the look-up opens its
    // own connection), so a window closed meanwhile leaves it nothing to trip over.
    std::function<std::string()> work = [ids, company_id, ksef_number, out, progress, step = print_layout_step]() {
        InvoiceService service;
        std::vector<pdf::Block> story;
        for (long long id : ids) {
            // Checked before each document, so a cancel takes effect between two invoices and not
            // in the middle of reading one.
            if (progress->cancel) throw Cancelled();
            const Record inv = service.get_invoice(id, company_id);
            try {
                // Given the address of story, this writes no file: it appends the invoice's pages,
                // after a page break when story already holds some. The paths are still resolved
                // for each invoice, as branches may differ.
                documents::export_invoice_pdf_file(text_of(inv, "xml_path"), inv, ksef_number, &story,
                                                   company_pdf_root(company_id, inv));
            } catch (const Cancelled&) {
                // Handled ahead of the general case, so that a cancellation is not reworded as the
                // failure of a document.
                throw;
            } catch (const std::exception&) {
                const std::string number = text_of(inv, "invoice_number");
                // One failing document ends the whole run, and no PDF is rendered from the others.
                // The message names it by invoice number, or by id when there is none.
                throw Error("Dokument " + (number.empty() ? std::to_string(id) : number) + ": " + tk::describe_current_exception().message);
            }
            ++progress->done;
        }
        // Catches a cancel that came during the last document, after the loop's final check.
        if (progress->cancel) throw Cancelled();
        pdf::Document doc;
        doc.page = documents::invoice_page();
        doc.title = out.stem().string();
        doc.blocks = std::move(story);
        // "Anuluj" is honoured while the file is laid out and written too.
        doc.checkpoint = [progress, step] {
            // The optional hook runs before the flag is read, so a cancel raised inside it is
            // honoured at this same checkpoint.
            if (step) step();
            if (progress->cancel) throw Cancelled();
        };
        // Written to a temporary sibling and renamed over the target only when complete.
        pdf::render(doc, out);
        return out.string();
    };
    const std::size_t count = ids.size();
    print_task_.start<std::string>(std::move(work), [this, progress, count](tk::Outcome<std::string> outcome) {
        if (print_progress_ != progress) return;  // the area is gone or another run took over
        close_print_dialog();
        // Both conditions matter: a cancel that came too late to stop the worker leaves a finished
        // file, and the run then continues as a success.
        if (progress->cancel && !outcome.ok()) {
            ctx_.dialogs.info(kPrintTitle, "Anulowano drukowanie.");
            return;
        }
        if (!outcome.ok()) {
            ctx_.dialogs.error(kPrintTitle, "Nie przygotowano pełnego wydruku:\n" + outcome.error);
            return;
        }
        // The opener is started off the Tk thread too (starting a process can take a while).
        const std::string path = *outcome.value;
        if (!exists(path)) {
            ctx_.dialogs.error(kPrintTitle, "Nie przygotowano pełnego wydruku:\nNie znaleziono pliku:\n" + path);
            return;
        }
        // Waited for to its end: an opener that found no program for the file says where it is.
        std::function<std::string()> open = [path] {
            try {
                platform::open_with_default_app(stdfs::canonical(stdfs::path(path)));
            } catch (const platform::OpenerFailedError& e) {
                // Returned as a value and not thrown, so the callback can show this message by
                // itself. Other exceptions make the outcome fail and get the general heading
                // instead.
                return std::string(e.what());
            }
            return std::string();
        };
        // The success message waits for this second task, so it appears only after the opener has
        // ended without reporting a failure.
        open_task_.start<std::string>(std::move(open), [this, count](tk::Outcome<std::string> opened) {
            if (!opened.ok()) {
                ctx_.dialogs.error(kPrintTitle, "Nie przygotowano pełnego wydruku:\n" + opened.error);
                return;
            }
            if (!opened.value->empty()) {
                ctx_.dialogs.error(kPrintTitle, *opened.value);
                return;
            }
            ctx_.dialogs.info(kPrintTitle, "Przygotowano " + std::to_string(count) +
                                                " dokumentów.\nW otwartym PDF wybierz Drukuj (Ctrl+P).");
        });
    });
}

// Takes the dialog down in order: the timer first, so no further tick is due, then the window, and
// last the commands that its button and close handler refer to. A timer id of 0 means none was
// started.
void DocumentsArea::close_print_dialog() {
    if (print_progress_ && print_progress_->timer) timers_.cancel(print_progress_->timer);
    if (!print_dialog_.empty()) ctx_.interp.call_quiet({"destroy", print_dialog_});
    // The empty path is also what the timer callback checks before it updates the bar.
    print_dialog_.clear();
    // The dialog's commands are the only ones the area makes.
    delete_commands();
}

}  // namespace velk::gui
