/*
 * Builds the form that creates or edits a company profile, and stores what was typed. Each input
 * is bound to a Tcl variable, and fields() gathers them into one ProfileFields for saving and for
 * the certificate check. existing_ holds the profile as the form opened and serves as the
 * baseline: save() compares the typed fields with it and with a fresh reading of the store. A save
 * passes through questions, a certificate check, a lock on work with the active company and the
 * write, then queues a refresh of the views. The two check buttons run outside that path, on the
 * current contents of the form.
 */
#include "inbox_gui/company_dialogs/profile_form.hpp"

#include "app/companies/company_folders_error.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/ksef/certificate_auth.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/company_dialogs/company_window.hpp"

#include <mutex>
#include <set>

namespace velk::gui {
namespace {

constexpr const char* kTitle = "Profil firmy";
constexpr const char* kGrey = "#555";

// The order of the columns must match the order of the cells that profile_branch_row() returns for
// each branch.
const std::vector<TableColumn> kBranchColumns{
    {"code", "Kod", 90, false, 70},           {"name", "Nazwa oddziału", 210, false, 70},
    {"talveron", "Katalog roboczy", 230, false, 70}, {"qs", "QS.DBF", 270, false, 70},
    {"inbox", "Folder inbox", 340, false, 70},  {"active", "Aktywny", 70, false, 70},
};

}  // namespace

// An empty `existing` means a new company. It is stored before build() runs, because the starting
// values, the branch table and the text under it depend on it.
ProfileForm::ProfileForm(CompanyWindow& window, std::string top, std::optional<Record> existing)
    : window_(&window), top_(std::move(top)), existing_(std::move(existing)), commands_(window.interp()) {
    dialogs_ = window.context().dialogs().over(top_);
    build();
}

// Also runs for a form closed earlier. The window must go with the object, since its commands and
// bindings capture `this`.
ProfileForm::~ProfileForm() { destroy_window(window_->interp(), top_); }

bool ProfileForm::exists() const { return window_exists(window_->interp(), top_); }

// Serves "Anuluj", Escape and a completed save. Only the window goes; the object and its variables
// stay until the owner drops them. Calling it again is harmless because of the exists() test.
void ProfileForm::close() {
    tk::Interp& tcl = window_->interp();
    if (!exists()) return;
    try {
        tcl.call({"grab", "release", top_});
    } catch (const tk::TclError&) {
        // A grab that cannot be released does not keep the form open.
    }
    destroy_window(tcl, top_);
}

// Returns the text exactly as typed, without trimming or checks. An empty secret is passed on as
// empty; whether that means "keep the stored one" is decided later. Needs build() to have created
// the variables.
ProfileFields ProfileForm::fields() const {
    ProfileFields f;
    f.name = name_v->get();
    f.nip = nip_v->get();
    f.environment = env_v->get();
    f.automation = automation_v->get() == "1";
    f.auth_method = auth_method_v->get();
    f.token = token_v->get();
    f.certificate_path = certificate_path_v->get();
    f.private_key_path = private_key_path_v->get();
    f.certificate_password = certificate_password_v->get();
    f.license_api_key = license_api_key_v->get();
    f.talveron_dir = talveron_v->get();
    f.qs_mode = qs_mode_v->get();
    f.qs_sql = qs_sql_v->get();
    return f;
}

void ProfileForm::build() {
    tk::Interp& tcl = window_->interp();
    tk::Fonts& fonts = window_->context().fonts();
    tcl.call({"toplevel", top_});
    tcl.call({"wm", "title", top_, kTitle});
    // Tk answers in decimal text, hence the conversion. The starting size follows the screen, so
    // the form can open on a small one.
    const FormSize size = profile_form_size(std::stoi(tcl.call({"winfo", "screenwidth", top_})),
                                            std::stoi(tcl.call({"winfo", "screenheight", top_})));
    tcl.call({"wm", "geometry", top_, std::to_string(size.width) + "x" + std::to_string(size.height)});
    tcl.call({"wm", "minsize", top_, 760, 580});
    tcl.call({"wm", "transient", top_, window_->top()});

    const std::string base = variable_base(top_);
    // save() calls this same function on existing_ to learn what the form opened with. Preparing a
    // starting value in some other way here would make an untouched field look edited.
    const ProfileFields start = initial_profile_fields(existing_);
    auto var = [&](std::optional<tk::StringVar>& v, const char* name, const std::string& value) {
        v.emplace(tcl, base + "_" + name, value);
    };
    var(name_v, "name", start.name);
    var(nip_v, "nip", start.nip);
    var(env_v, "env", start.environment);
    var(automation_v, "automation", start.automation ? "1" : "0");
    var(auth_method_v, "auth_method", start.auth_method);
    // The three secrets (token, certificate password, API key) start blank even when the company
    // has them stored. The stored value is thus not shown, and the notes under the token and API
    // key fields tell the user that blank keeps it.
    var(token_v, "token", "");
    var(certificate_path_v, "certificate_path", start.certificate_path);
    var(private_key_path_v, "private_key_path", start.private_key_path);
    var(certificate_password_v, "certificate_password", "");
    var(license_api_key_v, "license_api_key", "");
    var(talveron_v, "talveron", start.talveron_dir);
    var(qs_mode_v, "qs_mode", start.qs_mode);
    var(qs_sql_v, "qs_sql", start.qs_sql);
    // From here on the variables only feed labels; fields() does not read them and they are not
    // saved.
    var(cert_status_v, "cert_status", "");
    var(qs_dbf_info, "qs_dbf_info", "—");
    var(qs_cdx_info, "qs_cdx_info", "—");
    var(ksef_info, "ksef_info", "—");
    var(branch_heading_v, "branch_heading", "Oddziały firmy (0)");

    // The button bar first, at the bottom, so it stays visible; the body scrolls when the screen is
    // too low for the whole form.
    const std::string bar = top_ + ".bar";
    tcl.call({"ttk::frame", bar, "-padding", "14 8"});
    tcl.call({"pack", bar, "-side", "bottom", "-fill", "x"});
    cancel_button = bar + ".cancel";
    save_button = bar + ".save";
    // The same command is used for the button and, below, for Escape, so both ways out behave
    // alike.
    const std::string cancel = commands_.add("form_cancel", [this] { close(); });
    tcl.call({"ttk::button", cancel_button, "-text", "Anuluj", "-command", cancel});
    tcl.call({"ttk::button", save_button, "-text", "Zapisz", "-command", commands_.add("form_save", [this] { save(); })});
    tcl.call({"pack", cancel_button, "-side", "right", "-padx", "6 0"});
    tcl.call({"pack", save_button, "-side", "right"});
    // In Tk a toplevel's bindings also apply to the widgets inside it, so the shortcut works
    // whichever field has the focus.
    tcl.call({"bind", top_, "<Control-s>", commands_.add("form_save_key", [this] { save(); })});
    tcl.call({"bind", top_, "<Escape>", cancel});

    const std::string holder = top_ + ".holder";
    tcl.call({"ttk::frame", holder});
    tcl.call({"pack", holder, "-side", "top", "-fill", "both", "-expand", 1});
    body = scrollable_body(tcl, commands_, holder);
    const std::string b = body + ".g";
    tcl.call({"ttk::frame", b, "-padding", 14});
    tcl.call({"pack", b, "-fill", "both", "-expand", 1});
    tcl.call({"grid", "columnconfigure", b, 1, "-weight", 1});

    // One counter serves all kinds of widget, so paths cannot collide: the first label is ".l1",
    // its entry ".e2", the next label ".l3". Adding a widget renumbers those after it, so a widget
    // needed later should have its path kept, as env_combo does.
    int n = 0;
    auto next = [&](const std::string& kind) { return b + "." + kind + std::to_string(++n); };
    auto label = [&](int row, const std::string& text, int pady = 5) {
        const std::string path = next("l");
        tcl.call({"ttk::label", path, "-text", text});
        tcl.call({"grid", path, "-row", row, "-column", 0, "-sticky", "w", "-pady", pady});
        return path;
    };
    // `extra` is appended after the common options, which lets a caller add wrapping or bind the
    // label to a variable.
    auto grey = [&](int row, int column, int span, const std::string& text, tk::Args extra = {}) {
        const std::string path = next("g");
        tk::Args words{"ttk::label", path, "-text", text, "-foreground", kGrey};
        for (auto& w : extra) words.push_back(std::move(w));
        tcl.call(words);
        tcl.call({"grid", path, "-row", row, "-column", column, "-columnspan", span, "-sticky", "w"});
        return path;
    };
    // `stretch` fills column 1, the only one with weight. A span of 2 also covers the column where
    // other rows have their button, so it suits only rows without one.
    auto entry = [&](int row, const tk::StringVar& v, int span, bool stretch, int pady, tk::Args extra = {}) {
        const std::string path = next("e");
        tk::Args words{"ttk::entry", path, "-textvariable", v.name()};
        for (auto& w : extra) words.push_back(std::move(w));
        tcl.call(words);
        tcl.call({"grid", path, "-row", row, "-column", 1, "-columnspan", span, "-sticky", stretch ? "ew" : "w", "-pady",
                  pady});
        return path;
    };
    // Every button passes the same name to add(); what ties a widget to its action is the command
    // text that add() returns.
    auto button = [&](int row, int column, const std::string& text, std::function<void()> action, int pady) {
        const std::string path = next("b");
        tcl.call({"ttk::button", path, "-text", text, "-command", commands_.add("form_button", std::move(action))});
        tcl.call({"grid", path, "-row", row, "-column", column, "-padx", 6, "-pady", pady, "-sticky", "w"});
        return path;
    };
    auto heading = [&](int row, const std::string& text) {
        const std::string path = next("h");
        tcl.call({"ttk::label", path, "-text", text, "-font", fonts.ui(10, true)});
        tcl.call({"grid", path, "-row", row, "-column", 0, "-columnspan", 3, "-sticky", "w"});
    };
    auto separator = [&](int row) {
        const std::string path = next("s");
        tcl.call({"ttk::separator", path, "-orient", "horizontal"});
        tcl.call({"grid", path, "-row", row, "-column", 0, "-columnspan", 3, "-sticky", "ew", "-pady", "10 8"});
    };

    label(0, "Nazwa firmy:");
    entry(0, *name_v, 2, true, 5);
    label(1, "NIP:");
    entry(1, *nip_v, 1, false, 5, {"-width", 24});
    label(2, "Środowisko:");
    env_combo = next("c");
    // Read-only, so the user can only pick one of the three words. The list travels as one
    // argument, which makes it a single Tcl list instead of three separate options.
    tcl.call({"ttk::combobox", env_combo, "-textvariable", env_v->name(), "-state", "readonly", "-width", 15, "-values",
              tk::Arg(std::vector<std::string>{"test", "demo", "prod"})});
    tcl.call({"grid", env_combo, "-row", 2, "-column", 1, "-sticky", "w", "-pady", 5});
    const std::string automation = next("k");
    tcl.call({"ttk::checkbutton", automation, "-text", "Obsługuj tę firmę automatycznie", "-variable",
              automation_v->name(), "-onvalue", "1", "-offvalue", "0"});
    tcl.call({"grid", automation, "-row", 3, "-column", 1, "-columnspan", 2, "-sticky", "w", "-pady", 5});
    label(4, "Metoda uwierzytelniania:");
    const std::string method = next("c");
    tcl.call({"ttk::combobox", method, "-textvariable", auth_method_v->name(), "-state", "readonly", "-width", 18,
              "-values", tk::Arg(std::vector<std::string>{"token", "certificate"})});
    tcl.call({"grid", method, "-row", 4, "-column", 1, "-sticky", "w", "-pady", 5});
    grey(4, 2, 1, "token = Token KSeF, certificate = certyfikat + XAdES");
    label(5, "Token KSeF:");
    entry(5, *token_v, 2, true, 5, {"-show", "•"});
    grey(6, 1, 2, "Przy edycji pozostaw pusty, aby zachować dotychczasowy token.");
    separator(7);
    heading(8, "Uwierzytelnianie certyfikatem KSeF");
    label(9, "Certyfikat (.pfx/.p12/.pem/.cer):", 4);
    entry(9, *certificate_path_v, 1, true, 4);
    button(9, 2, "Wybierz", [this] { choose_cert(); }, 4);
    label(10, "Klucz prywatny (dla PEM/CER):", 4);
    entry(10, *private_key_path_v, 1, true, 4);
    button(10, 2, "Wybierz", [this] { choose_key(); }, 4);
    label(11, "Hasło PFX/P12 lub klucza:", 4);
    entry(11, *certificate_password_v, 1, true, 4, {"-show", "•"});
    check_certificate_button = button(11, 2, "Sprawdź certyfikat", [this] { checks_.check_certificate(); }, 4);
    // The label shows the variable, not the empty text given here. It stays blank until a
    // certificate check writes its result there.
    grey(12, 1, 2, "", {"-textvariable", cert_status_v->name()});
    label(13, "Klucz API serwera serwisowego VELK:");
    entry(13, *license_api_key_v, 2, true, 5, {"-show", "•"});
    grey(14, 1, 2, "Puste pole zachowuje dotychczasowy klucz tej firmy.");
    separator(15);
    heading(16, "Starszy wspólny katalog TALVERON (opcjonalnie)");
    label(17, "Katalog zgodności:");
    entry(17, *talveron_v, 1, true, 5);
    button(17, 2, "Wybierz", [this] { choose_talveron(); }, 5);
    const std::vector<std::pair<const char*, const tk::StringVar*>> derived{
        {"QS.CDX:", &*qs_cdx_info}, {"KSeF:", &*ksef_info}, {"QS.DBF:", &*qs_dbf_info}};
    // The three derived paths take rows 18, 19 and 20, right before the check button's fixed row
    // 21. Another entry in the list would need the later rows moved down.
    int row = 18;
    for (const auto& [text, v] : derived) {
        label(row, text, 2);
        const std::string path = next("d");
        tcl.call({"ttk::label", path, "-textvariable", v->name()});
        tcl.call({"grid", path, "-row", row++, "-column", 1, "-columnspan", 2, "-sticky", "w"});
    }
    // Fires on each write to the variable, so the derived paths follow both typing and a folder
    // picked with "Wybierz".
    tcl.call({"trace", "add", "variable", talveron_v->name(), "write",
              commands_.add("form_paths", [this] { refresh_paths(); })});
    // The starting value was set before the trace existed, so the labels have to be filled once by
    // hand.
    refresh_paths();
    check_talveron_button = button(21, 1, "Sprawdź strukturę / utwórz KSEF", [this] { checks_.check_talveron(); }, 8);
    const std::string note = grey(21, 2, 1,
                                  "Dla nowych konfiguracji pozostaw puste i ustaw katalog roboczy osobno w każdym "
                                  "oddziale.",
                                  {"-wraplength", 430, "-justify", "left"});
    // grey() sets no vertical padding. Configuring the grid again with only this option keeps the
    // label's row, column and span.
    tcl.call({"grid", "configure", note, "-pady", 8});
    // The mode frame takes row 22. The branch part starts at 23 and uses three rows: heading,
    // table, and the button or note.
    build_write_mode(b, 22);
    build_branches(b, 23);
    take_grab(tcl, commands_, top_);
}

// Everything sits in a frame with its own grid, so its column widths do not affect the form's, and
// fixed names can be used in place of the counter. Picking a mode does not disable the helper
// field: both values are read and saved whatever the mode.
void ProfileForm::build_write_mode(const std::string& b, int row) {
    tk::Interp& tcl = window_->interp();
    const std::string frame = b + ".mode";
    tcl.call({"ttk::labelframe", frame, "-text", "Zapis numeru KSeF do TALVERONU"});
    tcl.call({"grid", frame, "-row", row, "-column", 0, "-columnspan", 3, "-sticky", "ew", "-pady", 8});
    tcl.call({"grid", "columnconfigure", frame, 1, "-weight", 1});
    tcl.call({"ttk::label", frame + ".mode_label", "-text", "Tryb: legacy / sql / dbf / disabled"});
    tcl.call({"grid", frame + ".mode_label", "-row", 0, "-column", 0, "-sticky", "w", "-padx", 5});
    tcl.call({"ttk::combobox", frame + ".mode", "-textvariable", qs_mode_v->name(), "-state", "readonly", "-values",
              tk::Arg(std::vector<std::string>{"legacy", "sql", "dbf", "disabled"})});
    tcl.call({"grid", frame + ".mode", "-row", 0, "-column", 1, "-columnspan", 2, "-sticky", "ew"});
    tcl.call({"ttk::label", frame + ".sql_label", "-text", "Helper SQL firmy:"});
    tcl.call({"grid", frame + ".sql_label", "-row", 1, "-column", 0, "-sticky", "w", "-padx", 5});
    tcl.call({"ttk::entry", frame + ".sql", "-textvariable", qs_sql_v->name()});
    tcl.call({"grid", frame + ".sql", "-row", 1, "-column", 1, "-sticky", "ew"});
    tcl.call({"ttk::button", frame + ".choose", "-text", "Wybierz", "-command",
              commands_.add("form_sql", [this] { choose_sql_writer(); })});
    tcl.call({"grid", frame + ".choose", "-row", 1, "-column", 2, "-padx", 6});
    tcl.call({"ttk::label", frame + ".note", "-text",
              "legacy = dotychczasowe ustawienia; disabled = zapis wyłączony. SQL: trvapp.ini obok EXE."});
    tcl.call({"grid", frame + ".note", "-row", 2, "-column", 0, "-columnspan", 3, "-sticky", "w"});
}

// Fills the table with the branches stored at the moment the form opens. A failure to read them
// leaves an empty table instead of stopping the form.
void ProfileForm::build_branches(const std::string& b, int row) {
    tk::Interp& tcl = window_->interp();
    tk::Fonts& fonts = window_->context().fonts();
    std::vector<Record> branches;
    // A record without an id, or with id 0, is treated as a company not stored yet. save() applies
    // the same test.
    if (existing_ && existing_->contains("id") && truthy(existing_->at("id"))) {
        try {
            branches = list_company_branches(existing_->at("id").get<long long>(), false);
        } catch (...) {
            branches.clear();  // the table stays empty and says 0
        }
    }
    branch_heading_v->set("Oddziały firmy (" + std::to_string(branches.size()) + ")");
    tcl.call({"ttk::label", b + ".branch_heading", "-textvariable", branch_heading_v->name(), "-font", fonts.ui(10, true)});
    tcl.call({"grid", b + ".branch_heading", "-row", row, "-column", 0, "-columnspan", 3, "-sticky", "w"});

    const std::string frame = b + ".branches";
    tcl.call({"ttk::frame", frame});
    tcl.call({"grid", frame, "-row", row + 1, "-column", 0, "-columnspan", 3, "-sticky", "nsew", "-pady", "5 4"});
    tcl.call({"grid", "columnconfigure", frame, 0, "-weight", 1});
    branch_tree = frame + ".tree";
    make_table(tcl, branch_tree, kBranchColumns, 4);
    const std::string vs = frame + ".vs", hs = frame + ".hs";
    tcl.call({"ttk::scrollbar", vs, "-orient", "vertical", "-command",
              tk::Arg(std::vector<std::string>{branch_tree, "yview"})});
    tcl.call({"ttk::scrollbar", hs, "-orient", "horizontal", "-command",
              tk::Arg(std::vector<std::string>{branch_tree, "xview"})});
    // Ties the scrollbars the other way round: the table reports its position to them, while their
    // own commands above move the table.
    tcl.call({branch_tree, "configure", "-yscrollcommand", tk::Arg(std::vector<std::string>{vs, "set"}),
              "-xscrollcommand", tk::Arg(std::vector<std::string>{hs, "set"})});
    tcl.call({"grid", branch_tree, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tcl.call({"grid", vs, "-row", 0, "-column", 1, "-sticky", "ns"});
    tcl.call({"grid", hs, "-row", 1, "-column", 0, "-sticky", "ew"});
    const Record company = existing_.value_or(Record::object());
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    // The branch id becomes the row's key, so a row stands for a stored branch and not for a
    // position in the list.
    for (const auto& branch : branches)
        rows.emplace_back(std::to_string(branch.value("id", 0LL)), profile_branch_row(company, branch));
    fill_table(tcl, branch_tree, rows);

    if (existing_ && existing_->contains("id") && truthy(existing_->at("id"))) {
        const std::string manage = b + ".manage_branches";
        tcl.call({"ttk::button", manage, "-text", "Zarządzaj oddziałami", "-command",
                  commands_.add("form_branches", [this] { window_->manage_branches(); })});
        tcl.call({"grid", manage, "-row", row + 2, "-column", 1, "-sticky", "w", "-pady", "4 10"});
    } else {
        // A branch belongs to a company id, and a new profile has none until its first save, so a
        // note takes the button's place.
        tcl.call({"ttk::label", b + ".branches_later", "-text", "Oddziały można dodać po pierwszym zapisaniu firmy.",
                  "-foreground", kGrey});
        tcl.call({"grid", b + ".branches_later", "-row", row + 2, "-column", 1, "-columnspan", 2, "-sticky", "w",
                  "-pady", "4 10"});
    }
}

// Works from the text now in the field, which may be half typed. A path that comes back empty is
// shown as a dash, so a label never looks missing.
void ProfileForm::refresh_paths() {
    Record paths = derived_talveron_paths(talveron_v->get());
    auto shown = [](const std::string& p) { return p.empty() ? std::string("—") : p; };
    qs_dbf_info->set(shown(text_of(paths, "qs_dbf_path")));
    qs_cdx_info->set(shown(text_of(paths, "qs_cdx_path")));
    ksef_info->set(shown(text_of(paths, "ksef_dir")));
}

void ProfileForm::choose_talveron() {
    const std::string current = talveron_v->get();
    auto chosen = dialogs_->choose_folder("Wybierz główny katalog TALVERON", current);
    // Setting the variable triggers the trace from build(), so the three derived paths change at
    // once. A cancelled choice leaves the field alone.
    if (chosen) talveron_v->set(chosen->string());
}

// Only puts the path in the field. The certificate is read later, by the check button or, when the
// plan asks for it, during the save.
void ProfileForm::choose_cert() {
    auto chosen = dialogs_->open_file("Wybierz certyfikat", {{"Certyfikaty", "*.pfx *.p12 *.pem *.cer *.crt"},
                                                              {"Wszystkie pliki", "*.*"}});
    if (chosen) certificate_path_v->set(chosen->string());
}

void ProfileForm::choose_key() {
    auto chosen = dialogs_->open_file("Wybierz klucz prywatny", {{"Klucze prywatne", "*.pem *.key"},
                                                                 {"Wszystkie pliki", "*.*"}});
    if (chosen) private_key_path_v->set(chosen->string());
}

void ProfileForm::choose_sql_writer() {
    auto chosen = dialogs_->open_file("", {{"Helper SQL", "*.exe"}});
    if (chosen) qs_sql_v->set(chosen->string());
}

// Used by the check button, so the stored password comes from the profile as the form opened.
// save() makes the same choice itself, on its fresh reading of the store. A new company has no
// stored password, only the typed one.
std::string ProfileForm::get_cert_password() {
    const std::string stored = existing_ ? company_certificate_password(*existing_) : std::string();
    return certificate_password_to_use(existing_, fields(), stored);
}

// Nothing is written before save_company(). Until then a "no" simply returns, and a refusal is
// thrown to the handler at the end, which shows it; either way the form stays open with its text.
void ProfileForm::save() {
    try {
        // Taken once, before any question is asked, so every pass of the loop below judges the
        // same input.
        const ProfileFields typed = fields();
        const bool stored_profile = existing_ && existing_->contains("id") && truthy(existing_->at("id"));
        std::optional<Record> current;
        ProfileFields now;
        ProfileSavePlan plan;
        // The questions answered "yes". While a question is open other work may change the stored
        // profile (a QS settings download): the store is read again after every question, and
        // what the save writes is decided on the last reading.
        std::set<std::string> accepted;
        // Repeats until a pass asks nothing new. For example, pass 1 asks the production question
        // and gets "yes"; pass 2 reads the store again, finds the question in `accepted` and ends
        // the loop if nothing else comes up. The values written therefore come from a reading made
        // after the last answer.
        for (bool asked = true; asked;) {
            asked = false;
            // `careful`: the answer removes stored credentials, so "Nie" is the default button.
            const auto ask = [&](const char* title, const std::string& question, bool careful = false) {
                // Answers are remembered by the full text of the question. If a new reading of the
                // store changes the wording, the old "yes" does not cover it and the user is asked
                // again.
                if (accepted.count(question)) return true;
                if (!(careful ? dialogs_->ask_yes_no_default_no(title, question) : dialogs_->ask_yes_no(title, question)))
                    return false;
                accepted.insert(question);
                asked = true;
                return true;
            };
            // The store as it is now: a field the user left as it opened keeps what was stored
            // meanwhile.
            current = existing_;
            now = typed;
            if (stored_profile) {
                current = get_company(existing_->at("id").get<long long>());
                // Takes three versions: as opened, as typed, as stored now. Say the form opened
                // with mode "legacy", the user left it, and a download has since stored "sql": the
                // save keeps "sql" instead of putting "legacy" back.
                now = fields_to_save(initial_profile_fields(existing_), typed, initial_profile_fields(current));
            }
            plan = plan_profile_save(current, now);
            if (plan.ask_production && !ask("Zmiana na PRODUKCJĘ", kProductionQuestion)) return;
            // Thrown rather than shown here, so a refusal reaches the user through the same box as
            // any other error of the save.
            if (plan.refusal) throw ValueError(*plan.refusal);
            if (current) {
                const std::optional<std::string> question = environment_change_question(*current, now);
                if (question && !ask(kEnvironmentChangeTitle, *question, true)) return;
            }
        }
        // Done after the questions, because it needs the final paths and password, and before the
        // write, so an unreadable or out-of-date certificate leaves the stored profile as it was.
        if (plan.check_certificate) {
            const std::string stored = current ? company_certificate_password(*current) : std::string();
            const Record info = certificate_info(plan.options.certificate_path, plan.options.private_key_path,
                                                 certificate_password_to_use(current, now, stored));
            if (!truthy(info["valid_now"])) throw ValueError("Certyfikat jest poza okresem ważności.");
        }
        // Saving the active company re-applies it, and the first profile of an installation becomes
        // active: neither may happen under a cycle or a check, which work on the active company.
        // Whether this profile is the active one is read now: another company may have been made
        // active while the form stood open, and saving this one must not take that back.
        bool any_active = false;
        bool was_active = false;
        for (const auto& c : list_companies(true)) {
            // Profiles that are not active are skipped, so was_active becomes true only when an
            // active row has the id of the profile in this form.
            if (!truthy(c.value("active", Record(0)))) continue;
            any_active = true;
            was_active = was_active || (existing_ && c.value("id", 0LL) == existing_->value("id", 0LL));
        }
        // Created without locking, because only some saves need it. Editing company 2 while
        // company 1 is active gives was_active false and any_active true, so the lock is not even
        // tried. Editing company 1 itself, or saving when none is active, does try it.
        std::unique_lock lock(company_work_lock(), std::defer_lock);
        // Tries instead of waiting: this is the Tk thread, and waiting for a cycle to end would
        // freeze every window. The form stays open, so the user can press "Zapisz" again later.
        if ((was_active || !any_active) && !lock.try_lock()) {
            dialogs_->warning(kTitle, kBusySave);
            return;
        }
        Record saved;
        std::string folder_error;
        try {
            saved = save_company(plan.options);
        } catch (const CompanyFoldersError& e) {
            // This error carries the stored profile: the write succeeded and only the folders
            // failed. Taking the record from it lets the activation and refresh below go on, with
            // the folder problem reported at the end.
            saved = e.company();
            folder_error = e.what();
        }
        const long long saved_id = saved.value("id", 0LL);
        // Whether any company is active is asked again after the write, so a first profile gets
        // activated. An active company that was edited is set again so that its new values take
        // effect. When another company is active, this line changes nothing.
        if (!get_active_company(false) || was_active) set_active_company(saved_id, folder_error.empty());
        // Released before any box opens; otherwise the lock would be held for as long as the user
        // left the warning on the screen.
        if (lock.owns_lock()) lock.unlock();
        CompanyWindow* w = window_;
        // Runs later, from Tk's idle queue, when the form may be closed. It therefore captures the
        // window, the id and a copy of the form's path, and not `this`.
        const std::string refresh = commands_.add("form_refresh", [w, saved_id, form = top_] {
            // If the company window has been closed there is no table to rebuild, and just the
            // main window's selector and header are brought up to date.
            if (w->exists()) w->refresh_company_views(saved_id);
            else {
                w->context().refresh_company_selector();
                w->context().refresh_header_title();
            }
            // A form left open keeps the keyboard.
            if (window_exists(w->interp(), form)) w->interp().call({"focus", form});
        });
        if (!folder_error.empty()) {
            // The profile is stored: the form now edits it, so "Zapisz" again updates this company.
            existing_ = get_company(saved_id);
            window_->interp().call({"after", "idle", refresh});
            dialogs_->warning(kTitle, "Profil firmy został zapisany, ale nie udało się utworzyć jego folderów "
                                      "roboczych.\n" +
                                          folder_error + "\n\nPopraw katalog i kliknij „Zapisz” ponownie.");
            return;
        }
        // The window goes first, so when the queued refresh runs it finds no form and does not try
        // to give it the focus.
        close();
        window_->interp().call({"after", "idle", refresh});
    } catch (...) {
        dialogs_->error(kTitle, tk::describe_current_exception().message);
    }
}

// ---------------------------------------------------------------- checks

void ProfileChecks::check_certificate() {
    ProfileForm& form = *form_;
    try {
        ProfileFields now = form.fields();
        const Record info = certificate_info(now.certificate_path, now.private_key_path, form.get_cert_password());
        // An expired or not yet valid certificate is thrown as an error, so it takes the same path
        // as a file that cannot be read: the status line starts with "BŁĄD:" and an error box
        // opens.
        if (!truthy(info["valid_now"])) throw ValueError("Certyfikat jest poza okresem ważności.");
        form.cert_status_v->set(certificate_status_ok(info));
        form.dialogs().info("Certyfikat KSeF", certificate_details(info));
    } catch (...) {
        const std::string text = tk::describe_current_exception().message;
        form.cert_status_v->set("BŁĄD: " + text);
        form.dialogs().error("Certyfikat KSeF", text);
    }
}

// Uses the folder now in the field, even if it was never saved. The result holds either a warning,
// which is shown alone, or a report.
void ProfileChecks::check_talveron() {
    ProfileForm& form = *form_;
    const TalveronCheck result = talveron_check(form.talveron_v->get());
    if (result.warning) {
        form.dialogs().warning("TALVERON", *result.warning);
        return;
    }
    form.dialogs().info("Sprawdzenie katalogu TALVERON", result.report);
}

}  // namespace velk::gui
