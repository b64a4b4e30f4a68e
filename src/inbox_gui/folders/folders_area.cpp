/*
 * Ties the branch box, the inbox field and the folders on disk together for the window's company.
 * The text of the branch box says which branch is chosen: its code is cut out of that text, looked
 * up as a path map, and the map's inbox path goes into the inbox field. Making folders falls back
 * on that same field when no tree is configured, so the field is brought up to date before the
 * folders are made. Most steps swallow a missing company; the two open buttons end in
 * _open_folder, which reports through a box.
 */
#include "inbox_gui/folders/folders_area.hpp"
#include "platform/system_error.hpp"

#include "app/companies/company_profiles.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/window/desktop_opener.hpp"

#include <filesystem>

namespace velk::gui {

namespace stdfs = std::filesystem;

std::string branch_code_of_choice(const std::string& text) {
    // The same three UTF-8 bytes that filter_values puts between code and name; the two must stay
    // alike. "kr1 — Kraków" gives "KR1".
    static const std::string dash = "\xE2\x80\x94";  // U+2014
    const auto at = text.find(dash);
    if (at == std::string::npos) return "";
    return unicode::to_upper(unicode::trim(text.substr(0, at)));
}

FoldersArea::FoldersArea(WindowContext& context) : ctx_(context), timers_(context.interp) {}

void FoldersArea::start(int refresh_ms) {
    // A folder that cannot be made now (a drive out of reach, a file in the way) does not keep
    // the window from opening: the user needs it to put the company's folders right.
    try {
        _ensure_dirs();
    } catch (const std::exception&) {
        ctx_.log_pane._log("BŁĄD: nie udało się utworzyć folderów roboczych: " + tk::describe_current_exception().message);
    }
    // Armed whether or not the folders could be made, so the branch box gets its values in both
    // cases.
    timers_.after(refresh_ms, [this] { _refresh_branch_filter_values(); });
}

// Only the id comes from active_company; the record is read anew. A profile without an "enabled"
// key counts as enabled, one with a false value as no company. Errors other than ValueError pass
// to the caller.
std::optional<Record> FoldersArea::window_company() {
    if (!ctx_.active_company) return std::nullopt;
    try {
        Record company = get_company(ctx_.active_company->value("id", 0LL));
        if (company.contains("enabled") && !truthy(company["enabled"])) return std::nullopt;
        return company;
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// Lower case because _ensure_dirs uses the codes as folder names; the branch box shows the same
// codes in upper case.
std::vector<std::string> FoldersArea::folder_codes(const std::optional<Record>& company) {
    std::vector<std::string> codes;
    if (!company) return codes;
    for (const auto& branch : list_company_branches(company->value("id", 0LL), true))
        codes.push_back(unicode::to_lower(unicode::trim(text_of(branch, "code"))));
    return codes;
}

std::vector<std::string> FoldersArea::filter_values(const std::optional<Record>& company) {
    std::vector<std::string> values{"Wszystkie"};
    if (company)
        for (const auto& branch : list_company_branches(company->value("id", 0LL), true)) {
            const std::string code = unicode::to_upper(unicode::trim(text_of(branch, "code")));
            const std::string name = text_of(branch, "name");
            // A branch without a name repeats its code, "KR1 — KR1", so the dash that
            // branch_code_of_choice looks for is there in any case.
            values.push_back(code + " \xE2\x80\x94 " + (name.empty() ? code : name));
        }
    values.emplace_back("Nierozpoznany");
    return values;
}

void FoldersArea::_ensure_dirs() {
    std::optional<Record> company;
    std::vector<std::string> codes;
    try {
        company = window_company();
        codes = folder_codes(company);
    } catch (const std::exception&) {
        // The company may already be read when its branches fail; then only the branch folders are
        // left out and the company's own are still made.
        codes.clear();
    }
    std::vector<Record> trees;
    if (company) {
        try {
            trees = ensure_configured_dirs(*company);
        } catch (const ValueError&) {
            trees.clear();
        }
    }
    if (trees.empty()) {
        // With no company or no configured tree, the folder named in the inbox field is the one
        // kept in existence.
        platform::make_folders(ctx_.inbox_var->get());
        return;
    }
    // Branch folders are made only for a company with a talveron_dir. The company is set here,
    // since trees is filled from it alone.
    if (unicode::trim(text_of(*company, "talveron_dir")).empty()) return;
    const Record& tree = trees.front();
    // Five folders for each code, in the first tree only: code "kr1" gives kr1 under inbox,
    // processed, failed, upo and pdf.
    for (const auto& code : codes)
        for (const char* key : {"inbox", "processed", "failed", "upo", "pdf"})
            platform::make_folders(stdfs::path(text_of(tree, key)) / code);
}

std::string FoldersArea::_selected_branch_code() { return branch_code_of_choice(ctx_.branch_filter_var->get()); }

Record FoldersArea::_selected_branch_paths() {
    std::optional<Record> company = window_company();
    if (!company) throw ValueError("Brak profilu firmy. Dodaj firmę i token KSeF.");
    const std::string code = _selected_branch_code();
    if (!code.empty()) {
        try {
            return branch_data_paths(*company, code);
        } catch (const ValueError&) {
        }
    }
    return company_paths(*company);
}

// On either error the inbox field keeps the path it had.
void FoldersArea::_sync_selected_branch_paths() {
    try {
        ctx_.inbox_var->set(text_of(_selected_branch_paths(), "inbox"));
    } catch (const ValueError&) {
    } catch (const std::runtime_error&) {
    }
}

void FoldersArea::_branch_filter_selected() {
    _sync_selected_branch_paths();
    const std::string code = _selected_branch_code();
    ctx_.status_var->set(code.empty()
                             ? "Widok wszystkich oddziałów. Folder inbox wskazuje pierwszy skonfigurowany oddział."
                             : "Widok oddziału " + code + ". Folder inbox przełączony na wybrany oddział.");
}

void FoldersArea::_refresh_branch_filter_values() {
    try {
        const std::vector<std::string> values = filter_values(window_company());
        if (!branch_combo.empty()) ctx_.interp.call({branch_combo, "configure", "-values", tk::Arg(values)});
        const std::string current = ctx_.branch_filter_var->get();
        // The whole text is compared, so a branch that was renamed, as well as one that was
        // disabled, sends the choice back to "Wszystkie".
        bool known = false;
        for (const auto& v : values) known = known || v == current;
        if (!known) ctx_.branch_filter_var->set("Wszystkie");
        // Before _ensure_dirs, which may create the very folder this field names.
        _sync_selected_branch_paths();
        _ensure_dirs();
    } catch (const std::exception&) {
        // Whatever failed above, the box is left with the two entries that need no database and a
        // choice that carries no branch code.
        if (!branch_combo.empty())
            ctx_.interp.call({branch_combo, "configure", "-values",
                              tk::Arg(std::vector<std::string>{"Wszystkie", "Nierozpoznany"})});
        ctx_.branch_filter_var->set("Wszystkie");
    }
}

void FoldersArea::refresh_branch_filter_values_later() {
    timers_.after(100, [this] { _refresh_branch_filter_values(); });
}

void FoldersArea::open_inbox() {
    // The order matters: the field takes the chosen branch's path, the folders are made, and only
    // then is the field's path opened.
    _sync_selected_branch_paths();
    _ensure_dirs();
    _open_folder(ctx_.inbox_var->get(), "Otwórz folder inbox");
}

void FoldersArea::open_selected_upo() {
    try {
        const stdfs::path upo = text_of(_selected_branch_paths(), "upo");
        platform::make_folders(upo);
        _open_folder(upo.string(), "Otwórz UPO");
    } catch (const std::exception&) {
        ctx_.dialogs.error("Otwórz UPO", tk::describe_current_exception().message);
    }
}

void FoldersArea::_open_folder(const std::string& folder, const std::string& title) {
    platform::make_folders(folder);
    // The callback may run after this method has returned, so it holds its own copy of the title;
    // it also uses the area itself.
    open_on_desktop(ctx_.queue, stdfs::absolute(folder),
                    [this, title](const std::string& message) { ctx_.dialogs.error(title, message); });
}

}  // namespace velk::gui
