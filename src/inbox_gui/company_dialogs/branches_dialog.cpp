/*
 * Shows one company's branches in a Tk window and edits a single branch in a second window opened
 * over it. Stored records pass through branch_row_values into the table, a selected row's id leads
 * back to the stored record for editing, and the editor's Tk variables go to save_company_branch.
 * After a successful save the editor closes its own window and leaves the reloading to an idle
 * callback of the dialog. The editor reaches the interpreter, the company and the main window's
 * context through a plain pointer to the dialog, so the dialog must outlive it.
 */
#include "inbox_gui/company_dialogs/branches_dialog.hpp"

#include "app/companies/company_profiles.hpp"
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "inbox_gui/company_dialogs/company_window.hpp"

namespace velk::gui {
namespace {

// The order has to match the six values branch_row_values returns, because a row is handed to the
// table as a plain list with no keys: code, name, folder, register, inbox, enabled.
const std::vector<TableColumn> kBranchColumns{
    {"code", "Kod", 90, false, 70},           {"name", "Oddział", 180, false, 70},
    {"talveron", "Katalog roboczy", 230, false, 70}, {"qs", "QS.DBF", 270, false, 70},
    {"inbox", "Folder inbox", 340, false, 70},  {"enabled", "Aktywny", 70, false, 70},
};

}  // namespace

// ---------------------------------------------------------------- the branches window

BranchesDialog::BranchesDialog(CompanyWindow& window, std::string top, long long company_id, Record company)
    : window_(&window), top_(std::move(top)), company_id_(company_id), company_(std::move(company)),
      commands_(window.interp()) {
    dialogs_ = window.context().dialogs().over(top_);
    build();
    reload_branches();
    // Asked for last, when the toplevel exists and its rows are filled in. Tk rejects a grab on a
    // path that is not a window yet.
    take_grab(window.interp(), commands_, top_);
}

// The editor goes first because its destructor asks this dialog for the interpreter, and because
// its toplevel is a Tk child of this one (top_ plus ".editorN"). Left to member destruction, it
// would be torn down after its parent window.
BranchesDialog::~BranchesDialog() {
    editor_.reset();
    destroy_window(window_->interp(), top_);
}

bool BranchesDialog::exists() const { return window_exists(window_->interp(), top_); }

void BranchesDialog::build() {
    tk::Interp& tcl = window_->interp();
    tcl.call({"toplevel", top_});
    tcl.call({"wm", "title", top_,
              "Oddziały firmy: " + text_of(company_, "name") + " — NIP " + text_of(company_, "nip")});
    tcl.call({"wm", "geometry", top_, "980x560"});
    tcl.call({"wm", "transient", top_, window_->top()});
    const std::string f = top_ + ".f";
    tcl.call({"ttk::frame", f, "-padding", 10});
    tcl.call({"pack", f, "-fill", "both", "-expand", 1});
    // Bottom up: the buttons and the note keep their place, the table takes what is left.
    const std::string bar = f + ".buttons";
    tcl.call({"ttk::frame", bar});
    tcl.call({"pack", bar, "-side", "bottom", "-fill", "x", "-pady", "8 0"});
    tcl.call({"ttk::label", f + ".note", "-text",
              "Ścieżki dotyczą poszczególnych oddziałów. Przewiń tabelę poziomo, aby zobaczyć pełne kolumny.",
              "-anchor", "w", "-justify", "left"});
    tcl.call({"pack", f + ".note", "-side", "bottom", "-fill", "x"});
    const std::string hs = f + ".hs";
    tcl.call({"ttk::scrollbar", hs, "-orient", "horizontal"});
    tcl.call({"pack", hs, "-side", "bottom", "-fill", "x"});
    // The path is kept in a member because reload_branches, the selection and the refresh after a
    // save all address the table through it, so build has to run before any of them.
    tree = f + ".tree";
    make_table(tcl, tree, kBranchColumns, 12);
    // Both scroll commands are passed as a two-word list in one argument. Tk treats it as a
    // command prefix and appends the scroll position when it calls it, which keeps table and
    // scrollbar in step both ways.
    tcl.call({tree, "configure", "-xscrollcommand", tk::Arg(std::vector<std::string>{hs, "set"})});
    tcl.call({hs, "configure", "-command", tk::Arg(std::vector<std::string>{tree, "xview"})});
    tcl.call({"pack", tree, "-side", "top", "-fill", "both", "-expand", 1});

    // The three callbacks capture this and are registered in the dialog's own commands_, so they
    // must not be run once the dialog object is gone.
    tcl.call({"ttk::button", bar + ".add", "-text", "Dodaj oddział", "-command",
              commands_.add("branch_add", [this] { edit_branch(); })});
    tcl.call({"ttk::button", bar + ".edit", "-text", "Edytuj oddział", "-command",
              commands_.add("branch_edit", [this] { edit_selected_branch(); })});
    tcl.call({"ttk::button", bar + ".delete", "-text", "Usuń oddział", "-command",
              commands_.add("branch_delete", [this] { delete_selected_branch(); })});
    tcl.call({"pack", bar + ".add", "-side", "left"});
    tcl.call({"pack", bar + ".edit", "-side", "left", "-padx", 6});
    tcl.call({"pack", bar + ".delete", "-side", "left"});
}

// Rows are keyed by the branch id written in decimal. selected_branch_id reads that key back and
// refresh_after_save selects by it, so the three must keep the same format. The shared folder
// shown for a branch without its own comes from company_, the record given to the constructor,
// which is not read again here.
void BranchesDialog::reload_branches() {
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    for (const auto& b : list_company_branches(company_id_, false))
        rows.emplace_back(std::to_string(b.value("id", 0LL)), branch_row_values(company_, b));
    fill_table(window_->interp(), tree, rows);
}

// Without a branch the editor opens for a new one. The old editor is dropped before the new one is
// built; a bare assignment would build the second window while the first still existed.
void BranchesDialog::edit_branch(std::optional<Record> branch) {
    editor_.reset();
    // The counter gives successive editors different window paths, ".editor1" and then ".editor2",
    // so a path is not used twice within one dialog.
    editor_ = std::make_unique<BranchEditor>(*this, top_ + ".editor" + std::to_string(++editors_), std::move(branch));
}

std::optional<long long> BranchesDialog::selected_branch_id() { return first_selected_id(window_->interp(), tree); }

void BranchesDialog::edit_selected_branch() {
    auto id = selected_branch_id();
    if (!id) return;
    // The record is read from the store by id rather than put together from the table cells, which
    // hold display texts such as "TAK" and marked folder names.
    edit_branch(get_company_branch(*id));
}

// Works on the selected row and does nothing without a selection. The question names the code and
// name as stored now, and a refusal leaves before anything is changed.
void BranchesDialog::delete_selected_branch() {
    auto id = selected_branch_id();
    if (!id) return;
    const Record branch = get_company_branch(*id);
    if (!dialogs_->ask_yes_no("Usuń oddział",
                              "Usunąć oddział " + text_of(branch, "code") + " — " + text_of(branch, "name") + "?"))
        return;
    try {
        delete_company_branch(*id);
        reload_branches();
        // The company table is reloaded too, because company_row_values derives its folder,
        // register, inbox and count cells from the branches.
        window_->reload_tree();
    } catch (...) {
        dialogs_->error("Oddział", tk::describe_current_exception().message);
    }
}

// The id is captured by value and the command is registered with the dialog, not the editor, so
// the callback depends on nothing that belongs to the editor that asked for it.
void BranchesDialog::schedule_refresh(long long saved_id) {
    const std::string refresh = commands_.add("branch_refresh", [this, saved_id] { refresh_after_save(saved_id); });
    window_->interp().call({"after", "idle", refresh});
}

// Either window may be gone by now, so each is tested before its table is touched. The two header
// refreshes run in all cases because they belong to the main window. The CompanyWindow object
// itself must still be alive, even if its Tk window is closed.
void BranchesDialog::refresh_after_save(long long saved_id) {
    // Runs when Tk is idle: the user may have closed the window meanwhile.
    if (exists()) {
        reload_branches();
        if (window_->exists()) window_->reload_tree();
        // Selection follows the reload because a newly added branch has no row until then.
        select_row(window_->interp(), tree, std::to_string(saved_id));
    } else if (window_->exists()) {
        window_->reload_tree();
    }
    window_->context().refresh_company_selector();
    window_->context().refresh_header_title();
}

// ---------------------------------------------------------------- the branch editor

BranchEditor::BranchEditor(BranchesDialog& dialog, std::string top, std::optional<Record> branch)
    : dialog_(&dialog), top_(std::move(top)), branch_(std::move(branch)), commands_(dialog.window().interp()) {
    dialogs_ = dialog.window().context().dialogs().over(top_);
    build();
}

// After a successful save the Tk window is already destroyed when this runs: the object stays in
// the dialog's editor_ until the next edit_branch or the dialog's end.
BranchEditor::~BranchEditor() { destroy_window(dialog_->window().interp(), top_); }

bool BranchEditor::exists() const { return window_exists(dialog_->window().interp(), top_); }

void BranchEditor::build() {
    tk::Interp& tcl = dialog_->window().interp();
    tk::Fonts& fonts = dialog_->window().context().fonts();
    tcl.call({"toplevel", top_});
    tcl.call({"wm", "title", top_, "Oddział firmy"});
    tcl.call({"wm", "geometry", top_, "900x500"});
    tcl.call({"wm", "transient", top_, dialog_->top()});

    const std::string base = variable_base(top_);
    // A new branch is read as an empty object, so the same lines fill the fields for adding and
    // for editing.
    const Record b = branch_.value_or(Record::object());
    code_v.emplace(tcl, base + "_code", text_of(b, "code"));
    name_v.emplace(tcl, base + "_name", text_of(b, "name"));
    // A branch counts as active unless the record holds a value that says otherwise: a missing key
    // and a null both tick the box. The key is tested first because b is const and indexing cannot
    // add it.
    const bool active = !b.contains("enabled") || b["enabled"].is_null() || truthy(b["enabled"]);
    active_v.emplace(tcl, base + "_active", active ? "1" : "0");
    folder_v.emplace(tcl, base + "_folder", text_of(b, "talveron_dir"));
    preview_v.emplace(tcl, base + "_preview", "");

    const std::string f = top_ + ".f";
    tcl.call({"ttk::frame", f, "-padding", 14});
    tcl.call({"pack", f, "-fill", "both", "-expand", 1});
    tcl.call({"grid", "columnconfigure", f, 1, "-weight", 1});
    auto label = [&](const std::string& name, const std::string& text, int row) {
        tcl.call({"ttk::label", f + "." + name, "-text", text});
        tcl.call({"grid", f + "." + name, "-row", row, "-column", 0, "-sticky", "w", "-pady", 6});
    };
    label("code_label", "Kod oddziału:", 0);
    tcl.call({"ttk::entry", f + ".code", "-textvariable", code_v->name(), "-width", 20});
    tcl.call({"grid", f + ".code", "-row", 0, "-column", 1, "-sticky", "w", "-pady", 6});
    label("name_label", "Nazwa oddziału:", 1);
    tcl.call({"ttk::entry", f + ".name", "-textvariable", name_v->name(), "-width", 54});
    tcl.call({"grid", f + ".name", "-row", 1, "-column", 1, "-columnspan", 2, "-sticky", "ew", "-pady", 6});
    // The on and off values must stay "1" and "0": the variable is filled with them above and
    // save_branch compares it with "1".
    tcl.call({"ttk::checkbutton", f + ".active", "-text", "Oddział aktywny", "-variable", active_v->name(), "-onvalue",
              "1", "-offvalue", "0"});
    tcl.call({"grid", f + ".active", "-row", 2, "-column", 1, "-sticky", "w", "-pady", 6});
    tcl.call({"ttk::separator", f + ".sep", "-orient", "horizontal"});
    tcl.call({"grid", f + ".sep", "-row", 3, "-column", 0, "-columnspan", 3, "-sticky", "ew", "-pady", 10});
    tcl.call({"ttk::label", f + ".heading", "-text", "Katalog danych roboczych oddziału", "-font", fonts.ui(10, true)});
    tcl.call({"grid", f + ".heading", "-row", 4, "-column", 0, "-columnspan", 3, "-sticky", "w"});
    label("folder_label", "Katalog główny:", 5);
    tcl.call({"ttk::entry", f + ".folder", "-textvariable", folder_v->name()});
    tcl.call({"grid", f + ".folder", "-row", 5, "-column", 1, "-sticky", "ew", "-pady", 6});
    // A cancelled choice leaves the typed folder as it was. Setting the variable counts as a write
    // for the trace added below, so a chosen folder updates the preview just as typing does.
    const std::string choose = commands_.add("branch_choose", [this] {
        auto chosen = dialogs_->choose_folder("Wybierz katalog z QS.DBF i QS.CDX dla oddziału", folder_v->get());
        if (chosen) folder_v->set(chosen->string());
    });
    tcl.call({"ttk::button", f + ".choose", "-text", "Wybierz", "-command", choose});
    tcl.call({"grid", f + ".choose", "-row", 5, "-column", 2, "-padx", 6});
    tcl.call({"ttk::label", f + ".hint", "-text",
              "Wskaż np. \\\\serwer\\TALVERON\\Oddzial_Krakow. W tym katalogu powinny znajdować się QS.DBF i QS.CDX; "
              "podkatalog KSEF zostanie utworzony automatycznie.",
              "-foreground", "#555", "-wraplength", 820, "-justify", "left"});
    tcl.call({"grid", f + ".hint", "-row", 6, "-column", 0, "-columnspan", 3, "-sticky", "w", "-pady", 8});
    tcl.call({"ttk::label", f + ".preview", "-textvariable", preview_v->name(), "-justify", "left", "-foreground",
              "#174a7e"});
    tcl.call({"grid", f + ".preview", "-row", 7, "-column", 0, "-columnspan", 3, "-sticky", "w", "-pady", "4 8"});
    save_button = f + ".save";
    tcl.call({"ttk::button", save_button, "-text", "Zapisz oddział", "-command",
              commands_.add("branch_save", [this] { save_branch(); })});
    tcl.call({"grid", save_button, "-row", 9, "-column", 2, "-sticky", "e", "-pady", 16});

    // The preview follows every keystroke in the three fields.
    const std::string trace = commands_.add("branch_preview", [this] { update_path_preview(); });
    // The traces are added after the variables have their first values, hence the explicit first
    // call below. active_v is left out because the preview does not use it, and preview_v because
    // the callback itself writes it.
    for (const tk::StringVar* v : {&*folder_v, &*code_v, &*name_v})
        tcl.call({"trace", "add", "variable", v->name(), "write", trace});
    update_path_preview();
    take_grab(tcl, commands_, top_);
}

// The stored record goes along because a branch without a folder can keep register paths stored
// earlier, which the three fields do not show.
void BranchEditor::update_path_preview() {
    preview_v->set(branch_preview(folder_v->get(), code_v->get(), name_v->get(), branch_));
}

// Checks, stores, creates the folders and then closes, in that order. A failure before the window
// is destroyed leaves the editor open with what was typed, and every exception ends in the one
// error box below.
void BranchEditor::save_branch() {
    try {
        const std::string folder = folder_v->get();
        const bool active = active_v->get() == "1";
        // The refusal is thrown rather than shown here, so it takes the same way to the user as a
        // failure of the store.
        if (auto refusal = branch_save_refusal(active, folder, dialog_->company())) throw ValueError(*refusal);
        SaveBranchOptions o;
        o.company_id = dialog_->company_id();
        // The id decides between changing a branch and adding one; without it the options carry no
        // branch_id.
        if (branch_ && branch_->contains("id")) o.branch_id = branch_->at("id").get<long long>();
        o.code = code_v->get();
        o.name = name_v->get();
        o.enabled = active;
        o.talveron_dir = folder;
        // The QS paths are not the editor's to give: those a QS document stored stay, and those
        // of a folder follow it. A new branch never takes over one with the same code.
        const Record saved = save_company_branch(o);
        // From here on this editor edits the stored branch: a second press after a folder that
        // could not be made saves the same branch again.
        branch_ = saved;
        ensure_configured_dirs(dialog_->company());
        const long long saved_id = saved.value("id", 0LL);
        tk::Interp& tcl = dialog_->window().interp();
        // The grab is given up while the path still names a window, and just when this window is
        // the one holding it.
        if (tcl.call({"grab", "current"}) == top_) tcl.call_quiet({"grab", "release", top_});
        // Closes the Tk window but not the object. This method runs inside a callback held by the
        // editor's own commands_, so resetting the editor here would destroy the code's owner
        // while it is still running.
        destroy_window(tcl, top_);
        dialog_->schedule_refresh(saved_id);
    } catch (...) {
        dialogs_->error("Oddział", tk::describe_current_exception().message);
    }
}

}  // namespace velk::gui
