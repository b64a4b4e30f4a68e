// What the company window and its dialogs show and decide, without a display: table rows and
// paths, branch labels, the profile form's start values and what a save sends (the stored
// certificate never follows a change of environment), the certificate and TALVERON checks, the
// production confirmations, the QS document checks and questions, the branch editor, and the
// wrapping of a button row.
#include "app/companies/company_profiles.hpp"
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "inbox_gui/company_dialogs/window_kit.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;

namespace {

namespace stdfs = std::filesystem;

// Builds an expected path with std::filesystem, so it carries the separator of the platform the
// test runs on. Each part has to be relative: operator/= drops everything before an absolute one.
// On Linux, join("/dane", {"KSEF", "AB_1"}) gives /dane/KSEF/AB_1.
std::string join(const std::string& a, std::initializer_list<std::string> parts) {
    stdfs::path p(a);
    for (const auto& part : parts) p /= part;
    return p.string();
}

// Stores a company without making it active. The returned record is needed for its id, which
// add_branch takes; an empty folder leaves the company without a shared folder, so that only its
// branches can supply paths.
Record stored_company(AppSandbox& sandbox, const std::string& nip, const std::string& folder) {
    return sandbox.add_company(nip, {.name = "Firma " + nip, .talveron_dir = folder, .make_active = false});
}

// Saves a branch of a company that is already stored. Nothing is returned, so the tests read the
// branches back with list_company_branches and see them as the store gives them, not as they were
// typed here.
void add_branch(long long company_id, const std::string& code, const std::string& folder, bool enabled = true) {
    SaveBranchOptions o;
    o.company_id = company_id;
    o.code = code;
    o.name = "Oddział " + code;
    o.enabled = enabled;
    o.talveron_dir = folder;
    save_company_branch(o);
}

}  // namespace

// The columns checked are 5 for the folders, 6 for the register, 7 for the inbox and 8 for the
// number of branches. What they say depends on how many branches have a folder: several, exactly
// one, or none with or without a folder of the company's own.
TEST(CompanyLogic, TableRowsByBranchLayout) {
    AppSandbox sandbox;
    const std::string a = (sandbox / "A").string(), b = (sandbox / "B").string(), c = (sandbox / "C").string();

    // Three configured branches and one without a folder (counted, not configured).
    Record three = stored_company(sandbox, "1111111111", "");
    // The first two companies are stored with an empty folder, so a path in their rows can only
    // come from a branch.
    const long long id3 = three["id"].get<long long>();
    add_branch(id3, "A01", a);
    add_branch(id3, "B02", b);
    add_branch(id3, "C03", c);
    add_branch(id3, "D04", "", false);
    // Four branches are stored and three have a folder. Column 5 names two of them and counts the
    // rest: 3 - 2 gives "+1". D04 has no folder and is left out there, or it would read "+2"; only
    // column 8 counts it and says 4.
    auto row = company_row_values(get_company(id3), list_company_branches(id3));
    EXPECT_EQ(row[5], "A01: " + a + "; B02: " + b + "; +1");
    EXPECT_EQ(row[6], "3 oddziały — osobne QS.DBF");
    EXPECT_EQ(row[7], "3 oddziały — osobne inbox");
    EXPECT_EQ(row[8], "4");
    // Unlike the table cell, this line shortens nothing: all three configured branches appear,
    // each with its folder and its own KSEF subfolder. D04 is missing here too.
    EXPECT_EQ(selected_paths_text(get_company(id3), list_company_branches(id3)),
              "A01: " + a + " → " + join(a, {"KSEF", "A01"}) + "   |   B02: " + b + " → " + join(b, {"KSEF", "B02"}) +
                  "   |   C03: " + c + " → " + join(c, {"KSEF", "C03"}));

    // One configured branch, disabled: its own register and inbox.
    Record one = stored_company(sandbox, "2222222222", "");
    const long long id1 = one["id"].get<long long>();
    // The code is typed as "kr-1" but expected as KR-1 in the label and KR_1 in the folder name:
    // upper case in both, and the dash becomes an underscore only in the path. Being disabled does
    // not hide the branch, since it has a folder.
    add_branch(id1, "kr-1", a, false);
    row = company_row_values(get_company(id1), list_company_branches(id1));
    // With a single configured branch the cells show real paths instead of a count such as "3
    // oddziały".
    EXPECT_EQ(row[5], "KR-1: " + a);
    EXPECT_EQ(row[6], join(a, {"QS.DBF"}));
    EXPECT_EQ(row[7], join(a, {"KSEF", "KR_1", "inbox"}));

    // The older shared folder, no branches.
    const std::string shared = (sandbox / "erp" / "3333333333").string();
    Record own = stored_company(sandbox, "3333333333", shared);
    // Without branches the inbox lies directly under KSEF, with no level for a branch code between
    // them.
    row = company_row_values(own, {});
    EXPECT_EQ(row[5], shared);
    EXPECT_EQ(row[6], join(shared, {"QS.DBF"}));
    EXPECT_EQ(row[7], join(shared, {"KSEF", "inbox"}));
    EXPECT_EQ(selected_paths_text(own, {}), "TALVERON: " + shared + "    |    QS.DBF: " + join(shared, {"QS.DBF"}) +
                                                 "    |    INBOX: " + join(shared, {"KSEF", "inbox"}));

    // Nothing configured at all.
    Record none = {{"id", 99}, {"name", "X"}, {"nip", "4444444444"}, {"talveron_dir", ""}, {"qs_dbf_path", ""}};
    // This record is written by hand and never stored, so the texts for missing paths must come
    // from the values passed in alone.
    row = company_row_values(none, {});
    EXPECT_EQ((std::vector<std::string>{row[5], row[6], row[7]}),
              (std::vector<std::string>{"BRAK KONFIGURACJI", "—", "—"}));
    EXPECT_EQ(selected_paths_text(none, {}),
              "TALVERON: BRAK KONFIGURACJI ODDZIAŁÓW    |    QS.DBF: —    |    INBOX: —");
    // A register path alone fills only its own part of the line: the folder and the inbox stay
    // unconfigured, as neither is derived from the place of QS.DBF. The path is shown exactly as
    // stored, which is why a Windows path can be expected on any platform.
    none["qs_dbf_path"] = "X:\\QS.DBF";
    EXPECT_EQ(selected_paths_text(none, {}),
              "TALVERON: BRAK KONFIGURACJI ODDZIAŁÓW    |    QS.DBF: X:\\QS.DBF    |    INBOX: —");
}

