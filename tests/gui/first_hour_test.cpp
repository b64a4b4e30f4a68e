// A new user's first hour, as one walk: an empty install folder, the desktop program started as
// a process under Xvfb, a company made in the company window with the fake KSeF's NIP and a token
// and a TALVERON folder, saved and active; an invoice file dropped into its inbox is sent to the
// fake KSeF over HTTPS, the list shows it with its KSeF number and UPO, and the register helper
// got the number. The program is driven through Tk's send, as clicks and typing would drive it;
// every box it shows is read and answered.
#include "app/companies/company_profiles.hpp"
#include "common/json_text.hpp"
#include "fakes/fake_ksef.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/tk/bridge.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/app_sandbox.hpp"
#include "support/child_program.hpp"
#include "support/install.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <sys/wait.h>

namespace velk {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::eventually;

const std::string kNip = "5260250274";  // the seller of the test invoice
const std::string kToken = "20260101-EC-0123456789-ABCDEF0123-45|nip-5260250274|sekret";

// The running program seen from the test's own Tk on the same display.
class Program {
public:
    Program() { interp_.call({"wm", "withdraw", "."}); }

    std::string ask(const std::string& script) { return interp_.call({"send", kApp, script}); }
    // Runs a script without waiting for it (a click may open a modal box that waits for us).
    void tell(const std::string& script) {
        interp_.call({"send", "-async", kApp, script});
        interp_.call({"update", "idletasks"});
    }
    bool alive() {
        try {
            ask("set tcl_version");
            return true;
        } catch (const tk::TclError&) {
            return false;
        }
    }
    // Finding widgets by what a user sees: window paths, button labels, entry variables.
    void install_helpers() {
        ask("proc ::t_walk {w} {set out [list $w]; foreach c [winfo children $w] {lappend out {*}[::t_walk $c]}; "
            "return $out}");
        ask("proc ::t_button {top label} {foreach w [::t_walk $top] {if {[winfo class $w] in {TButton Button} && "
            "[$w cget -text] eq $label} {return $w}}; return {}}");
        ask("proc ::t_entry {top var} {foreach w [::t_walk $top] {if {[winfo class $w] eq {TEntry} && "
            "[$w cget -textvariable] eq $var} {return $w}}; return {}}");
        ask("proc ::t_boxes {} {set out {}; foreach w [::t_walk .] {if {[string match *__tk__messagebox $w] && "
            "[winfo ismapped $w]} {lappend out $w}}; return $out}");
    }
    bool exists(const std::string& window) {
        try {
            return ask("winfo exists " + window) == "1";
        } catch (const tk::TclError&) {
            return false;
        }
    }
    void click(const std::string& top, const std::string& label) {
        ASSERT_NE(ask("::t_button " + top + " {" + label + "}"), "") << label;
        tell("[::t_button " + top + " {" + label + "}] invoke");
    }
    // Types into the entry bound to the variable, replacing what it held.
    void type(const std::string& top, const std::string& variable, const std::string& text) {
        const std::string entry = ask("::t_entry " + top + " " + variable);
        ASSERT_NE(entry, "") << variable;
        // send joins its words as eval does: each command goes as one proper Tcl list.
        interp_.call({"send", kApp, interp_.call({"list", "focus", entry})});
        interp_.call({"send", kApp, interp_.call({"list", entry, "delete", "0", "end"})});
        interp_.call({"send", kApp, interp_.call({"list", entry, "insert", "end", text})});
    }
    std::string var(const std::string& name) { return ask("set " + name); }
    // The box on the screen, as (title, text), if any.
    std::optional<std::pair<std::string, std::string>> box() {
        try {
            const std::string boxes = ask("::t_boxes");
            if (boxes.empty()) return std::nullopt;
            const std::string w = interp_.call({"lindex", boxes, 0});
            return std::make_pair(ask("wm title " + w), ask(w + ".msg cget -text"));
        } catch (const tk::TclError&) {
            return std::nullopt;
        }
    }
    void close() {
        try {
            tell("set h [wm protocol . WM_DELETE_WINDOW]; if {$h ne {}} {uplevel #0 $h} else {destroy .}");
        } catch (const tk::TclError&) {
        }
    }

private:
    static constexpr const char* kApp = "velk_ksef";
    tk::Interp interp_{true, "velk_first_hour_test"};
};

TEST(FirstHour, FromAnEmptyFolderToAnInvoiceInKsefAndTheRegister) {
    test::FakeKsef fake;
    const int no_feed = test::unused_loopback_port();
    const std::map<std::string, std::string> env{
        {"VELK_KSEF_API_URL_TEST", fake.base_url()},
        {"SSL_CERT_FILE", fake.ca_file().string()},
        {"VELK_EXE_UPDATE_URL", "https://127.0.0.1:" + std::to_string(no_feed) + "/feed.json"},
        {"QS_DBF_UPDATE_ENABLED", "true"},
        {"QS_HELPER_ENABLED", "true"},
        {"QS_HELPER_EXECUTABLE", "helper/fake_trivoran"}};
    // The install folder as `cmake --install` lays it out, nothing else; the ERP's helper program
    // with its register beside it.
    test::AppSandbox install(env, "", false);
    const stdfs::path root = stdfs::canonical(install.root());
    const std::string exe = platform::program_file_name();
    test::install_programs(root);
    stdfs::create_directories(root / "helper");
    stdfs::copy_file(test::binary_dir() / "fake_trivoran", root / "helper" / "fake_trivoran");
    test::write_text(root / "helper" / "qs_register.json", R"({"1001": ""})");
    const stdfs::path talveron = root / "TALVERON";
    stdfs::create_directories(talveron);

    std::vector<std::string> argv{"/usr/bin/env"};
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back((root / exe).string());
    // Started from this thread before the test has a Tk of its own: a fork while another thread
    // of this (sanitized) process allocates can leave the child stuck in Tcl's fork handler.
    test::TempDir outputs;
    const stdfs::path output = outputs / "velk_ksef.out";
    pid_t pid = test::start_program(argv, output, true, root);
    Program program;
    // Whatever ends the walk, the program is asked to close, so the test never waits for it long.
    struct CloseAtTheEnd {
        Program& program;
        pid_t& pid;
        ~CloseAtTheEnd() {
            if (pid <= 0) return;
            program.close();
            eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(30));
            test::stop_program(pid);
        }
    } close_at_the_end{program, pid};
    ASSERT_TRUE(eventually([&] { return program.alive(); })) << "the program did not start";
    program.install_helpers();
    // The window is ready once it has read its (missing) company; no box is waiting then.
    const std::string no_company = "AKTYWNA FIRMA: brak profilu — dodaj firmę i token KSeF";
    ASSERT_TRUE(eventually([&] { return program.var("::velk_var_company_info") == no_company; }))
        << program.var("::velk_var_company_info");
    EXPECT_FALSE(program.box().has_value());

