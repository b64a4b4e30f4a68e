// The company window and its dialogs on the real Tk under Xvfb: the table, activation, removal,
// the profile form and its checks, the production lock, the QS exchange with the loopback service
// server, the notification settings with a real SMTP server and the branches dialog. Boxes are
// answered by a script; the database is compared before and after every refusal.
#include "app/companies/company_notifications.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/companies/online_config.hpp"
#include "app/sending/automation.hpp"
#include "app/settings/config.hpp"
#include "fakes/fake_service_server.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "inbox_gui/company_dialogs/branches_dialog.hpp"
#include "inbox_gui/company_dialogs/company_window.hpp"
#include "inbox_gui/company_dialogs/notification_dialog.hpp"
#include "inbox_gui/company_dialogs/profile_form.hpp"
#include "inbox_gui/company_dialogs/qs_exchange.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "support/app_sandbox.hpp"
#include "support/smtp_server.hpp"
#include "support/test_keys.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <unistd.h>
#include <thread>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;
using velk::test::pump_until;

namespace {

namespace stdfs = std::filesystem;

// Every stored profile and branch, as text: compared before and after each refusal.
std::string stored_state() {
    // Each line is the compact JSON of one record, a company first and its branches after it,
    // indented by two blanks. Two equal strings therefore mean equal fields in equal order, so a
    // refusal that touched a single value, or added or dropped a row, shows in the comparison.
    std::string out;
    for (const auto& c : list_companies(false)) {
        out += to_compact(c) + "\n";
        for (const auto& b : list_company_branches(c.value("id", 0LL), false)) out += "  " + to_compact(b) + "\n";
    }
    return out;
}

// Scripted boxes; `while_asking`, when set, runs while a question is open (before its answer),
// as work the window started meanwhile would.
struct QuestionDialogs : tk::ScriptedDialogs {
    // Empty by default, in which case the dialogs behave like the plain scripted ones. A test that
    // wants it to act on one question only has to reset it, since it would otherwise run again for
    // the next question.
    std::function<void()> while_asking;
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        // The hook comes before the base class call, so what it writes to the database is already
        // there when the window receives the answer and goes on.
        if (while_asking) while_asking();
        return tk::ScriptedDialogs::ask_yes_no(title, text);
    }
};

// Shared ground for the tests of one company area: a sandboxed database, an interpreter, scripted
// boxes and a stand-alone window context in place of the main window. The links given to the area
// write their names into `hooks`, so a test can check which refreshes were asked for and in what
// order. Members are declared in the order of dependence: the context refers to the interpreter
// and the dialogs, the area to the context.
class CompanyWindows : public ::testing::Test {
protected:
    AppSandbox sandbox;
    tk::Interp interp;
    QuestionDialogs dialogs;
    WindowContext window{interp, &dialogs};
    std::vector<std::string> hooks;  // the main window's refreshes, in the order asked
    std::function<void()> selector;  // what the selector refresh does (may throw)
    std::vector<std::string> errors;  // errors that reached the Tk error sink
    // Built in SetUp, once the links exist, and destroyed by hand in TearDown before the error
    // list is read.
    std::unique_ptr<CompanyArea> area;

    // Wires the recorders before the area is made. An error raised in a Tk callback has no caller
    // to reach, so the sink collects it and TearDown turns it into a failure.
    void SetUp() override {
        // The main window stays on the screen: the company windows are transient for it and follow
        // its state.
        interp.set_error_sink([this](const std::string& message, const std::string&) { errors.push_back(message); });
        window.on_company_switched([this] { hooks.push_back("report"); });
        CompanyAreaLinks links;
        links.refresh_company_selector = [this] {
            // Recorded before `selector` may throw, so a failing refresh still appears in `hooks`.
            // After a throw the line below is skipped and the context keeps its former active
            // company.
            hooks.push_back("selector");
            if (selector) selector();
            window.active_company = get_active_company(false);  // as the selector does
        };
        links.refresh_header_title = [this] { hooks.push_back("header"); };
        // No expected list in these tests contains this name, so the exact comparisons of `hooks`
        // also prove that the branch filter was not reset there.
        links.reset_branch_filter = [this] { hooks.push_back("branch_filter"); };
        area = std::make_unique<CompanyArea>(window, std::move(links));
    }
    // The area goes first, so errors raised while its windows are torn down are counted too. The
    // streamed `errors.front()` is evaluated only when the check fails, which means the list has
    // an element by then.
    void TearDown() override {
        area.reset();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    // Asks the area for a window and lets Tk draw it, so sizes, titles and grabs can be read at
    // once. A second call gives a second window, and the reference is still used after closing, to
    // ask `exists()`.
    CompanyWindow& open() {
        CompanyWindow& w = area->manage_companies();
        interp.update();
        return w;
    }
    // The table uses the database id as the item id, so a record read long ago still finds its
    // row. Tk reports a new selection as an event, and the update delivers it, which is what
    // refreshes the paths line and `selected()`.
    void select(CompanyWindow& w, const Record& company) {
        interp.call({w.tree, "selection", "set", std::to_string(company["id"].get<long long>())});
        interp.update();
    }
    // `invoke` runs the button's command before it returns, scripted boxes included; the update
    // then runs idle work such as a postponed refresh. On a disabled button `invoke` does nothing,
    // so after a background exchange a test waits for the state "normal" before it clicks again.
    void click(const std::string& button) {
        interp.call({button, "invoke"});
        interp.update();
    }
    // The values come back as one Tcl list. Taking them apart with `llength` and `lindex` keeps a
    // value with blanks, such as BRAK KONFIGURACJI, in one piece, which a split on blanks would
    // not.
    std::vector<std::string> row(const std::string& tree, long long id) {
        const std::string list = interp.call({tree, "item", std::to_string(id), "-values"});
        std::vector<std::string> out;
        for (int i = 0, n = std::stoi(interp.call({"llength", list})); i < n; ++i)
            out.push_back(interp.call({"lindex", list, i}));
        return out;
    }
    // Needs at least one recorded box. A wait that can start before the first box has to check
    // `dialogs.calls` for emptiness itself, as the test with the form opened during a download
    // does.
    const tk::ScriptedDialogs::Call& last() { return dialogs.calls.back(); }
    // The company saved again with a service API key of its own.
    Record with_api_key(const Record& company, const std::string& key) {
        // The options start out blank, so the name, NIP, environment and folder are copied from
        // the record; the id makes it an update of that company. Callers take the returned record,
        // because the one passed in lacks the key.
        SaveCompanyOptions o;
        o.company_id = id_of(company);
        o.name = text_of(company, "name");
        o.nip = text_of(company, "nip");
        o.environment = text_of(company, "environment");
        o.talveron_dir = text_of(company, "talveron_dir");
        o.license_api_key = key;
        return save_company(o);
    }
    long long id_of(const Record& r) { return r["id"].get<long long>(); }
    // A QS document (NIP 1111111111) naming the register of branch KRK apart from its folder.
    void store_krk_register_from_qs_document(const Record& company) {
        // The document has to carry the NIP of the company it is applied to, so this helper fits
        // companies with NIP 1111111111. It gives no folder for KRK: a folder stored with the
        // branch stays, which is how register and folder come to differ.
        apply_server_qs_config(id_of(company), Record{{"nip", "1111111111"},
                                                      {"branches",
                                                       {{{"code", "KRK"},
                                                         {"name", "Kraków"},
                                                         {"qs_dbf_path", "/srv/krk/QS.DBF"},
                                                         {"qs_cdx_path", "/srv/krk/QS.CDX"}}}}});
    }
};

// Holds the company work lock on another thread, as a running cycle does.
struct CycleHoldsTheLock {
    // Two signals in opposite directions: `locked` tells the constructor that the lock is taken,
    // `release` tells the thread to let it go. Both are declared before the thread that uses them.
    std::promise<void> locked, release;
    std::thread thread;
    // Returns only after the other thread owns the lock, so a click made in the same block is
    // certain to meet it. The lock is taken on a separate thread because the clicks run on the
    // test's own thread.
    CycleHoldsTheLock() {
        thread = std::thread([this] {
            std::lock_guard lock(company_work_lock());
            locked.set_value();
            release.get_future().wait();
        });
        locked.get_future().wait();
    }
    // Joining means the lock is free once the block ends, so a click right after the closing brace
    // can succeed. A std::thread destroyed while still joinable would end the whole program.
    ~CycleHoldsTheLock() {
        release.set_value();
        thread.join();
    }
};

}  // namespace

// Opens two windows side by side to show that they are independent: one is rebuilt, clicked and
// closed while the other stays.
TEST_F(CompanyWindows, TableButtonsAndPaths) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa", .environment = "prod"});
    auto beta = sandbox.add_company("2222222222", {.name = "Beta", .talveron_dir = "", .make_active = false});
    CompanyWindow& w = open();
    CompanyWindow& second = open();
    EXPECT_NE(w.top(), second.top());
    EXPECT_EQ(interp.call({"wm", "title", w.top()}), "Firmy / NIP-y / tokeny KSeF");
    EXPECT_EQ(interp.call({"winfo", "width", w.top()}), "1240");  // 1280 × 1024 screen
    EXPECT_EQ(interp.call({"winfo", "height", w.top()}), "640");
    // The children of the root item are a Tcl list of ids in display order, so one string
    // comparison checks both the rows and their order.
    EXPECT_EQ(interp.call({w.tree, "children", ""}), std::to_string(id_of(alfa)) + " " + std::to_string(id_of(beta)));
    const std::string folder = (sandbox / "erp" / "1111111111").string();
    // The other tests read single cells by position, counted from this row: 4 is the production
    // lock, 5 the folder, 8 the number of branches and 10 the mark of the active company. Moving a
    // column means changing those indexes as well.
    EXPECT_EQ(row(w.tree, id_of(alfa)),
              (std::vector<std::string>{"Alfa", "1111111111", "PROD", "TOKEN", "ZABLOK.", folder,
                                        (stdfs::path(folder) / "QS.DBF").string(),
                                        (stdfs::path(folder) / "KSEF" / "inbox").string(), "0", "TAK", "TAK"}));
    // Beta was stored with an empty folder and has no branches, which the folder cell reports in
    // words rather than leaving blank.
    EXPECT_EQ(row(w.tree, id_of(beta))[5], "BRAK KONFIGURACJI");
    std::vector<std::string> texts;
    for (const auto& [text, path] : w.buttons) texts.push_back(text);
    // The order is the order of the buttons in the window. The texts are also the keys that
    // `w.button()` is called with throughout these tests, so a renamed button has to be renamed
    // there too.
    EXPECT_EQ(texts, (std::vector<std::string>{"Dodaj firmę", "Edytuj / zmień token", "Powiadomienia", "Oddziały",
                                               "Usuń firmę", "Ustaw jako aktywną", "Odblokuj PRODUKCJĘ", "Zablokuj PROD",
                                               "Pobierz QS z serwera", "Zapisz QS na serwerze", "Zamknij"}));
    EXPECT_EQ(w.selected_paths_var->get(), "Zaznacz firmę, aby zobaczyć pełne ścieżki.");
    select(w, beta);
    EXPECT_EQ(w.selected_paths_var->get(), "TALVERON: BRAK KONFIGURACJI ODDZIAŁÓW    |    QS.DBF: —    |    INBOX: —");
    // A rebuild clears the selection and keeps the paths line.
    w.reload_tree();
    EXPECT_FALSE(w.selected());
    EXPECT_NE(w.selected_paths_var->get().find("BRAK KONFIGURACJI"), std::string::npos);
    // "Edytuj" and "Ustaw jako aktywną" without a selection do nothing.
    click(w.button("Edytuj / zmień token"));
    click(w.button("Ustaw jako aktywną"));
    // No box has appeared since the start of the test, so this covers the opening, the selection
    // and the rebuild as well as the two clicks.
    EXPECT_TRUE(dialogs.calls.empty());
    EXPECT_EQ(w.form(), nullptr);
    click(w.button("Zamknij"));
    EXPECT_FALSE(w.exists());
    // "Zamknij" closes its own window; the second one, opened from the same area, is still there.
    EXPECT_TRUE(second.exists());
}