// Covers the columns that follow from the company's settings. An empty environment reads as TEST,
// a missing method as TOKEN and a missing automation switch as TAK. The production lock is shown
// only for "prod" and is closed unless prod_send_confirmed is set.
TEST(CompanyLogic, TableColumnsOfState) {
    struct Case {
        Record company;
        std::vector<std::string> want;  // env, auth, prod, auto, active
    } cases[] = {
        {{{"environment", ""}}, {"TEST", "TOKEN", "—", "TAK", ""}},
        {{{"environment", "demo"}, {"auth_method", "Certificate"}, {"automation_enabled", 0}},
         {"DEMO", "CERTYFIKAT", "—", "NIE", ""}},
        {{{"environment", "prod"}, {"active", 1}}, {"PROD", "TOKEN", "ZABLOK.", "TAK", "TAK"}},
        {{{"environment", "prod"}, {"prod_send_confirmed", 1}, {"active", 0}}, {"PROD", "TOKEN", "ODBLOK.", "TAK", ""}},
    };
    for (auto& c : cases) {
        // The cases give only the keys under test; name and NIP are filled in here, which is why
        // the loop takes each case by non-const reference.
        c.company["name"] = "F";
        c.company["nip"] = "1234567890";
        auto row = company_row_values(c.company, {});
        EXPECT_EQ((std::vector<std::string>{row[2], row[3], row[4], row[9], row[10]}), c.want) << c.company.dump();
    }
}

// Each expected pair is the register label, then the inbox label. The branch's own folder decides
// first, then what the company has, and a fixed Polish text stands where nothing is left to show.
TEST(CompanyLogic, BranchPathLabels) {
    // The blanks and the closing slash are deliberate: the expected inbox starts with a bare
    // /srv/tal, so the folder has to be cleaned before a path is built on it.
    const Record company_with = {{"talveron_dir", " /srv/tal/ "}, {"qs_dbf_path", "/srv/tal/QS.DBF"}};
    const Record company_without = {{"talveron_dir", ""}, {"qs_dbf_path", ""}};
    // "(wspólny)" marks an inbox that belongs to the company and not to the branch; its path has
    // no level for the branch code. A branch with only a register path keeps that path but gets no
    // inbox, since an inbox needs a folder.
    struct Case {
        Record company, branch;
        std::pair<std::string, std::string> want;
    } cases[] = {
        // The register shown is the one the write-back uses: a branch's own folder has it, whatever
        // path is stored with the branch (a QS document may have named another).
        {company_without, {{"code", "ab-1"}, {"talveron_dir", "/d/b"}, {"qs_dbf_path", "/inne/QS.DBF"}},
         {join("/d/b", {"QS.DBF"}), join("/d/b", {"KSEF", "AB_1", "inbox"})}},
        {company_without, {{"code", "ab-1"}, {"talveron_dir", "/d/b"}, {"qs_dbf_path", ""}},
         {join("/d/b", {"QS.DBF"}), join("/d/b", {"KSEF", "AB_1", "inbox"})}},
        {company_with, {{"code", "X"}, {"talveron_dir", ""}}, {"/srv/tal/QS.DBF", join("/srv/tal", {"KSEF", "inbox"}) + " (wspólny)"}},
        {{{"talveron_dir", "/srv/tal"}}, {{"code", "X"}}, {join("/srv/tal", {"QS.DBF"}), join("/srv/tal", {"KSEF", "inbox"}) + " (wspólny)"}},
        {company_without, {{"code", "X"}, {"qs_dbf_path", "/q/QS.DBF"}}, {"/q/QS.DBF", "Brak katalogu roboczego"}},
        {Record::object(), {{"code", "X"}}, {"Brak konfiguracji", "Brak katalogu roboczego"}},
    };
    for (const auto& c : cases) EXPECT_EQ(branch_path_labels(c.company, c.branch), c.want) << c.branch.dump();
}