    // The company window, and in it a new company.
    program.click(".", "Skonfiguruj firmę / katalogi");
    ASSERT_TRUE(eventually([&] { return program.exists(".companies1"); }));
    program.click(".companies1", "Dodaj firmę");
    const std::string form = ".companies1.form1";
    ASSERT_TRUE(eventually([&] { return program.exists(form); }));
    EXPECT_EQ(program.ask("wm title " + form), "Profil firmy");
    const std::string v = "::velk_var_companies1_form1_";
    program.type(form, v + "name", "Pierwsza Firma");
    program.type(form, v + "nip", "526-025-02-74");
    program.type(form, v + "token", kToken);
    program.type(form, v + "talveron", talveron.string());
    EXPECT_EQ(program.var(v + "qs_dbf_info"), (talveron / "QS.DBF").string());
    program.click(form, "Zapisz");
    ASSERT_TRUE(eventually([&] { return !program.exists(form) || program.box().has_value(); }));
    if (auto shown = program.box()) FAIL() << "the save was answered with " << shown->first << ": " << shown->second;

    // Saved and active: the table and the main window say so.
    ASSERT_TRUE(eventually([&] {
        return program.var("::velk_var_company_info").rfind("AKTYWNA FIRMA: Pierwsza Firma", 0) == 0;
    }));
    EXPECT_EQ(program.var("::velk_var_company_info"),
              "AKTYWNA FIRMA: Pierwsza Firma | NIP: 5260250274 | ŚRODOWISKO: TEST | AUTH: TOKEN | TOKEN: skonfigurowany "
              "| TRYB XML");
    const std::string tree = program.ask("lindex [lmap w [::t_walk .companies1] {if {[winfo class $w] eq {Treeview}} "
                                         "{set w} else continue}] 0");
    const std::string company_row = program.ask(tree + " item [lindex [" + tree + " children {}] 0] -values");
    auto cell = [&](const std::string& row, int i) { return program.ask("lindex {" + row + "} " + std::to_string(i)); };
    EXPECT_EQ(cell(company_row, 0), "Pierwsza Firma");
    EXPECT_EQ(cell(company_row, 1), "5260250274");
    EXPECT_EQ(cell(company_row, 2), "TEST");
    EXPECT_EQ(cell(company_row, 10), "TAK") << company_row;
    const stdfs::path inbox = talveron / "KSEF" / "inbox";
    EXPECT_EQ(program.var("::velk_var_inbox"), inbox.string());
    EXPECT_TRUE(stdfs::is_directory(inbox));
    program.click(".companies1", "Zamknij");
    ASSERT_TRUE(eventually([&] { return !program.exists(".companies1"); }));