// Tries activation against three obstacles, the running worker, a held work lock and a disabled
// company, and compares the store after them. The last part then lets the same click succeed.
TEST_F(CompanyWindows, ActivationIsRefusedWhileWorkRunsOnTheActiveCompany) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    auto beta = sandbox.add_company("2222222222", {.name = "Beta", .make_active = false});
    auto off = sandbox.add_company("3333333333", {.name = "Wyłączona", .make_active = false, .enabled = false});
    CompanyWindow& w = open();
    const std::string before = stored_state();

    // The flag is set directly, with no worker behind it, since the window consults just the
    // context. It is cleared before the lock is tried, so the second refusal can have the lock as
    // its only reason.
    window.worker_thread_alive = true;
    select(w, beta);
    click(w.button("Ustaw jako aktywną"));
    EXPECT_EQ(last().title, "Zmiana firmy");
    EXPECT_EQ(last().text, "Najpierw zatrzymaj automat.");
    EXPECT_EQ(last().parent, w.top());
    window.worker_thread_alive = false;
    {
        CycleHoldsTheLock cycle;
        // Beta is still selected here: a refusal does not rebuild the table, and a rebuild is what
        // would clear the selection.
        click(w.button("Ustaw jako aktywną"));
        EXPECT_EQ(last().text, kBusyActivate);
    }
    EXPECT_EQ(stored_state(), before);
    // A disabled company cannot be made active: nothing changes, nothing is said.
    select(w, off);
    click(w.button("Ustaw jako aktywną"));
    // The two boxes are the two refusals above. The count would be 3 if the disabled company had
    // caused a message.
    EXPECT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(stored_state(), before);
    EXPECT_TRUE(hooks.empty());

    select(w, beta);
    click(w.button("Ustaw jako aktywną"));
    EXPECT_EQ(get_active_company(false)->value("id", 0LL), id_of(beta));
    EXPECT_EQ(row(w.tree, id_of(beta))[10], "TAK");
    EXPECT_EQ(row(w.tree, id_of(alfa))[10], "");
    // The selector comes first because it is what updates the active company in the context; the
    // report refresh runs on the switch that follows. The header title is not asked for separately
    // on this path.
    EXPECT_EQ(hooks, (std::vector<std::string>{"selector", "report"}));
    // Still 2: a successful activation shows no box.
    EXPECT_EQ(dialogs.calls.size(), 2u);
}

// Goes through the removal gates in turn: a selection, the yes/no question, the typed NIP and the
// work lock. The store is compared once after all the refusals, then the removal is carried out
// with a refresh that fails.
TEST_F(CompanyWindows, RemovalAsksTwiceAndIsReportedWhateverTheRefreshMeets) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    auto beta = sandbox.add_company("2222222222", {.name = "Beta", .make_active = false});
    CompanyWindow& w = open();
    const std::string before = stored_state();
    const std::string remove = w.button("Usuń firmę");

    click(remove);
    EXPECT_EQ(last().text, "Najpierw zaznacz firmę na liście.");
    select(w, alfa);
    // No answer has been scripted yet, and an unscripted yes/no question counts as no.
    click(remove);  // the question answered no
    EXPECT_EQ(last().kind, "yes_no");
    EXPECT_EQ(last().title, "Usuń lokalny profil firmy");
    EXPECT_NE(last().text.find("Ta firma jest obecnie aktywna."), std::string::npos);
    // The empty value is a cancelled prompt. The other one has the right ten digits but with
    // dashes, and is refused: here the NIP must be typed as plain digits, while blanks around it
    // are accepted, as " 1111111111 " shows below.
    for (std::optional<std::string> typed : {std::optional<std::string>(), std::optional<std::string>("111-111-11-11")}) {
        dialogs.yes_no_answers = {true};
        dialogs.text_answers = {typed};
        click(remove);
        EXPECT_EQ(last().text, "NIP nie jest zgodny. Firma nie została usunięta.");
    }
    dialogs.yes_no_answers = {true};
    // Question and NIP are both answered correctly, so only the lock is left as a reason for the
    // refusal.
    dialogs.text_answers = {" 1111111111 "};
    {
        CycleHoldsTheLock cycle;
        click(remove);
        EXPECT_EQ(last().text, kBusyRemove);
    }
    EXPECT_EQ(stored_state(), before);
    EXPECT_TRUE(hooks.empty());

    // Removed, although the main window's refresh fails afterwards.
    selector = [] { throw ValueError("Brak dostępu do bazy"); };
    // Scripted afresh for this attempt, so its outcome does not depend on answers left over from
    // the refused one.
    dialogs.yes_no_answers = {true};
    dialogs.text_answers = {" 1111111111 "};
    click(remove);
    EXPECT_FALSE(CompanyWindow::find_company(id_of(alfa)));
    ASSERT_GE(dialogs.calls.size(), 2u);
    // Two boxes end this removal: the result, then the warning about the refresh. The result is
    // therefore the last but one, and the size check above keeps the index from running below
    // zero.
    const auto& done = dialogs.calls[dialogs.calls.size() - 2];
    EXPECT_EQ(done.kind, "info");
    EXPECT_EQ(done.text, kRemovalDone);
    EXPECT_EQ(last().kind, "warning");
    EXPECT_EQ(last().text, "Profil usunięto, ale nie udało się odświeżyć widoku:\nBrak dostępu do bazy");
    // The table is rebuilt even though the selector refresh threw, so the removed row is gone from
    // the screen as well as from the database.
    EXPECT_EQ(interp.call({w.tree, "children", ""}), std::to_string(id_of(beta)));
}

// After a removal the paths line no longer describes the removed company: it shows the window's
// company afterwards, selected in the table, or asks for a selection when none is left.
TEST_F(CompanyWindows, AfterARemovalThePathsLineShowsTheWindowsCompany) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    auto beta = sandbox.add_company("2222222222", {.name = "Beta", .make_active = false});
    auto gamma = sandbox.add_company("3333333333", {.name = "Gamma", .make_active = false});
    // Nothing has run the selector refresh yet, so the context has no active company until it is
    // set here. The second case depends on it, as it removes the company the window regards as its
    // own.
    window.active_company = get_active_company(false);
    // The fixture's context comes without a status line. It is made here with a starting text, so
    // that the first case can prove the text was left alone.
    window.status_var.emplace(interp, "status", "Gotowe.");
    CompanyWindow& w = open();
    // Reads the store at the moment of the call, so the expected text follows the current state.
    // It goes through the same formatting function as the window; what is tested is which company
    // the line describes, not the wording.
    const auto paths_of = [](const Record& company) {
        return selected_paths_text(get_company(company["id"].get<long long>()),
                                   list_company_branches(company["id"].get<long long>(), false));
    };
    struct Case {
        const char* name;
        Record removed;
        std::optional<Record> shown;  // the window's company afterwards
        std::string status;           // the status line afterwards
    };
    // The cases build on one another and must keep their order: removing Beta leaves Alfa and
    // Gamma, removing Alfa leaves Gamma as the new active company, and removing Gamma leaves none.
    const std::vector<Case> cases{
        {"another company than the window's", beta, alfa, "Gotowe."},
        // The next available company becomes the active one, and the status line names it.
        {"the window's company", alfa, gamma, "Aktywna firma: Gamma (3333333333)."},
        {"the last company", gamma, std::nullopt, "Brak aktywnej firmy. Dodaj firmę i token KSeF."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select(w, c.removed);
        // Makes sure the line really describes the doomed company first; otherwise a line that was
        // never updated at all could pass the checks after the removal.
        ASSERT_EQ(w.selected_paths_var->get(), paths_of(c.removed));
        dialogs.yes_no_answers = {true};
        dialogs.text_answers = {text_of(c.removed, "nip")};
        click(w.button("Usuń firmę"));
        ASSERT_EQ(last().text, kRemovalDone);
        ASSERT_FALSE(CompanyWindow::find_company(id_of(c.removed)));
        if (c.shown) {
            EXPECT_EQ(w.selected_paths_var->get(), paths_of(*c.shown));
            EXPECT_EQ(w.selected(), id_of(*c.shown));
        } else {
            // With no company left there is nothing to select, and the line returns to the prompt
            // shown before any selection.
            EXPECT_EQ(w.selected_paths_var->get(), kNoSelectionPaths);
            EXPECT_FALSE(w.selected());
        }
        EXPECT_EQ(window.status_var->get(), c.status);
    }
}