// The second argument is the number of companies, the one to be removed included: with 2 another
// can take over, with 1 the warning about the only company is added. Whether the company is active
// is read from its record.
TEST(CompanyLogic, RemovalQuestionNotes) {
    const std::string base =
        "Czy usunąć lokalny profil?\n\nFirma: Alfa\nNIP: 1234567890\n\nUsunięte zostaną:\n• lokalny profil i zapisane "
        "tokeny,\n• lokalna lista oddziałów,\n• lokalne ustawienia QS.DBF i QS.CDX.\n\nNie zostaną usunięte:\n• "
        "faktury, XML, UPO i PDF,\n• katalog danych firmy.";
    // Both notes begin with their own empty line, so the whole question is the plain concatenation
    // of the base text and the notes, the active one first.
    const std::string active_note =
        "\n\nTa firma jest obecnie aktywna. Po usunięciu program ustawi jako aktywną następną dostępną firmę.";
    const std::string only_note = "\n\nUWAGA: To jedyna firma w lokalnej konfiguracji. Po usunięciu trzeba będzie dodać "
                                  "nową firmę przed wysyłką do KSeF.";
    Record alfa = {{"name", "Alfa"}, {"nip", "1234567890"}, {"active", 0}};
    EXPECT_EQ(removal_question(alfa, 2), base);
    alfa["active"] = 1;
    EXPECT_EQ(removal_question(alfa, 2), base + active_note);
    EXPECT_EQ(removal_question(alfa, 1), base + active_note + only_note);
}

TEST(CompanyLogic, ProfileFormStartAndSize) {
    // The form takes the screen less 60 in width and 120 in height, held between 760x580 and
    // 1080x860. 1024x768 gives 964x648. On 640x480 the rule would give 580x360, so the lower bound
    // wins, even though the form is then larger than the screen.
    EXPECT_EQ(profile_form_size(1920, 1080), (FormSize{1080, 860}));
    EXPECT_EQ(profile_form_size(1024, 768), (FormSize{964, 648}));
    EXPECT_EQ(profile_form_size(640, 480), (FormSize{760, 580}));

    // No stored record means a new profile, which starts in the test environment with automation
    // on and the token method.
    ProfileFields fresh = initial_profile_fields(std::nullopt);
    EXPECT_EQ(fresh.environment, "test");
    EXPECT_TRUE(fresh.automation);
    EXPECT_EQ(fresh.auth_method, "token");
    EXPECT_EQ(fresh.qs_mode, "legacy");

    // Empty strings are treated differently by field: the environment stays empty, while the
    // authentication method and the QS mode fall back to their defaults.
    Record stored = {{"id", 5},           {"name", "Alfa"},        {"nip", "1234567890"}, {"environment", ""},
                     {"auth_method", ""}, {"qs_write_mode", ""},   {"automation_enabled", 0},
                     {"certificate_path", "/c.pfx"}, {"token_ciphertext", "x"}};
    ProfileFields edit = initial_profile_fields(stored);
    EXPECT_EQ(edit.environment, "");  // only a missing key gives "test"
    EXPECT_FALSE(edit.automation);
    EXPECT_EQ(edit.auth_method, "token");
    EXPECT_EQ(edit.qs_mode, "legacy");
    EXPECT_EQ(edit.certificate_path, "/c.pfx");
    // The record does hold a token_ciphertext, yet the form opens with an empty token field. An
    // empty secret field therefore means "nothing typed", not "no secret stored", and the save
    // plan relies on that difference.
    EXPECT_TRUE(edit.token.empty());
    EXPECT_TRUE(edit.certificate_password.empty());
}