    // An invoice from the ERP lands in the inbox; the start button runs the cycle that takes it
    // to KSeF and refreshes the list.
    std::string xml = test::read_text(test::source_dir() / "tests" / "fixtures" / "fa3_valid.xml");
    test::write_text(inbox / "FV_1001.xml", xml);
    program.click(".", "AUTOMAT: STOP");
    ASSERT_TRUE(eventually([&] { return program.ask("[::t_button . {AUTOMAT: DZIAŁA}] cget -state") == "disabled"; }));
    EXPECT_FALSE(program.box().has_value());
    const std::string summary = "AKTUALNIE PRZETWARZANE: oczekiwanie | OSTATNI CYKL: zakończony, plików: 1";
    ASSERT_TRUE(eventually([&] { return program.var("::velk_var_current_work") == summary; }))
        << program.var("::velk_var_current_work");
    ASSERT_EQ(fake.invoices().size(), 1u);
    const std::string number = fake.invoices()[0].ksef_number;
    ASSERT_TRUE(test::FakeKsef::valid_ksef_number(number)) << number;
    EXPECT_FALSE(stdfs::exists(inbox / "FV_1001.xml"));
    EXPECT_FALSE(stdfs::is_empty(talveron / "KSEF" / "processed"));

    // The list shows it with its KSeF number and UPO.
    const std::string list = program.ask("lindex [lmap w [::t_walk .r] {if {[winfo class $w] eq {Treeview}} {set w} "
                                         "else continue}] 0");
    std::string values;
    // A refresh taken while the cycle was still at work may show the number before the UPO: the
    // list is read until a refresh shows both.
    ASSERT_TRUE(eventually([&] {
        values = program.ask("set c [" + list + " children {}]; if {$c eq {}} {return {}}; " + list +
                             " item [lindex $c 0] -values");
        return values.find(number) != std::string::npos && cell(values, 11) == "👍 TAK";
    })) << values;
    EXPECT_EQ(cell(values, 9), number);
    EXPECT_EQ(cell(values, 11), "👍 TAK");
    EXPECT_TRUE(stdfs::exists(talveron / "KSEF" / "processed"));

    // The register helper got the number.
    EXPECT_EQ(text_of(parse_json(test::read_text(root / "helper" / "qs_register.json")), "1001"), number);
    EXPECT_FALSE(program.box().has_value());

    program.close();
    int status = -1;
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << test::read_text(output);
}

}  // namespace
}  // namespace velk