// Follows one form from its defaults through a refused save to a successful one made from the
// keyboard, then checks the store, the selection, the refreshes and the grab.
TEST_F(CompanyWindows, ANewProfileIsSavedAndBecomesTheActiveCompany) {
    CompanyWindow& w = open();
    click(w.button("Dodaj firmę"));
    ProfileForm* form = w.form();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(interp.call({"wm", "title", form->top()}), "Profil firmy");
    EXPECT_EQ(interp.call({"grab", "current"}), form->top());
    EXPECT_EQ(form->env_v->get(), "test");
    EXPECT_EQ(form->automation_v->get(), "1");
    EXPECT_EQ(form->auth_method_v->get(), "token");
    EXPECT_EQ(form->qs_mode_v->get(), "legacy");
    EXPECT_EQ(form->qs_dbf_info->get(), "—");
    EXPECT_EQ(form->branch_heading_v->get(), "Oddziały firmy (0)");
    // The trailing slash must not show up in the derived paths: the two lines below expect
    // "tal/QS.DBF" and "tal/KSEF". They follow the variable itself, without an event or a click.
    form->talveron_v->set((sandbox / "tal").string() + "/");
    EXPECT_EQ(form->qs_dbf_info->get(), (sandbox / "tal" / "QS.DBF").string());
    EXPECT_EQ(form->ksef_info->get(), (sandbox / "tal" / "KSEF").string());

    // Refused input keeps the form open with what was typed.
    form->name_v->set("Alfa");
    // Three digits where ten are needed. The refusal has to come before anything is written, hence
    // the empty company list below.
    form->nip_v->set("123");
    click(form->save_button);
    EXPECT_EQ(last().title, "Profil firmy");
    EXPECT_EQ(last().text, "NIP musi mieć 10 cyfr");
    EXPECT_TRUE(form->exists());
    EXPECT_TRUE(list_companies(false).empty());

    // Dashes are accepted in this field and dropped on saving: 3+3+2+2 digits give the stored
    // 1234567890.
    form->nip_v->set("123-456-78-90");
    form->token_v->set("token-testowy");
    // Tk sends generated key events to the window that has the focus, so the focus is forced
    // first; without it the shortcut might not reach the form.
    interp.call({"focus", "-force", form->top()});
    interp.call({"event", "generate", form->top(), "<Control-s>"});
    interp.update();
    EXPECT_FALSE(form->exists());
    // The refreshes are not part of the save itself but run later from the event loop, so the test
    // waits for the first of them before reading `hooks`.
    pump_until(interp, [&] { return !hooks.empty(); });
    auto saved = get_active_company(false);
    ASSERT_TRUE(saved);
    EXPECT_EQ(text_of(*saved, "nip"), "1234567890");
    EXPECT_EQ(company_token(*saved), "token-testowy");
    EXPECT_EQ(w.selected(), saved->value("id", 0LL));
    EXPECT_EQ(hooks, (std::vector<std::string>{"selector", "header"}));
    // The form held the grab while it was open. If closing left it behind, the company window
    // would no longer react to clicks.
    EXPECT_EQ(interp.call({"grab", "current"}), "");
}

// The certificate fields stand for themselves: a path left in its field is stored again whatever
// the environment (a qualified certificate serves every KSeF environment), while a change of
// environment drops the stored password, which is then typed again. The password is stored as
// typed, blanks and all, so the one checked is the one used at login.
TEST_F(CompanyWindows, TheCertificatePathStaysInEveryEnvironmentAndThePasswordIsStoredAsTyped) {
    velk::test::TempDir files;
    const auto cert = velk::test::self_signed({{{"CN", "Kwalifikowany"}}});
    const std::string pfx = (files / "kwalifikowany.pfx").string();
    // The blank at the end of the password is deliberate. Any trimming between the field, the
    // store and the opening of the file would yield another password and the check would fail.
    velk::test::write_text(pfx, velk::test::make_pkcs12(cert, "hasło "));
    SaveCompanyOptions o;
    o.name = "Alfa";
    o.nip = "1111111111";
    o.environment = "test";
    o.auth_method = "certificate";
    o.certificate_path = pfx;
    o.talveron_dir = (sandbox / "erp").string();
    auto alfa = save_company(o);
    auto beta = sandbox.add_company("2222222222", {.name = "Beta"});  // the active one
    CompanyWindow& w = open();
    // Selects again for each edit, because a save rebuilds the table and a rebuild clears the
    // selection. Every call opens a new form, so the returned pointer replaces the previous one.
    auto edit = [&] {
        select(w, alfa);
        click(w.button("Edytuj / zmień token"));
        return w.form();
    };

    ProfileForm* form = edit();
    ASSERT_NE(form, nullptr);
    form->certificate_password_v->set("hasło ");
    click(form->save_button);
    ASSERT_FALSE(form->exists()) << last().text;
    EXPECT_EQ(company_certificate_password(get_company(id_of(alfa))), "hasło ");

    // Another environment with the same file: the field keeps the path; the stored password is
    // not offered, so the check asks for it.
    form = edit();
    // Nothing was typed in this form: the value is the stored password, offered as long as the
    // environment is unchanged.
    EXPECT_EQ(form->get_cert_password(), "hasło ");
    form->env_v->set("demo");
    // Setting the variable does not produce the event that a choice from the list does, so it is
    // generated by hand. The form reacts to it by withdrawing the stored password.
    interp.call({"event", "generate", form->env_combo, "<<ComboboxSelected>>"});
    interp.update();
    EXPECT_EQ(form->certificate_path_v->get(), pfx);
    EXPECT_EQ(form->get_cert_password(), "");
    const std::string before = stored_state();
    // Saves with the path kept but no password. The file cannot be opened with an empty one, and
    // the refusal leaves the old environment and the old password in the store.
    click(form->save_button);
    EXPECT_EQ(last().title, "Profil firmy");
    EXPECT_EQ(last().text, "Nie udało się otworzyć PFX/P12. Sprawdź hasło.");
    EXPECT_EQ(stored_state(), before);
    form->certificate_password_v->set("hasło ");
    click(form->save_button);
    ASSERT_FALSE(form->exists()) << last().text;
    Record stored = get_company(id_of(alfa));
    EXPECT_EQ(text_of(stored, "environment"), "demo");
    EXPECT_EQ(text_of(stored, "certificate_path"), pfx);
    // The certificate carries its own environment, which must move along with the company's: both
    // read "demo" after this save.
    EXPECT_EQ(text_of(stored, "certificate_environment"), "demo");
    EXPECT_EQ(company_certificate_password(stored), "hasło ");

    // On to production with the same file: asked first, stored locked; Beta stays active.
    form = edit();
    form->env_v->set("prod");
    form->certificate_password_v->set("hasło ");
    // One answer is enough, since the password is typed again. The production question is also the
    // last box recorded, so the save that follows it is silent.
    dialogs.yes_no_answers = {true};
    click(form->save_button);
    ASSERT_FALSE(form->exists()) << last().text;
    EXPECT_EQ(dialogs.calls.back().title, "Zmiana na PRODUKCJĘ");
    stored = get_company(id_of(alfa));
    EXPECT_EQ(text_of(stored, "environment"), "prod");
    EXPECT_EQ(text_of(stored, "certificate_path"), pfx);
    EXPECT_FALSE(truthy(stored["prod_send_confirmed"]));
    EXPECT_EQ(get_active_company(false)->value("id", 0LL), id_of(beta));
}

// Folders that cannot be made do not hide a stored profile: the user is told it was saved and
// why the folder failed, and the next "Zapisz" updates that same company.
TEST_F(CompanyWindows, AProfileWhoseFoldersCannotBeMadeIsSavedAndSaidSo) {
    // An ordinary file named "plik" stands where a folder is needed. Nothing can be created below
    // it, so making "plik/erp/KSEF" fails whatever the user's permissions are.
    velk::test::write_text(sandbox / "plik", "nie folder");
    CompanyWindow& w = open();
    click(w.button("Dodaj firmę"));
    ProfileForm* form = w.form();
    ASSERT_NE(form, nullptr);
    form->name_v->set("Alfa");
    form->nip_v->set("1111111111");
    form->token_v->set("tok");
    form->talveron_v->set((sandbox / "plik" / "erp").string());
    click(form->save_button);
    EXPECT_TRUE(form->exists());
    EXPECT_EQ(last().title, "Profil firmy");
    EXPECT_EQ(last().parent, form->top());
    // `rfind(text, 0) == 0` means "begins with": the search may match at position 0 only. The end
    // of the message, with the reason for the failure, is checked separately.
    EXPECT_EQ(last().text.rfind("Profil firmy został zapisany, ale nie udało się utworzyć jego folderów roboczych.\n"
                                "Nie można utworzyć folderu " + (sandbox / "plik" / "erp" / "KSEF").string(),
                                0),
              0u)
        << last().text;
    EXPECT_NE(last().text.find(": część ścieżki nie jest folderem"), std::string::npos) << last().text;
    const auto companies = list_companies(false);
    ASSERT_EQ(companies.size(), 1u);
    const long long id = id_of(companies[0]);
    // The company window is refreshed although the form stays open, because the profile is in the
    // database by now.
    ASSERT_TRUE(pump_until(interp, [&] { return !hooks.empty(); }));
    EXPECT_EQ(w.selected(), id);  // the company window shows the stored profile
    EXPECT_EQ(interp.call({"grab", "current"}), form->top());

    // Same form, corrected folder. The form has to remember the id it was given by the first save,
    // or this one would be refused for a duplicate NIP or add a second company.
    form->talveron_v->set((sandbox / "erp").string());
    click(form->save_button);
    EXPECT_FALSE(form->exists()) << last().text;
    ASSERT_EQ(list_companies(false).size(), 1u);
    EXPECT_EQ(text_of(get_company(id), "talveron_dir"), (sandbox / "erp").string());
    EXPECT_TRUE(stdfs::is_directory(sandbox / "erp" / "KSEF" / "inbox"));
}