// A plan compares the stored record with the form's fields and answers four things together:
// whether to ask about production, why the save is refused, whether the certificate must be
// checked, and the options to send.
TEST(CompanyLogic, WhatASaveSends) {
    const Record test_cert = {{"id", 7},         {"environment", "test"},       {"auth_method", "certificate"},
                              {"active", 1},     {"certificate_path", "/test.pfx"}, {"private_key_path", "/test.key"}};
    // Each part starts again from the stored values, so the plan differs only by the field changed
    // just before it and nothing leaks over from the part above.
    auto fields_of = [](const Record& r) { return initial_profile_fields(r); };

    // Test to production, token method, no token typed: the question, then the refusal.
    ProfileFields f = fields_of(Record{{"id", 1}, {"environment", "test"}});
    f.environment = "prod";
    auto plan = plan_profile_save(Record{{"id", 1}, {"environment", "test"}}, f);
    // The question and the refusal stand in the same plan. A true ask_production therefore does
    // not mean that the save may go on; refusal has to be read as well.
    EXPECT_TRUE(plan.ask_production);
    EXPECT_EQ(plan.refusal, "Przy przejściu na PROD wpisz produkcyjny Token KSeF.");
    f.token = "  tok  ";
    plan = plan_profile_save(Record{{"id", 1}, {"environment", "test"}}, f);
    EXPECT_FALSE(plan.refusal);
    // The token goes into the options with its blanks: the plan needs something typed but does not
    // trim it.
    EXPECT_EQ(plan.options.token, "  tok  ");
    EXPECT_EQ(plan.options.company_id, 1);

    // Production to test and production staying production ask nothing; empty secrets are none.
    f = fields_of(Record{{"id", 1}, {"environment", "prod"}});
    f.environment = "test";
    plan = plan_profile_save(Record{{"id", 1}, {"environment", "prod"}}, f);
    EXPECT_FALSE(plan.ask_production);
    EXPECT_FALSE(plan.refusal);
    // These options are optionals, and the line tests whether they hold a value at all. An empty
    // field has to become "no value"; an optional holding an empty string would count as true here
    // and fail the test.
    EXPECT_FALSE(plan.options.token || plan.options.certificate_password || plan.options.license_api_key);

    // Certificate method: every save checks it; an empty path is refused.
    f = fields_of(test_cert);
    // Nothing was changed in the form, and the certificate check is still requested: with this
    // method it does not depend on an edit.
    plan = plan_profile_save(test_cert, f);
    EXPECT_TRUE(plan.check_certificate);
    EXPECT_EQ(plan.options.certificate_path, "/test.pfx");
    // Blanks alone count as an empty path.
    f.certificate_path = "  ";
    EXPECT_EQ(plan_profile_save(test_cert, f).refusal, "Wskaż certyfikat KSeF.");

    // A move to another environment sends the certificate paths as the fields show them; only the
    // stored password is no longer offered for the check.
    f = fields_of(test_cert);
    // The token field is empty here too, but the demand for a production token belongs to the
    // token method, so the certificate method passes without a refusal.
    f.environment = "prod";
    plan = plan_profile_save(test_cert, f);
    EXPECT_FALSE(plan.refusal);
    EXPECT_TRUE(plan.check_certificate);
    EXPECT_EQ(plan.options.certificate_path, "/test.pfx");
    EXPECT_EQ(plan.options.private_key_path, "/test.key");
    EXPECT_EQ(certificate_password_to_use(test_cert, f, "stare-haslo"), "");
    f.certificate_password = " nowe ";
    // A typed password wins over the stored one and is returned with its blanks, as they may be
    // part of it.
    EXPECT_EQ(certificate_password_to_use(test_cert, f, "stare-haslo"), " nowe ");
    // Staying in the environment: the stored password serves; a new profile has none.
    f = fields_of(test_cert);
    EXPECT_EQ(certificate_password_to_use(test_cert, f, "stare-haslo"), "stare-haslo");
    // Without a stored record there is no environment to compare with, so the third argument is
    // ignored even when it holds text.
    EXPECT_EQ(certificate_password_to_use(std::nullopt, ProfileFields{}, "stare-haslo"), "");
}

// A field left as the form opened takes what the store holds now; a changed field is what was typed.
TEST(CompanyLogic, ASaveWritesOnlyWhatTheFormChanged) {
    // Three states meet in this test: what the form opened with, what was typed, and what the
    // store holds by the time of the save.
    const Record opened_with = {{"id", 7}, {"name", "Alfa"}, {"nip", "1111111111"}, {"talveron_dir", "/stary"},
                                {"qs_write_mode", "legacy"}, {"automation_enabled", 1}};
    Record meanwhile = opened_with;
    // Two fields change in the store behind the open form, and neither is touched by the user.
    // Writing the form back whole would undo both.
    meanwhile["talveron_dir"] = "/z-serwera";
    meanwhile["automation_enabled"] = 0;
    ProfileFields typed = initial_profile_fields(opened_with);
    typed.name = "Alfa nowa";
    typed.qs_mode = "sql";
    typed.token = "tok";
    // The order of the arguments matters: opened, typed, stored now. Each field is judged by the
    // first two. The folder is "/stary" in both, so the third supplies "/z-serwera"; the name went
    // from "Alfa" to "Alfa nowa", so the typed one is kept.
    const ProfileFields out =
        fields_to_save(initial_profile_fields(opened_with), typed, initial_profile_fields(meanwhile));
    EXPECT_EQ(out.name, "Alfa nowa");
    EXPECT_EQ(out.qs_mode, "sql");
    // A form opens with an empty token, so any typed token differs from the start value and is
    // kept.
    EXPECT_EQ(out.token, "tok");
    EXPECT_EQ(out.talveron_dir, "/z-serwera");
    EXPECT_FALSE(out.automation);
    EXPECT_EQ(out.nip, "1111111111");
}