// A NIP another profile has, or a branch code another branch of the company has, is refused in
// Polish and nothing changes.
TEST_F(CompanyWindows, ADuplicateNipOrBranchCodeIsRefusedInPolish) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    auto beta = sandbox.add_company("2222222222", {.name = "Beta", .make_active = false});
    // Two branches with folders of their own, so that K02 can be renamed to the code of K01
    // further down and the code is the only thing in conflict.
    save_company_branch({.company_id = id_of(alfa), .code = "K01", .name = "Kraków", .talveron_dir = (sandbox / "k1").string()});
    const Record k02 =
        save_company_branch({.company_id = id_of(alfa), .code = "K02", .name = "Katowice", .talveron_dir = (sandbox / "k2").string()});
    CompanyWindow& w = open();
    const std::string before = stored_state();

    select(w, beta);
    click(w.button("Edytuj / zmień token"));
    ProfileForm* form = w.form();
    // Typed with dashes but compared, and reported, as 1111111111. Without that normalisation the
    // duplicate would go unnoticed.
    form->nip_v->set("111-111-11-11");
    click(form->save_button);
    EXPECT_EQ(last().kind, "error");
    EXPECT_EQ(last().text, "Firma o NIP 1111111111 już istnieje.");
    EXPECT_TRUE(form->exists());
    // The refused form stays open, so it is closed explicitly before the next one is requested.
    click(form->cancel_button);
    click(w.button("Dodaj firmę"));
    form = w.form();
    form->name_v->set("Gamma");
    // The same rule on the other path: a new profile meets the NIP of Beta, where the form above
    // was an edit of an existing one.
    form->nip_v->set("2222222222");
    click(form->save_button);
    EXPECT_EQ(last().text, "Firma o NIP 2222222222 już istnieje.");
    click(form->cancel_button);

    select(w, alfa);
    click(w.button("Oddziały"));
    BranchesDialog* b = w.branches();
    ASSERT_NE(b, nullptr);
    interp.call({b->tree, "selection", "set", std::to_string(k02["id"].get<long long>())});
    b->edit_selected_branch();
    BranchEditor* e = b->editor();
    // Lower case on purpose: the code is compared in upper case, so "k01" collides with K01.
    e->code_v->set("k01");
    click(e->save_button);
    EXPECT_EQ(last().title, "Oddział");
    EXPECT_EQ(last().text, "Oddział o kodzie K01 już istnieje.");
    EXPECT_TRUE(e->exists());
    // One comparison covers the three refusals above, as none of them may have written anything.
    EXPECT_EQ(stored_state(), before);
}

// Shows that the work lock delays a save without losing it: the typed values survive the refusal
// and the same form saves them once the lock is free.
TEST_F(CompanyWindows, SavingTheActiveCompanyWaitsForTheCycle) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    CompanyWindow& w = open();
    select(w, alfa);
    click(w.button("Edytuj / zmień token"));
    ProfileForm* form = w.form();
    form->name_v->set("Alfa nowa");
    // Taken after the new name was typed, which also shows that typing alone does not reach the
    // store.
    const std::string before = stored_state();
    {
        CycleHoldsTheLock cycle;
        click(form->save_button);
        EXPECT_EQ(last().text, kBusySave);
        EXPECT_TRUE(form->exists());
    }
    EXPECT_EQ(stored_state(), before);
    // The block has ended and with it the lock, so the same click now goes through with nothing
    // typed again.
    click(form->save_button);
    EXPECT_FALSE(form->exists());
    EXPECT_EQ(text_of(get_company(id_of(alfa)), "name"), "Alfa nowa");
    // Escape closes a form without saving.
    select(w, alfa);
    click(w.button("Edytuj / zmień token"));
    // A changed field makes the check below meaningful: if Escape saved, the stored name would be
    // "Inna".
    w.form()->name_v->set("Inna");
    interp.call({"focus", "-force", w.form()->top()});
    interp.call({"event", "generate", w.form()->top(), "<Escape>"});
    interp.update();
    EXPECT_FALSE(w.form()->exists());
    EXPECT_EQ(text_of(get_company(id_of(alfa)), "name"), "Alfa nowa");
}

// A form opened on the active company and saved after another company was made active stores its
// values and leaves the later choice active.
TEST_F(CompanyWindows, SavingAFormOpenedBeforeASwitchKeepsTheCompanyChosenSince) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    auto beta = sandbox.add_company("2222222222", {.name = "Beta"});
    // Beta was added last and became active, so Alfa is made active again; the form must be opened
    // on the active company for the later switch to matter.
    set_active_company(id_of(alfa));
    CompanyWindow& w = open();
    select(w, get_company(id_of(alfa)));
    click(w.button("Edytuj / zmień token"));
    ProfileForm* form = w.form();
    form->name_v->set("Alfa nowa");
    set_active_company(id_of(beta));  // the header's selector, while the form stands open
    click(form->save_button);
    EXPECT_FALSE(form->exists());
    EXPECT_EQ(text_of(get_company(id_of(alfa)), "name"), "Alfa nowa");
    // Both places that know the active company are checked: the database, and the settings, whose
    // `ksef_nip` must still be Beta's. A form that reactivated its own company would have turned
    // them back to Alfa.
    EXPECT_EQ(get_active_company(false).value()["id"], id_of(beta));
    EXPECT_EQ(settings().text("ksef_nip"), "2222222222");
}

// Runs one form through a table of certificate files. An OK result needs a file that opens, a key
// that matches and a date within the validity period; each failing case breaks one of these.
TEST_F(CompanyWindows, TheCertificateCheckOpensTheKeyAndTellsWhy) {
    velk::test::TempDir files;
    // Writes a file and returns its path, so that the table below can create its files in place.
    // The names differ from case to case, since an equal name would overwrite an earlier file.
    auto put = [&](const std::string& name, const std::string& bytes) {
        velk::test::write_text(files / name, bytes);
        return (files / name).string();
    };
    const long day = 24 * 3600;
    const auto valid = velk::test::self_signed({{{"CN", "Alfa"}}});
    const auto ec = velk::test::self_signed({{{"CN", "EC"}}, velk::test::KeyKind::EcP256});
    // The last two arguments are offsets in seconds from now: this one ran from 30 days ago until
    // yesterday, the next runs from tomorrow for 29 days. Relative dates keep the cases true on
    // whatever day the test runs.
    const auto expired = velk::test::self_signed({{{"CN", "Stary"}}, velk::test::KeyKind::Rsa2048, -30 * day, -day});
    const auto future = velk::test::self_signed({{{"CN", "Przyszly"}}, velk::test::KeyKind::Rsa2048, day, 30 * day});
    const std::string outside = "BŁĄD: Certyfikat jest poza okresem ważności.";
    // An empty `key` stands for a field left blank, and `status_prefix` is just the beginning of
    // the status, because an OK status goes on with a date.
    struct Case {
        std::string name, cert, key, password, status_prefix;
    } cases[] = {
        {"PFX", put("a.pfx", velk::test::make_pkcs12(valid, "p")), "", "p", "OK | ważny do "},
        {"PEM with a separate key", put("a.pem", valid.cert_pem), put("a.key", valid.key_pem), "", "OK | ważny do "},
        {"EC", put("ec.pem", ec.cert_pem), put("ec.key", ec.key_pem), "", "OK | ważny do "},
        {"expired", put("old.pfx", velk::test::make_pkcs12(expired, "p")), "", "p", outside},
        {"not yet valid", put("new.pem", future.cert_pem), put("new.key", future.key_pem), "", outside},
        {"wrong password", put("b.pfx", velk::test::make_pkcs12(valid, "p")), "", "zle",
         "BŁĄD: Nie udało się otworzyć PFX/P12. Sprawdź hasło."},
        {"PEM without a key", put("c.pem", valid.cert_pem), "", "",
         "BŁĄD: Dla certyfikatu PEM/CER/CRT wskaż plik klucza prywatnego."},
        {"key of another certificate", put("d.pem", valid.cert_pem), put("d.key", ec.key_pem), "",
         "BŁĄD: Klucz prywatny nie pasuje do certyfikatu."},
    };
    CompanyWindow& w = open();
    click(w.button("Dodaj firmę"));
    ProfileForm* form = w.form();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three fields are set every time, empty ones included, so that neither a key nor a
        // password from the previous case can influence this one.
        form->certificate_path_v->set(c.cert);
        form->private_key_path_v->set(c.key);
        form->certificate_password_v->set(c.password);
        form->checks().check_certificate();
        EXPECT_EQ(form->cert_status_v->get().rfind(c.status_prefix, 0), 0u) << form->cert_status_v->get();
        EXPECT_EQ(last().title, "Certyfikat KSeF");
        EXPECT_EQ(last().parent, form->top());
        if (c.status_prefix.rfind("OK", 0) == 0) {
            EXPECT_EQ(last().kind, "info");
            EXPECT_EQ(last().text.rfind("Certyfikat i klucz prywatny: OK\n\nSubject: CN=", 0), 0u);
        } else {
            EXPECT_EQ(last().kind, "error");
            // Status line and box must give the same reason; the status merely puts "BŁĄD: " in
            // front.
            EXPECT_EQ("BŁĄD: " + last().text, form->cert_status_v->get());
        }
    }
    // The folder check makes the KSEF working folders.
    form->talveron_v->set((sandbox / "tal").string());
    // The main folder exists before the check, so what the check adds is the KSEF tree below it.
    stdfs::create_directories(sandbox / "tal");
    click(form->check_talveron_button);
    EXPECT_EQ(last().title, "Sprawdzenie katalogu TALVERON");
    EXPECT_TRUE(stdfs::is_directory(sandbox / "tal" / "KSEF" / "qs_queue"));
}