// A move to another environment with the token method and no new token asks first, naming what
// the save drops: the token, and the certificate's password (or the certificate itself when its
// path field was emptied).
TEST(CompanyLogic, TheQuestionBeforeAChangeOfEnvironmentNamesWhatGoes) {
    AppSandbox sandbox;  // the secrets are encrypted with the installation's key
    const Record token = {{"id", 1}, {"environment", "test"}, {"token_ciphertext", encrypt_secret("tok")}};
    Record both = token;
    both["certificate_path"] = "/c.pfx";
    both["certificate_password_ciphertext"] = encrypt_secret("haslo");
    // The token_ciphertext key stays in this record, yet the case "password" expects a question
    // that does not mention a token. The presence of the key alone must not count as a stored
    // token.
    Record certificate_only = both;
    certificate_only["token_ciphertext"] = encrypt_secret("");
    // Only the name of what gets lost varies. TEST and DEMO are fixed in the text, so it fits only
    // moves from a test record to the demo environment.
    const auto text = [](const std::string& lost) {
        return "Zmiana środowiska KSeF z TEST na DEMO usunie " + lost +
               " tej firmy — dane dostępowe nie przechodzą między środowiskami.\n\nDo czasu wpisania tokenu lub "
               "certyfikatu dla środowiska DEMO firma nie będzie wysyłać faktur.\n\nKontynuować?";
    };
    // typed plays the user's edits on a freshly opened form. A question of nullopt means that the
    // save goes on without asking.
    struct Case {
        const char* name;
        Record stored;
        std::function<void(ProfileFields&)> typed;
        std::optional<std::string> question;
    };
    const auto to_demo = [](ProfileFields& f) { f.environment = "demo"; };
    // The question appears only if the environment changes, the token method stays, nothing new
    // was typed in its place and something stored would be dropped. "TEST" against a stored "test"
    // is no change, so the comparison ignores case.
    const std::vector<Case> cases{
        {"token", token, to_demo, text("zapisany token KSeF")},
        {"token and password", both, to_demo, text("zapisany token KSeF i hasło certyfikatu")},
        {"token and certificate", both,
         [&](ProfileFields& f) {
             to_demo(f);
             f.certificate_path = " ";
         },
         text("zapisany token KSeF i certyfikat")},
        {"password", certificate_only, to_demo, text("zapisane hasło certyfikatu")},
        {"a new password keeps none", certificate_only,
         [&](ProfileFields& f) {
             to_demo(f);
             f.certificate_password = "nowe";
         },
         std::nullopt},
        {"a new token", both,
         [&](ProfileFields& f) {
             to_demo(f);
             f.token = "tok-demo";
         },
         std::nullopt},
        {"the same environment", both, [](ProfileFields& f) { f.environment = "TEST"; }, std::nullopt},
        {"the certificate method checks its certificate", both,
         [&](ProfileFields& f) {
             to_demo(f);
             f.auth_method = "certificate";
         },
         std::nullopt},
        {"nothing stored", Record{{"id", 1}, {"environment", "test"}, {"token_ciphertext", encrypt_secret("")}},
         to_demo, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields start from the same record that the question is asked about, so whatever
        // differs between the two comes from c.typed.
        ProfileFields f = initial_profile_fields(c.stored);
        c.typed(f);
        EXPECT_EQ(environment_change_question(c.stored, f), c.question);
    }
}

TEST(CompanyLogic, CertificateTexts) {
    // The last day is the edge case: days_left of 0 is still reported as OK. The status shortens
    // valid_to to its date, 2026-02-03, while the details show the full time as it stands.
    const Record info = {{"subject", "CN=Alfa"},  {"issuer", "CN=CA"},      {"valid_from", "2025-01-01T00:00:00+00:00"},
                         {"valid_to", "2026-02-03T10:00:00+00:00"}, {"days_left", 0}, {"key_type", "ECDSA"},
                         {"fingerprint_sha256", "AB12"}};
    EXPECT_EQ(certificate_status_ok(info), "OK | ważny do 2026-02-03 | pozostało 0 dni");
    EXPECT_EQ(certificate_details(info),
              "Certyfikat i klucz prywatny: OK\n\nSubject: CN=Alfa\nIssuer: CN=CA\nWażny od: 2025-01-01T00:00:00+00:00\n"
              "Ważny do: 2026-02-03T10:00:00+00:00\nPozostało dni: 0\nTyp klucza: ECDSA\nSHA-256: AB12");
}

TEST(CompanyLogic, TalveronFolderCheck) {
    velk::test::TempDir dir;
    // A path made only of slashes is treated like an empty one, so "///" asks for a folder and is
    // not taken for the root of the file system.
    for (const std::string empty : {"", "   ", "///"})
        EXPECT_EQ(talveron_check(empty).warning, "Najpierw wybierz katalog TALVERON.") << empty;

    // The folder is passed with a closing slash and reported without it. The report for a missing
    // folder has no KSEF line, and the check must not create the folder it was asked about: a
    // mistyped path would otherwise turn into a real one.
    const std::string missing = (dir / "brak").string();
    auto result = talveron_check(missing + "/");
    EXPECT_EQ(result.report, "TALVERON: BRAK — " + missing + "\nQS.DBF: BRAK — " + join(missing, {"QS.DBF"}) +
                                 "\nQS.CDX: BRAK — " + join(missing, {"QS.CDX"}));
    EXPECT_FALSE(stdfs::exists(missing));

    // An existing folder without the register files: the KSEF folders are made anyway; a QS.DBF
    // that is a folder does not count. A second run changes nothing and says the same.
    const std::string tal = (dir / "tal").string();
    // A folder named QS.DBF and a plain file named QS.CDX give BRAK and OK in the same report,
    // which shows that the check asks for a regular file and not merely for an existing name.
    stdfs::create_directories(stdfs::path(tal) / "QS.DBF");
    velk::test::write_text(stdfs::path(tal) / "QS.CDX", "x");
    const std::string want = "TALVERON: OK — " + tal + "\nQS.DBF: BRAK — " + join(tal, {"QS.DBF"}) + "\nQS.CDX: OK — " +
                             join(tal, {"QS.CDX"}) + "\nKSEF: OK — " + join(tal, {"KSEF"});
    EXPECT_EQ(talveron_check(tal).report, want);
    // The test itself made only the two QS entries, so these twelve folders can come only from the
    // check above.
    for (const char* name : {"inbox", "processed", "failed", "invoices", "upo", "pdf", "logs", "ksef_sessions",
                             "ksef_keys", "downloads", "qs_backups", "qs_queue"})
        EXPECT_TRUE(stdfs::is_directory(stdfs::path(tal) / "KSEF" / name)) << name;
    EXPECT_EQ(talveron_check(tal).report, want);

    // A plain file where the KSEF folder belongs.
    const std::string blocked = (dir / "blocked").string();
    stdfs::create_directories(blocked);
    // A file named KSEF cannot hold subfolders, so making KSEF/inbox fails. The failure has to
    // arrive as a line of the report and not as an exception. Only that line is searched for; its
    // leading line break makes sure that it starts a line.
    velk::test::write_text(stdfs::path(blocked) / "KSEF", "plik");
    result = talveron_check(blocked);
    EXPECT_NE(result.report.find("\nKSEF: BŁĄD — Nie można utworzyć folderu " + join(blocked, {"KSEF", "inbox"}) +
                                 ": część ścieżki nie jest folderem"),
              std::string::npos)
        << result.report;
}

TEST(CompanyLogic, ProductionConfirmations) {
    // The NIP is stored with dashes on purpose. The unlock prompt repeats it as stored, the NIP
    // prompt reduces it to its ten digits, and the comparison of the answer has to accept either
    // form.
    const Record company = {{"name", "Alfa"}, {"nip", "123-456-78-90"}, {"auth_method", "xades"}};
    EXPECT_EQ(unlock_prompt(company),
              "UWAGA — ŚRODOWISKO PRODUKCYJNE KSeF\n\nFirma: Alfa\nNIP: 123-456-78-90\nUwierzytelnianie: XADES\n\nPo "
              "odblokowaniu faktury będą mogły być wysyłane do PRODUKCYJNEGO KSeF.\n\nAby kontynuować, wpisz "
              "dokładnie:\nPRODUKCJA");
    EXPECT_EQ(nip_prompt(company), "Wpisz NIP firmy:\n1234567890");
    // Case and surrounding blanks are forgiven, but nothing else: one missing letter or an added
    // exclamation mark is a no.
    for (const auto& [answer, ok] : std::vector<std::pair<std::string, bool>>{
             {"PRODUKCJA", true}, {"  produkcja ", true}, {"", false}, {"PRODUKJA", false}, {"PRODUKCJA!", false}})
        EXPECT_EQ(production_word_confirmed(answer), ok) << answer;
    // The answer and the stored NIP are both reduced to digits before they are compared, so dashes
    // and blanks do not matter. One different digit fails, and so does an empty answer.
    for (const auto& [answer, ok] : std::vector<std::pair<std::string, bool>>{
             {"1234567890", true}, {"123-456-78-90", true}, {"123 456 78 90", true}, {"1234567891", false}, {"", false}})
        EXPECT_EQ(nip_confirmed(answer, company), ok) << answer;
}

// A document is first matched to the company by NIP, then its paths are compared with the local
// ones to word the question. No refusal, a nullopt, means that the document belongs to this
// company.
TEST(CompanyLogic, QsDocumentChecksAndQuestions) {
    const Record company = {{"nip", "1234567890"}};
    EXPECT_FALSE(qs_document_refusal({{"nip", "123-456-78-90"}}, company));
    EXPECT_EQ(qs_document_refusal({{"nip", "9999999999"}}, company),
              "Dokument ustawień QS z serwera dotyczy innej firmy (NIP 9999999999), a nie firmy o NIP 1234567890. Nic "
              "nie zostało zmienione.");
    // A missing, empty or null NIP gets the same refusal, and so does a document that is not an
    // object at all. None of them may pass as a match or throw.
    for (const Record& doc : {Record::object(), Record{{"nip", ""}}, Record{{"nip", nullptr}}, Record::array()})
        EXPECT_NE(qs_document_refusal(doc, company)->find("nie podaje NIP firmy"), std::string::npos) << doc.dump();

    const Record local = {{"nip", "1234567890"},
                          {"qs_dbf_path", "/old/QS.DBF"},
                          {"qs_cdx_path", "/old/QS.CDX"},
                          {"branches", {{{"code", "A01"}, {"qs_dbf_path", "/a/QS.DBF"}, {"qs_cdx_path", "/a/QS.CDX"}},
                                        {{"code", "B02"}, {"qs_dbf_path", "/b/QS.DBF"}, {"qs_cdx_path", "/b/QS.CDX"}}}}};
    // Where the server names a folder but no register files, both paths are derived from the
    // folder: "/new/" becomes /new/QS.DBF and /new/QS.CDX. Codes are matched without regard to
    // case, so "a01" changes the local A01. An entry with an empty code gives no line.
    const Record server = {{"nip", "1234567890"},
                           {"talveron_dir", "/new/"},
                           {"branches",
                            {{{"code", "a01"}, {"qs_dbf_path", "/a2/QS.DBF"}},  // the CDX stays
                             {{"code", "B02"}, {"talveron_dir", "/b"}},          // unchanged
                             {{"code", "C03"}, {"talveron_dir", "/c"}},          // new
                             {{"code", ""}, {"talveron_dir", "/skipped"}}}}};
    // The company's lines come first, then the branches in the server's order, DBF before CDX. B02
    // is missing because the paths derived from "/b" equal its stored ones. That leaves 2 lines
    // for the company, 1 for A01 and 2 for C03.
    EXPECT_EQ(qs_change_lines(local, server),
              (std::vector<std::string>{"Firma — QS.DBF: /old/QS.DBF → " + join("/new", {"QS.DBF"}),
                                        "Firma — QS.CDX: /old/QS.CDX → " + join("/new", {"QS.CDX"}),
                                        "Oddział A01 — QS.DBF: /a/QS.DBF → /a2/QS.DBF",
                                        "Oddział C03 (nowy) — QS.DBF: — → " + join("/c", {"QS.DBF"}),
                                        "Oddział C03 (nowy) — QS.CDX: — → " + join("/c", {"QS.CDX"})}));
    // With a limit of 2, the five lines become two and a closing line that counts the other 5 - 2
    // = 3.
    EXPECT_EQ(qs_change_lines(local, server, 2).back(), "… oraz 3 dalszych zmian");
    const std::string question = qs_download_question(company, local, server);
    // rfind with position 0 tests whether the question starts with this text. The server's
    // branches are counted as sent, 4 with the one that has an empty code, although that one gives
    // no change line.
    EXPECT_EQ(question.rfind("Pobrać i zastosować ustawienia QS dla NIP 1234567890?\n\nOddziały na serwerze: 4\nLokalne "
                             "ścieżki firmy i zgodnych kodów oddziałów zostaną nadpisane.\n\nZmiany ścieżek rejestru QS "
                             "(obecna → nowa):\nFirma — QS.DBF: /old/QS.DBF → ",
                             0),
              0u)
        << question;
    // A document with neither a branch list nor paths counts as 0 branches and no changes; what it
    // leaves out is not read as a wish to clear the local paths.
    EXPECT_EQ(qs_download_question(company, local, {{"nip", "1234567890"}}),
              "Pobrać i zastosować ustawienia QS dla NIP 1234567890?\n\nOddziały na serwerze: 0\nLokalne ścieżki firmy i "
              "zgodnych kodów oddziałów zostaną nadpisane.\n\nŚcieżki rejestru QS pozostaną bez zmian.");
    EXPECT_EQ(qs_upload_question(company, local),
              "Wysłać ustawienia QS dla NIP 1234567890 na serwer serwisowy VELK?\n\nOddziały: 2\nUstawienia staną się "
              "domyślne dla pozostałych komputerów tej firmy.");
}

TEST(CompanyLogic, NotificationsAndBranches) {
    EXPECT_EQ(notification_company_line({{"name", "Alfa"}, {"nip", "1234567890"}}), "Alfa | NIP 1234567890");
    // The order is validation error, send error, success, KSeF events. Without stored values the
    // two errors are on and the other two off. The next record holds the exact opposite, so a
    // default that hid a stored value would show.
    EXPECT_EQ(notification_switches({{"company_id", 1}}), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(notification_switches({{"notify_validation_error", 0}, {"notify_send_error", 0}, {"notify_success", 1},
                                     {"notify_ksef_events", 1}}),
              (std::vector<bool>{false, false, true, true}));

    const Record shared = {{"talveron_dir", "/srv/tal"}};
    const Record bare = {{"talveron_dir", ""}};
    // The branch's own folder comes first, then the company's shared one, marked as the older
    // arrangement, and last the text that asks for configuration.
    EXPECT_EQ(branch_folder_label({{"talveron_dir", "/own"}}, shared), "/own");
    EXPECT_EQ(branch_folder_label({{"talveron_dir", ""}}, shared), "(starszy wspólny) /srv/tal");
    EXPECT_EQ(branch_folder_label(Record::object(), bare), "BRAK — wymaga konfiguracji");

    // Without a folder there is nothing to build on, so the code is ignored and three dashes are
    // shown.
    EXPECT_EQ(branch_preview("  ", "A", "B"), "QS.DBF: —\nQS.CDX: —\nDane KSeF: —");
    EXPECT_EQ(branch_preview("/dane", "ab-1", ""), "QS.DBF: " + join("/dane", {"QS.DBF"}) + "\nQS.CDX: " +
                                                       join("/dane", {"QS.CDX"}) + "\nDane KSeF: " +
                                                       join("/dane", {"KSEF", "AB_1"}));
    // With no code to name the subfolder, the preview uses ODDZIAL, so the data folder never
    // collapses into KSEF itself.
    EXPECT_EQ(branch_preview("/dane", "", ""), "QS.DBF: " + join("/dane", {"QS.DBF"}) + "\nQS.CDX: " +
                                                   join("/dane", {"QS.CDX"}) + "\nDane KSeF: " +
                                                   join("/dane", {"KSEF", "ODDZIAL"}));

    const std::string refusal = "Aktywny oddział musi mieć wskazany główny katalog danych roboczych.";
    // The refusal needs three things at once: the branch is enabled, its own folder is blank and
    // the company has no shared one. Each line below removes one of them, and the save is allowed.
    EXPECT_EQ(branch_save_refusal(true, " ", bare), refusal);
    EXPECT_FALSE(branch_save_refusal(true, " ", shared));
    EXPECT_FALSE(branch_save_refusal(false, "", bare));
    EXPECT_FALSE(branch_save_refusal(true, "/own", bare));
}

TEST(CompanyLogic, ButtonRowsWrap) {
    // The result holds one row number for each button, in order. In a width of 220 two buttons of
    // 100 leave 20, too little for a third, which starts row 1.
    EXPECT_EQ(wrap_rows({100, 100, 100}, 1000, 4), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(wrap_rows({100, 100, 100}, 220, 4), (std::vector<int>{0, 0, 1}));
    // The first button stays in row 0 although it is wider than the space; no empty row is put
    // before it.
    EXPECT_EQ(wrap_rows({500, 100}, 200, 4), (std::vector<int>{0, 1}));  // too wide alone: a row of its own
    EXPECT_EQ(wrap_rows({}, 100, 4), std::vector<int>{});
}