// Goes through the unlock conditions from the outside in: selection, environment, stored
// credential, the typed word, the typed NIP. The store is compared after all the refusals, before
// the one attempt that succeeds.
TEST_F(CompanyWindows, ProductionUnlockNeedsAStoredCredentialAndBothConfirmations) {
    velk::test::TempDir files;
    auto test_co = sandbox.add_company("1111111111", {.name = "Testowa"});
    auto no_token = sandbox.add_company("2222222222", {.name = "Bez tokena", .environment = "prod", .make_active = false});
    auto prod = sandbox.add_company("3333333333",
                                    {.name = "Produkcja", .environment = "prod", .token = "tok", .make_active = false});
    SaveCompanyOptions o;
    o.name = "Certyfikat";
    o.nip = "4444444444";
    o.environment = "prod";
    o.auth_method = "certificate";
    o.certificate_path = (files / "nie-ma-takiego.pfx").string();  // a path stored, no file behind it
    auto cert_co = save_company(o);
    // The options are reused with another name and NIP, which stores a separate company. A path
    // made of blanks counts as no certificate.
    o.name = "Bez certyfikatu";
    o.nip = "5555555555";
    o.certificate_path = "   ";
    auto no_cert = save_company(o);
    CompanyWindow& w = open();
    const std::string unlock = w.button("Odblokuj PRODUKCJĘ");
    const std::string lock = w.button("Zablokuj PROD");
    const std::string before = stored_state();

    click(unlock);
    EXPECT_EQ(last().text, "Najpierw zaznacz firmę na liście.");
    select(w, test_co);
    click(unlock);
    EXPECT_EQ(last().text.rfind("Wybrana firma nie jest ustawiona na środowisko PROD.", 0), 0u);
    click(lock);  // a test company: nothing
    select(w, no_token);
    click(unlock);
    EXPECT_EQ(last().text, "Brak PRODUKCYJNEGO tokena KSeF.\n\nNajpierw edytuj firmę i wpisz token dla środowiska PROD.");
    select(w, no_cert);
    click(unlock);
    EXPECT_EQ(last().text, "Brak certyfikatu KSeF dla środowiska PROD.");
    // A stored certificate path is enough: the file is neither looked for nor opened here, so the
    // unlock goes on to the first confirmation (cancelled).
    select(w, cert_co);
    click(unlock);
    EXPECT_EQ(last().kind, "string");
    EXPECT_EQ(last().title, "Odblokowanie PRODUKCJI");
    EXPECT_NE(last().text.find("\nUwierzytelnianie: CERTIFICATE\n"), std::string::npos) << last().text;
    // The number of boxes so far, the starting point for the exact count after the three failed
    // confirmations.
    const std::size_t refusals = dialogs.calls.size();

    select(w, prod);
    // Blanks around the word do not matter and neither does case, as "produkcja" is accepted
    // below, but the extra exclamation mark makes it a different word.
    dialogs.text_answers = {" produkcja!"};
    click(unlock);
    EXPECT_EQ(last().text, "Nie wpisano słowa PRODUKCJA.\nWysyłka produkcyjna pozostaje zablokowana.");
    // The word is accepted this time, and the NIP differs from 3333333333 in its last digit only.
    dialogs.text_answers = {"produkcja", "3333333334"};
    click(unlock);
    EXPECT_EQ(last().text, "Wpisany NIP nie zgadza się.\nWysyłka produkcyjna pozostaje zablokowana.");
    dialogs.text_answers = {"PRODUKCJA"};  // the NIP prompt cancelled
    click(unlock);
    EXPECT_EQ(last().title, "Potwierdź NIP");
    EXPECT_EQ(stored_state(), before);
    // Wrong word: prompt and refusal, 2. Wrong NIP: two prompts and a refusal, 3. Cancelled NIP:
    // two prompts and no further box, 2.
    EXPECT_EQ(dialogs.calls.size(), refusals + 2 + 3 + 2);

    // Unlocked; the refresh that follows fails, which is said after the result and with the flag
    // as the database holds it.
    selector = [] { throw ValueError("Brak dostępu"); };
    // The NIP may be typed with dashes here, unlike in the removal, which insists on plain digits.
    dialogs.text_answers = {"PRODUKCJA", "333-333-33-33"};
    click(unlock);
    EXPECT_TRUE(truthy(get_company(id_of(prod))["prod_send_confirmed"]));
    // The result is shown before the refresh is attempted, so it is the last but one box and the
    // refresh error comes after it.
    const auto& result = dialogs.calls[dialogs.calls.size() - 2];
    EXPECT_EQ(result.title, "PRODUKCJA ODBLOKOWANA");
    EXPECT_EQ(result.text, "Wysyłka produkcyjna została odblokowana.\n\nFirma: Produkcja\nNIP: 3333333333");
    EXPECT_EQ(last().title, "Błąd odblokowania PRODUKCJI");
    EXPECT_EQ(last().text, "Nie udało się odświeżyć widoku po odblokowaniu:\nBrak dostępu\n\nWysyłka produkcyjna według "
                           "bazy: ODBLOKOWANA");
    // Lets the refreshes work again, so the table can show the unlocked state and the lock below
    // runs undisturbed.
    selector = nullptr;
    select(w, prod);
    EXPECT_EQ(row(w.tree, id_of(prod))[4], "ODBLOK.");
    click(lock);
    EXPECT_EQ(last().text, "Wysyłka produkcyjna została zablokowana.");
    EXPECT_FALSE(truthy(get_company(id_of(prod))["prod_send_confirmed"]));
    EXPECT_EQ(row(w.tree, id_of(prod))[4], "ZABLOK.");

    // A lock that cannot be written is said so.
    select(w, prod);
    const stdfs::path db = sandbox.root() / settings().text("database_path");
    // Takes away the right to write so that the lock has to fail at the database. File permissions
    // do not stop root, hence the `access` check: under root the click is skipped rather than
    // expected to fail.
    stdfs::permissions(db, stdfs::perms::owner_read);
    if (::access(db.c_str(), W_OK) != 0) {  // (root writes anyway)
        click(lock);
        EXPECT_EQ(last().kind, "error");
        EXPECT_EQ(last().text.rfind("Nie udało się zablokować wysyłki produkcyjnej:\n", 0), 0u) << last().text;
    }
    // Given back in either case, before the fixture takes down the area and the sandbox.
    stdfs::permissions(db, stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// Takes both directions of the exchange through their outcomes against a server on the loopback:
// no key, a rejected key, a foreign document, an answer of no, and success. The request runs in
// the background, so results are awaited by pumping events, not by sleeping.
TEST_F(CompanyWindows, QsSettingsExchangeRunsInTheBackgroundAndChecksTheDocument) {
    test::FakeServiceServer server;
    server.install_ca_bundle(sandbox.root());
    // The address is known only once the server runs, so the settings are loaded after it was
    // started and its certificate bundle was put in place.
    sandbox.reload_settings({{"LICENSE_SERVER_URL", server.base_url()}, {"LICENSE_TIMEOUT_SECONDS", "5"}});
    auto alfa = sandbox.add_company("1234567890", {.name = "Alfa"});
    auto bez = sandbox.add_company("2222222222", {.name = "Bez klucza", .make_active = false});
    alfa = with_api_key(alfa, "klucz-alfa");
    const std::string new_folder = (sandbox / "serwer").string();
    server.set_qs_config("1234567890", {{"nip", "1234567890"},
                                        {"talveron_dir", new_folder},
                                        {"branches", {{{"code", "K01"}, {"name", "Kraków"}, {"talveron_dir", new_folder + "/k"}}}}});
    CompanyWindow& w = open();
    const std::string download = w.button("Pobierz QS z serwera");
    // Taken after the key was saved, as that save changes Alfa's record and would otherwise look
    // like an effect of the exchange.
    const std::string before = stored_state();

    select(w, bez);
    click(download);
    EXPECT_EQ(last().text, kQsNoApiKey);
    // The missing key is noticed before anything is sent.
    EXPECT_TRUE(server.requests().empty());

    // The answer takes a while: the window keeps working and the two buttons wait.
    select(w, alfa);
    // The delay of 600 ms leaves time to look at the disabled buttons and to change the selection
    // while the request is still under way.
    server.script({.method = "GET", .path = "/api/v1/config/qs", .status = 401, .body = R"({"detail":"Zły klucz"})",
                   .delay_ms = 600});
    click(download);
    EXPECT_EQ(interp.call({download, "cget", "-state"}), "disabled");
    EXPECT_EQ(interp.call({w.button("Zapisz QS na serwerze"), "cget", "-state"}), "disabled");
    const std::size_t asked = dialogs.calls.size();
    // Selecting another row in the meantime must work. Beta's place is taken by a company whose
    // folder path contains its NIP, so finding the NIP in the paths line shows that the line
    // followed the selection.
    select(w, bez);
    EXPECT_NE(w.selected_paths_var->get().find("2222222222"), std::string::npos);
    // Waits for a new box by count. A condition on the text or kind of the last box could be met
    // by an older one, and the wait would end before the answer arrived.
    ASSERT_TRUE(pump_until(interp, [&] { return dialogs.calls.size() > asked; }, std::chrono::seconds(10)));
    EXPECT_EQ(last().text, "Serwer konfiguracji QS: Zły klucz");
    EXPECT_EQ(interp.call({download, "cget", "-state"}), "normal");
    EXPECT_EQ(server.requests().back().header("x-license-api-key"), "klucz-alfa");

    // The document of another company is refused and nothing changes.
    server.set_payload_transform([](Record d) {
        // Only the NIP is altered, so the document is well formed and the mismatch with the
        // selected company is the reason for refusing it.
        d["nip"] = "9999999999";
        return d;
    });
    select(w, alfa);
    const std::size_t shown = dialogs.calls.size();
    click(download);
    ASSERT_TRUE(pump_until(interp, [&] { return dialogs.calls.size() > shown; }, std::chrono::seconds(10)));
    EXPECT_EQ(last().kind, "error");
    EXPECT_EQ(stored_state(), before);
    server.set_payload_transform({});

    // The question lists the register paths that change; no keeps everything.
    select(w, alfa);
    click(download);
    ASSERT_TRUE(pump_until(interp, [&] { return last().kind == "yes_no"; }, std::chrono::seconds(10)));
    // The box is recorded before the exchange is wound up. Waiting for the button makes sure the
    // exchange is over, since a click on a disabled button would be lost.
    pump_until(interp, [&] { return interp.call({download, "cget", "-state"}) == "normal"; });
    EXPECT_EQ(last().title, "Pobierz ustawienia QS");
    EXPECT_NE(last().text.find("Oddziały na serwerze: 1"), std::string::npos);
    EXPECT_NE(last().text.find("Firma — QS.DBF: " + (stdfs::path(text_of(alfa, "talveron_dir")) / "QS.DBF").string() +
                               " → " + (stdfs::path(new_folder) / "QS.DBF").string()),
              std::string::npos)
        << last().text;
    // A branch the company does not have yet is marked as new and has a dash for its former path.
    EXPECT_NE(last().text.find("Oddział K01 (nowy) — QS.DBF: — → "), std::string::npos);
    EXPECT_EQ(stored_state(), before);

    dialogs.yes_no_answers = {true};
    select(w, alfa);
    click(download);
    // The last box before this click was a yes/no question, so the kind "info" can come only from
    // the finished download.
    ASSERT_TRUE(pump_until(interp, [&] { return last().kind == "info"; }, std::chrono::seconds(10)));
    pump_until(interp, [&] { return interp.call({download, "cget", "-state"}) == "normal"; });
    EXPECT_EQ(last().text, kQsDownloaded);
    EXPECT_EQ(text_of(get_company(id_of(alfa)), "talveron_dir"), new_folder);
    // The branch K01 of the document was created along with the new folder, so the count goes from
    // 0 to 1.
    EXPECT_EQ(row(w.tree, id_of(alfa))[8], "1");

    // Upload: asked first; the server's copy is applied.
    select(w, alfa);
    const std::size_t requests = server.requests().size();
    click(w.button("Zapisz QS na serwerze"));  // answered no: nothing is sent
    EXPECT_EQ(last().title, "Zapisz ustawienia jako domyślne");
    // The question comes before the request, so an answer of no leaves the number of requests as
    // it was.
    EXPECT_EQ(server.requests().size(), requests);
    dialogs.yes_no_answers = {true};
    click(w.button("Zapisz QS na serwerze"));
    ASSERT_TRUE(pump_until(interp, [&] { return last().kind == "info"; }, std::chrono::seconds(10)));
    EXPECT_EQ(last().text, kQsUploaded);
    EXPECT_EQ(server.requests().back().method, "PUT");
    EXPECT_EQ(text_of(*server.qs_config("1234567890"), "talveron_dir"), new_folder);
}

// A profile form opened while a QS settings download runs writes back only what the user
// changed: the folder taken from the server stays.
TEST_F(CompanyWindows, AProfileFormOpenedDuringAQsDownloadKeepsTheDownloadedFolder) {
    test::FakeServiceServer server;
    server.install_ca_bundle(sandbox.root());
    // The server holds back its answer while the form is opened, so the timeout is generous; a
    // short one could end the download before the release.
    sandbox.reload_settings({{"LICENSE_SERVER_URL", server.base_url()}, {"LICENSE_TIMEOUT_SECONDS", "30"}});
    auto alfa = sandbox.add_company("1234567890", {.name = "Alfa"});
    alfa = with_api_key(alfa, "klucz-alfa");
    const std::string old_folder = text_of(alfa, "talveron_dir");
    const std::string new_folder = (sandbox / "serwer").string();
    server.set_qs_config("1234567890", {{"nip", "1234567890"}, {"talveron_dir", new_folder}});
    // The server holds its answer until the form is open.
    std::promise<void> form_open;
    // The waiting function is stored by the server and must be copyable, which a shared future is
    // and a plain one is not. It can also be waited on more than once, should there be a further
    // request.
    std::shared_future<void> opened = form_open.get_future().share();
    std::atomic<bool> released{false};
    auto release = [&] {
        // Setting a promise twice throws. The exchange lets the first caller through alone, as
        // `release` is called once by the test and once more by the guard at the end.
        if (!released.exchange(true)) form_open.set_value();
    };
    // Opens the gate even when an ASSERT leaves the test early; otherwise the server's handler
    // would wait forever. Declared after the server and the promise, the guard is destroyed before
    // them.
    struct Release {
        std::function<void()> f;
        ~Release() { f(); }
    } release_at_end{release};
    server.set_payload_transform([opened](Record d) {
        opened.wait();
        return d;
    });

    CompanyWindow& w = open();
    select(w, alfa);
    // Scripted ahead of the click, because the question appears only after the document has
    // arrived, while the test is already pumping events.
    dialogs.yes_no_answers = {true};
    click(w.button("Pobierz QS z serwera"));
    click(w.button("Edytuj / zmień token"));
    ProfileForm* form = w.form();
    ASSERT_NE(form, nullptr);
    // The form was filled while the download was still waiting, so it shows the old folder. That
    // stale value is what the save must not write back.
    EXPECT_EQ(form->talveron_v->get(), old_folder);
    form->name_v->set("Alfa po zmianie");
    release();
    ASSERT_TRUE(pump_until(interp, [&] { return !dialogs.calls.empty() && last().kind == "info"; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(last().text, kQsDownloaded);
    EXPECT_EQ(text_of(get_company(id_of(alfa)), "talveron_dir"), new_folder);

    click(form->save_button);
    EXPECT_FALSE(form->exists()) << last().text;
    const Record stored = get_company(id_of(alfa));
    EXPECT_EQ(text_of(stored, "name"), "Alfa po zmianie");
    EXPECT_EQ(text_of(stored, "talveron_dir"), new_folder);
    // The register path has to follow the downloaded folder too; a leftover of the old one would
    // point to a file in another place.
    EXPECT_EQ(text_of(stored, "qs_dbf_path"), (stdfs::path(new_folder) / "QS.DBF").string());
}

// A change of environment drops the stored token (credentials never pass between environments):
// without a new token the form asks first, over itself, naming what goes; "no" keeps the form
// and the store as they were. A token for the new environment is asked nothing.
TEST_F(CompanyWindows, AChangeOfEnvironmentThatDropsTheTokenAsksFirst) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa", .token = "tok-test"});
    CompanyWindow& w = open();
    const auto edit = [&] {
        select(w, alfa);
        click(w.button("Edytuj / zmień token"));
        return w.form();
    };
    ProfileForm* form = edit();
    ASSERT_NE(form, nullptr);
    form->env_v->set("demo");
    const std::string before = stored_state();
    click(form->save_button);  // answered no
    // One box exactly: the answer of no ends the save without a second message.
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(last().kind, "yes_no");
    EXPECT_EQ(last().title, "Zmiana środowiska KSeF");
    EXPECT_EQ(last().parent, form->top());
    EXPECT_EQ(last().text,
              "Zmiana środowiska KSeF z TEST na DEMO usunie zapisany token KSeF tej firmy — dane dostępowe nie "
              "przechodzą między środowiskami.\n\nDo czasu wpisania tokenu lub certyfikatu dla środowiska DEMO firma "
              "nie będzie wysyłać faktur.\n\nKontynuować?");
    EXPECT_TRUE(form->exists());
    EXPECT_EQ(form->env_v->get(), "demo");
    EXPECT_EQ(stored_state(), before);

    dialogs.yes_no_answers = {true};
    click(form->save_button);
    ASSERT_FALSE(form->exists()) << last().text;
    Record stored = get_company(id_of(alfa));
    EXPECT_EQ(text_of(stored, "environment"), "demo");
    // The answer of yes was carried out in full: the environment changed and the token is gone,
    // not merely hidden.
    EXPECT_EQ(token_status(stored), "brak");

    form = edit();
    ASSERT_NE(form, nullptr);
    form->env_v->set("test");
    form->token_v->set("tok-nowy");
    // Counted before the save, so the comparison below shows that a token typed for the new
    // environment makes the question unnecessary.
    const std::size_t asked = dialogs.calls.size();
    click(form->save_button);
    ASSERT_FALSE(form->exists()) << last().text;
    EXPECT_EQ(dialogs.calls.size(), asked);
    stored = get_company(id_of(alfa));
    EXPECT_EQ(text_of(stored, "environment"), "test");
    EXPECT_EQ(company_token(stored), "tok-nowy");
}

// The question before a change of environment that drops the stored token has "Nie" as its
// default button: Return on Tk's own box keeps the token and the form.
TEST(CompanyWindowQuestions, ReturnOnTheEnvironmentQuestionAnswersNo) {
    AppSandbox sandbox;
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa", .token = "tok-test"});
    tk::Interp interp;
    // Without scripted dialogs the context falls back on Tk's message box, the only way to test
    // its default button. That is why this test does without the fixture.
    WindowContext window{interp, nullptr};  // Tk's own boxes
    CompanyArea area(window, {[] {}, [] {}, [] {}, {}});
    CompanyWindow& w = area.manage_companies();
    interp.update();
    interp.call({w.tree, "selection", "set", std::to_string(alfa["id"].get<long long>())});
    interp.update();
    interp.call({w.button("Edytuj / zmień token"), "invoke"});
    interp.update();
    ProfileForm* form = w.form();
    ASSERT_NE(form, nullptr);
    form->env_v->set("demo");

    // As a user would: once the question stands on the screen, Return.
    std::string question, pressed;
    bool sent = false, gave_up = false;
    int ticks = 0;
    tk::Timers timers(interp);
    // The box blocks the click on "Zapisz" until it is answered, and only the event loop inside it
    // keeps running. A repeating timer is therefore the one place from which the test can still
    // act; it works in steps, one per tick of 20 ms.
    timers.every(20, [&] {
        if (sent) return;
        // 500 ticks of 20 ms are about 10 seconds. Answering the box then lets the blocked click
        // return, so the test fails on `gave_up` instead of hanging.
        if (++ticks > 500 && interp.call({"winfo", "exists", form->top() + ".__tk__messagebox.no"}) == "1") {
            // The box never took the keyboard: it is closed rather than left standing.
            gave_up = sent = true;
            interp.call({form->top() + ".__tk__messagebox.no", "invoke"});
            return;
        }
        const std::string box = form->top() + ".__tk__messagebox";
        // A box that exists but is not yet mapped cannot take the focus, so the tick passes and
        // the next one looks again.
        if (sent || interp.call({"winfo", "exists", box}) != "1" || interp.call({"winfo", "ismapped", box}) != "1")
            return;
        // First step, taken once: note the text, find the default button and ask for the focus.
        // `pressed` doubles as the mark that this step is done.
        if (pressed.empty()) {
            question = interp.call({box + ".msg", "cget", "-text"});
            // The button the box marks as its default takes the focus when the box opens (without
            // a window manager Tk leaves the focus on the box itself): Return presses it.
            for (const char* button : {"yes", "no"})
                if (interp.call({box + "." + button, "cget", "-default"}) == "active") pressed = box + "." + button;
            if (pressed.empty()) pressed = box;
            interp.call({"focus", "-force", pressed});
            return;
        }
        if (interp.call({"focus"}) != pressed) return;  // the focus has not arrived yet
        // Set before the key is generated, because the event may be handled at once and a later
        // tick must not press Return a second time.
        sent = true;
        interp.call({"event", "generate", pressed, "<Return>"});
    });
    // Returns only after the box has been answered by the timer above, so the timer has to be
    // running before this line.
    interp.call({form->save_button, "invoke"});
    interp.update();
    ASSERT_FALSE(gave_up);
    EXPECT_NE(question.find("usunie zapisany token KSeF"), std::string::npos) << question;
    // Return went to the "no" button because the box itself marks it as default. With "yes" as
    // default the token would have been dropped by a stray Return.
    EXPECT_EQ(pressed, form->top() + ".__tk__messagebox.no");
    EXPECT_TRUE(form->exists());
    const Record stored = get_company(alfa["id"].get<long long>());
    EXPECT_EQ(text_of(stored, "environment"), "test");
    EXPECT_EQ(company_token(stored), "tok-test");
}

// QS settings applied while a question of "Zapisz" is open (the production one, the change of
// environment) stay: the save compares with the store as it is after the questions.
TEST_F(CompanyWindows, QsSettingsAppliedWhileASaveQuestionIsOpenStay) {
    struct Case {
        const char* nip;
        const char* environment;
        const char* token;
        const char* question;
    };
    // Each case raises one question. Production with a new token asks about production; "demo"
    // with an empty token field asks about the token that would be dropped. One scripted yes is
    // thus enough for each.
    for (const Case& c : {Case{"1111111111", "prod", "tok-prod", "Zmiana na PRODUKCJĘ"},
                          Case{"2222222222", "demo", "", "Zmiana środowiska KSeF"}}) {
        SCOPED_TRACE(c.environment);
        const Record company = sandbox.add_company(c.nip, {.name = "Firma", .token = "tok-test", .make_active = false});
        const std::string new_folder = (sandbox / ("serwer-" + std::string(c.environment))).string();
        CompanyWindow& w = open();
        select(w, company);
        click(w.button("Edytuj / zmień token"));
        ProfileForm* form = w.form();
        ASSERT_NE(form, nullptr);
        form->name_v->set("Firma po zmianie");
        form->env_v->set(c.environment);
        form->token_v->set(c.token);
        // Applies the server's settings in the middle of the save, at the moment the question is
        // open, then switches itself off so that it acts once per case.
        dialogs.while_asking = [&] {
            apply_server_qs_config(id_of(company), {{"nip", c.nip}, {"talveron_dir", new_folder}});
            dialogs.while_asking = nullptr;
        };
        dialogs.yes_no_answers = {true};
        click(form->save_button);
        EXPECT_EQ(dialogs.calls.back().title, c.question);
        ASSERT_FALSE(form->exists()) << last().text;
        const Record stored = get_company(id_of(company));
        EXPECT_EQ(text_of(stored, "name"), "Firma po zmianie");
        EXPECT_EQ(text_of(stored, "environment"), c.environment);
        // The form still held the old folder, but the user had not changed it, so the value
        // written during the question has to win.
        EXPECT_EQ(text_of(stored, "talveron_dir"), new_folder);
        EXPECT_EQ(text_of(stored, "qs_dbf_path"), (stdfs::path(new_folder) / "QS.DBF").string());
        // The window is closed so that the next case starts with a new one and a new form.
        click(w.button("Zamknij"));
    }
}

// Covers the settings dialog from the missing selection through refused and accepted addresses to
// a message that really arrives at a local SMTP server.
TEST_F(CompanyWindows, NotificationSettingsAndTheTestMessage) {
    velk::test::SmtpServer smtp;
    sandbox.reload_settings({{"SMTP_HOST", "127.0.0.1"},
                             {"SMTP_PORT", std::to_string(smtp.port())},
                             {"SMTP_FROM", "KSeF VELK <ksef@velk.test>"},
                             {"SMTP_USE_TLS", "false"}});
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    CompanyWindow& w = open();
    click(w.button("Powiadomienia"));
    EXPECT_EQ(last().title, "Powiadomienia e-mail");
    EXPECT_EQ(last().text, "Najpierw zaznacz firmę.");
    select(w, alfa);
    click(w.button("Powiadomienia"));
    NotificationDialog* d = w.notifications();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(interp.call({"wm", "title", d->top()}), "Powiadomienia e-mail — Alfa");
    EXPECT_EQ(interp.call({"grab", "current"}), d->top());
    // Read together to compare the defaults in one go: failures of validation and sending are
    // reported, successes and KSeF events are not until someone asks for them.
    EXPECT_EQ((std::vector<std::string>{d->validation_v->get(), d->send_error_v->get(), d->success_v->get(),
                                        d->ksef_events_v->get()}),
              (std::vector<std::string>{"1", "1", "0", "0"}));

    d->email_v->set("bez-malpy");
    click(d->save_button);
    EXPECT_EQ(last().text, "Podaj poprawny adres e-mail odbiorcy.");
    // The test message checks the address as well and not just the save, so a wrong one reaches
    // neither the store nor the mail server.
    click(d->test_button);
    EXPECT_EQ(last().text, "Podaj poprawny adres e-mail odbiorcy.");
    EXPECT_TRUE(smtp.messages().empty());

    // The blanks around the address are dropped on saving; the stored value and the recipient of
    // the test message are both without them.
    d->email_v->set("  biuro@alfa.test ");
    d->success_v->set("1");
    click(d->save_button);
    EXPECT_EQ(last().text, "Ustawienia zapisano.");
    const Record stored = get_notification_settings(id_of(alfa));
    EXPECT_EQ(text_of(stored, "email_to"), "biuro@alfa.test");
    EXPECT_EQ(stored["notify_success"], 1);

    click(d->test_button);
    // Sending runs in the background. The box about the saved settings is of kind "info" too, so
    // its text is excluded, or the wait would be over before the message was sent.
    ASSERT_TRUE(pump_until(interp, [&] { return last().kind == "info" && last().text != "Ustawienia zapisano."; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(last().text, "Wiadomość testowa została wysłana do:\nbiuro@alfa.test");
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(smtp.messages()[0].header("Subject"), "KSeF VELK — wiadomość testowa");
    click(d->close_button);
    EXPECT_FALSE(d->exists());
}

// Follows one branch through its life, from an editor refused for lack of a folder to its
// deletion, checking the branches window, the company table behind it and the folders on disk.
TEST_F(CompanyWindows, BranchesAreAddedEditedAndDeleted) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa", .talveron_dir = ""});
    CompanyWindow& w = open();
    click(w.button("Oddziały"));
    EXPECT_EQ(last().text, "Najpierw zaznacz firmę.");
    select(w, alfa);
    click(w.button("Oddziały"));
    BranchesDialog* b = w.branches();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(interp.call({"wm", "title", b->top()}), "Oddziały firmy: Alfa — NIP 1111111111");
    EXPECT_EQ(interp.call({b->tree, "children", ""}), "");
    b->edit_selected_branch();
    b->delete_selected_branch();
    const std::size_t quiet = dialogs.calls.size();

    // Called without an argument it opens an editor for a new branch.
    b->edit_branch();
    BranchEditor* e = b->editor();
    EXPECT_EQ(e->preview_v->get(), "QS.DBF: —\nQS.CDX: —\nDane KSeF: —");
    // Neither the branch nor the company has a folder and a new branch is active by default, so
    // there is nowhere to keep its data and the save is refused.
    click(e->save_button);  // active, no folder anywhere
    EXPECT_EQ(last().title, "Oddział");
    EXPECT_EQ(last().text, "Aktywny oddział musi mieć wskazany główny katalog danych roboczych.");
    EXPECT_EQ(dialogs.calls.size(), quiet + 1);
    const std::string folder = (sandbox / "krakow").string();
    e->code_v->set("kr-1");
    e->name_v->set("Kraków");
    e->folder_v->set(folder);
    // The code "kr-1" is used in upper case, and in the folder name its dash becomes an
    // underscore: KSEF/KR_1. The code itself keeps the dash, as the deletion question shows with
    // KR-1.
    EXPECT_EQ(e->preview_v->get(), "QS.DBF: " + (stdfs::path(folder) / "QS.DBF").string() + "\nQS.CDX: " +
                                       (stdfs::path(folder) / "QS.CDX").string() + "\nDane KSeF: " +
                                       (stdfs::path(folder) / "KSEF" / "KR_1").string());
    click(e->save_button);
    EXPECT_FALSE(e->exists());
    ASSERT_TRUE(pump_until(interp, [&] { return !hooks.empty(); }));
    const auto branches = list_company_branches(id_of(alfa));
    ASSERT_EQ(branches.size(), 1u);
    const long long branch_id = branches[0]["id"].get<long long>();
    // The new branch is selected after the save, which is why the edit below works without a
    // selection made by hand.
    EXPECT_EQ(b->selected_branch_id(), branch_id);
    EXPECT_EQ(row(b->tree, branch_id)[2], folder);
    EXPECT_EQ(row(w.tree, id_of(alfa))[8], "1");
    EXPECT_TRUE(stdfs::is_directory(stdfs::path(folder) / "KSEF" / "KR_1" / "inbox"));
    EXPECT_EQ(hooks, (std::vector<std::string>{"selector", "header"}));
    EXPECT_EQ(interp.call({"grab", "current"}), b->top());

    // A save whose dialog is closed before Tk is idle refreshes what is left without an error.
    b->edit_selected_branch();
    b->editor()->name_v->set("Kraków Główny");
    click(b->editor()->save_button);  // interp.update() ran the idle refresh already; once more by hand:
    b->edit_selected_branch();
    // Invoked directly instead of through `click`, which would run the idle refresh at once. Here
    // the refresh is still pending when the dialog is destroyed, and the update afterwards runs
    // it; an error in it would reach the sink and fail the test in TearDown.
    interp.call({b->editor()->save_button, "invoke"});
    interp.call({"destroy", b->top()});
    interp.update();
    EXPECT_EQ(text_of(get_company_branch(branch_id), "name"), "Kraków Główny");

    select(w, alfa);  // the company table was rebuilt, without a selection
    click(w.button("Oddziały"));
    // The earlier dialog was destroyed, so the pointer has to be taken again from the window.
    b = w.branches();
    interp.call({b->tree, "selection", "set", std::to_string(branch_id)});
    b->delete_selected_branch();  // answered no
    EXPECT_EQ(last().text, "Usunąć oddział KR-1 — Kraków Główny?");
    EXPECT_EQ(list_company_branches(id_of(alfa)).size(), 1u);
    dialogs.yes_no_answers = {true};
    b->delete_selected_branch();
    EXPECT_TRUE(list_company_branches(id_of(alfa)).empty());
    EXPECT_EQ(interp.call({b->tree, "children", ""}), "");
    // The company table follows the deletion without being reopened: its branch count is back at
    // 0.
    EXPECT_EQ(row(w.tree, id_of(alfa))[8], "0");
}

// "Dodaj oddział" with a code the company has is refused over the editor, which keeps what was
// typed; "Zapisz oddział" that changes only the name or the switch keeps the QS paths a QS
// document stored.
TEST_F(CompanyWindows, ABranchSaveKeepsItsQsPathsAndANewBranchNeverTakesOverAnother) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    const Record waw = save_company_branch(
        {.company_id = id_of(alfa), .code = "WAW", .name = "Warszawa", .talveron_dir = (sandbox / "waw").string()});
    // KRK has no folder, so the paths given by the document are the only register it has. Losing
    // them in a save would leave the branch without one.
    const Record krk = save_company_branch({.company_id = id_of(alfa), .code = "KRK", .name = "Kraków"});
    store_krk_register_from_qs_document(alfa);
    CompanyWindow& w = open();
    select(w, alfa);
    click(w.button("Oddziały"));
    BranchesDialog* b = w.branches();
    ASSERT_NE(b, nullptr);
    // Taken after the document was applied, so that the comparison covers the refused save alone.
    const std::string before = stored_state();

    click(b->top() + ".f.buttons.add");
    BranchEditor* e = b->editor();
    ASSERT_NE(e, nullptr);
    // Trimmed and in upper case this is WAW, the code of an existing branch. The fields must keep
    // the text as typed, blanks included, which is checked after the refusal.
    e->code_v->set(" waw ");
    e->name_v->set("Warszawa Wola");
    const std::size_t boxes = dialogs.calls.size();
    click(e->save_button);
    ASSERT_EQ(dialogs.calls.size(), boxes + 1) << "no box";
    EXPECT_EQ(last().kind, "error");
    EXPECT_EQ(last().title, "Oddział");
    EXPECT_EQ(last().text, "Oddział o kodzie WAW już istnieje.");
    EXPECT_EQ(last().parent, e->top());
    EXPECT_TRUE(e->exists());
    EXPECT_EQ(e->code_v->get(), " waw ");
    EXPECT_EQ(e->name_v->get(), "Warszawa Wola");
    EXPECT_EQ(stored_state(), before);
    // Besides the unchanged state, the folder of WAW is checked by name: a save that matched by
    // code would have overwritten this very branch.
    EXPECT_EQ(text_of(get_company_branch(id_of(waw)), "talveron_dir"), (sandbox / "waw").string());

    const long long krk_id = id_of(krk);
    // Reads the branch from the store on every call, so it can be used after each save to compare
    // both paths in one string.
    auto qs_paths = [&] {
        const Record now = get_company_branch(krk_id);
        return text_of(now, "qs_dbf_path") + " " + text_of(now, "qs_cdx_path");
    };
    interp.call({b->tree, "selection", "set", std::to_string(krk_id)});
    b->edit_selected_branch();
    b->editor()->name_v->set("Kraków Nowa Huta");
    click(b->editor()->save_button);
    EXPECT_FALSE(b->editor()->exists()) << last().text;
    EXPECT_EQ(text_of(get_company_branch(krk_id), "name"), "Kraków Nowa Huta");
    EXPECT_EQ(qs_paths(), "/srv/krk/QS.DBF /srv/krk/QS.CDX");
    EXPECT_EQ(row(b->tree, krk_id)[3], "/srv/krk/QS.DBF");

    b->edit_selected_branch();
    // Only the switch changes this time. Disabling the branch is stored as 0 and must leave the
    // paths alone, just as the new name did.
    b->editor()->active_v->set("0");
    click(b->editor()->save_button);
    EXPECT_FALSE(b->editor()->exists()) << last().text;
    EXPECT_EQ(get_company_branch(krk_id)["enabled"], 0);
    EXPECT_EQ(qs_paths(), "/srv/krk/QS.DBF /srv/krk/QS.CDX");
}

// A branch with its own folder for which a QS document stored a register elsewhere: the branches
// window and the editor show the folder's register, the one the send writes the branch's KSeF
// numbers into, and "Zapisz oddział" after a new name keeps the document's paths stored. Another
// folder typed in the editor shows its own register; no folder, the paths that would then serve.
TEST_F(CompanyWindows, TheBranchWindowShowsTheRegisterOfTheBranchFolderAndKeepsTheStoredPaths) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    const std::string own = (sandbox / "a").string();
    const long long krk = id_of(
        save_company_branch({.company_id = id_of(alfa), .code = "KRK", .name = "Kraków", .talveron_dir = own}));
    store_krk_register_from_qs_document(alfa);
    ASSERT_EQ(text_of(get_company_branch(krk), "talveron_dir"), own);
    // Asks the sending side itself which register it would use for an invoice numbered KRK/1/2025,
    // so the window is compared with what the send does and not with a second calculation of the
    // test.
    auto written = [] {  // the register the send writes a KRK invoice's number into
        const RegisterPaths p = KsefAutomation::register_paths_for(active_company_context(),
                                                                   OnlineBranchConfig().resolve("KRK/1/2025"));
        return p.dbf_path + " " + p.cdx_path;
    };
    auto register_preview = [](const std::string& folder, const std::string& ksef) {
        return "QS.DBF: " + (stdfs::path(folder) / "QS.DBF").string() + "\nQS.CDX: " +
               (stdfs::path(folder) / "QS.CDX").string() + "\nDane KSeF: " + ksef;
    };
    const std::string own_dbf = (stdfs::path(own) / "QS.DBF").string();
    const std::string own_register = own_dbf + " " + (stdfs::path(own) / "QS.CDX").string();
    // Confirms the starting point: the folder's register is used for sending although the document
    // stored /srv/krk. Without this the checks of the window below would prove nothing.
    ASSERT_EQ(written(), own_register);

    CompanyWindow& w = open();
    select(w, alfa);
    click(w.button("Oddziały"));
    BranchesDialog* b = w.branches();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(row(b->tree, krk)[3], own_dbf);
    interp.call({b->tree, "selection", "set", std::to_string(krk)});
    b->edit_selected_branch();
    BranchEditor* e = b->editor();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->preview_v->get(), register_preview(own, (stdfs::path(own) / "KSEF" / "KRK").string()));
    const std::string other = (sandbox / "b").string();
    e->folder_v->set(other);
    EXPECT_EQ(e->preview_v->get(), register_preview(other, (stdfs::path(other) / "KSEF" / "KRK").string()));
    // A trailing slash changes nothing in the preview: joining "a/" with "KSEF" gives "a/KSEF",
    // with a single separator.
    e->folder_v->set(own + "/");
    EXPECT_EQ(e->preview_v->get(), register_preview(own, (stdfs::path(own + "/") / "KSEF" / "KRK").string()));
    e->folder_v->set("");
    // With no folder the stored paths of the document come into force, and as there is no folder
    // to hold KSeF data, that line shows a dash.
    EXPECT_EQ(e->preview_v->get(), "QS.DBF: /srv/krk/QS.DBF\nQS.CDX: /srv/krk/QS.CDX\nDane KSeF: —");
    // Puts the own folder back before saving, so that the name is the only real change.
    e->folder_v->set(own);

    e->name_v->set("Kraków Nowa Huta");
    click(e->save_button);
    EXPECT_FALSE(e->exists()) << last().text;
    const Record saved = get_company_branch(krk);
    EXPECT_EQ(text_of(saved, "name"), "Kraków Nowa Huta");
    EXPECT_EQ(text_of(saved, "talveron_dir"), own);
    // Stored and shown values differ by design: the record keeps the document's paths, while the
    // table and the send, checked next, use the register in the branch's folder.
    EXPECT_EQ(text_of(saved, "qs_dbf_path") + " " + text_of(saved, "qs_cdx_path"), "/srv/krk/QS.DBF /srv/krk/QS.CDX");
    EXPECT_EQ(row(b->tree, krk)[3], own_dbf);
    EXPECT_EQ(written(), own_register);
}

// A new branch stored before its folders failed is the branch the next "Zapisz oddział" saves:
// never a second one, nor a refusal of its own code.
TEST_F(CompanyWindows, ANewBranchWhoseFoldersCannotBeMadeIsSavedAgainNotRefused) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa", .talveron_dir = ""});
    velk::test::write_text(sandbox / "plik", "nie folder");
    CompanyWindow& w = open();
    select(w, alfa);
    click(w.button("Oddziały"));
    BranchesDialog* b = w.branches();
    ASSERT_NE(b, nullptr);
    b->edit_branch();
    BranchEditor* e = b->editor();
    e->code_v->set("nh");
    e->name_v->set("Nowa Huta");
    // The chosen path is an ordinary file, so the KSEF folders cannot be created below it.
    e->folder_v->set((sandbox / "plik").string());
    click(e->save_button);
    EXPECT_EQ(last().title, "Oddział");
    EXPECT_TRUE(e->exists());
    // The branch is in the store in spite of the error. From here on the editor has to save under
    // that branch's id.
    ASSERT_EQ(list_company_branches(id_of(alfa)).size(), 1u);
    const std::size_t boxes = dialogs.calls.size();
    // Repeats the save unchanged. It may fail for the folder again, with one box, but must not
    // take the branch it stored itself for a duplicate.
    click(e->save_button);  // the folder still cannot be made
    EXPECT_EQ(dialogs.calls.size(), boxes + 1);
    EXPECT_EQ(last().text.find("już istnieje"), std::string::npos) << last().text;
    e->folder_v->set((sandbox / "nh").string());
    click(e->save_button);
    EXPECT_FALSE(e->exists()) << last().text;
    // Three saves have left one branch, now with the corrected folder.
    const auto branches = list_company_branches(id_of(alfa));
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(text_of(branches[0], "talveron_dir"), (sandbox / "nh").string());
    EXPECT_TRUE(stdfs::is_directory(sandbox / "nh" / "KSEF" / "NH" / "inbox"));
}

// The main window's button opens the company window, and a change made there reaches the header.
TEST(CompanyWindowFromTheMainWindow, OpensAndTheHeaderFollows) {
    AppSandbox sandbox;
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    auto beta = sandbox.add_company("2222222222", {.name = "Beta", .environment = "demo", .make_active = false});
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    WindowOptions options = test::quiet_window_options(dialogs);
    options.auto_start_worker_ms = -1;  // no cycle of its own behind the test
    auto window = std::make_unique<InboxGui>(interp, options);
    interp.update();
    interp.call({window->header().manage_companies_btn, "invoke"});
    interp.update();
    // The main window owns the company windows in its area, so the one just opened is found there
    // as the first and only entry.
    ASSERT_EQ(window->companies().windows().size(), 1u);
    CompanyWindow& w = *window->companies().windows().front();
    EXPECT_EQ(interp.call({"wm", "transient", w.top()}), ".");
    interp.call({w.tree, "selection", "set", std::to_string(beta["id"].get<long long>())});
    interp.update();
    // This path uses the real links of the main window where the fixture has recorders, so the
    // refreshes themselves are under test.
    interp.call({w.button("Ustaw jako aktywną"), "invoke"});
    interp.update();
    // The header text is rebuilt from the new company's name, NIP and environment; the banner,
    // checked next, has to change along with it.
    EXPECT_EQ(window->header().company_var->get(), "Beta — NIP 2222222222 — DEMO");
    EXPECT_EQ(window->header().environment_banner_var->get(), "ŚRODOWISKO DEMO / PRZEDPRODUKCYJNE");
    EXPECT_EQ(window->context().active_company->value("id", 0LL), beta["id"].get<long long>());
    // The status line names the new company too.
    EXPECT_EQ(window->context().status_var->get(), "Aktywna firma: Beta (2222222222).");
    EXPECT_TRUE(dialogs.calls.empty());
    (void)alfa;
    // The window is destroyed while the interpreter and the dialogs it was built on still exist.
    window.reset();
}
