/*
 * Checks how companies and their branches are stored, which company is active, and how both decide
 * the working folders and the process settings. Rows enter through save_company and
 * save_company_branch, or through a QS document given to apply_server_qs_config, and the tests
 * compare what each route keeps, replaces or refuses. company_branch_context pins a branch to the
 * current thread while its guard lives; company_paths and apply_company_to_settings follow that
 * pin. Steps within a test build on the rows left by earlier ones, so their order matters.
 */
#include "app/companies/branch_tools.hpp"
#include "app/companies/company_folders_error.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/companies/online_config.hpp"
#include "app/sending/automation.hpp"
#include "common/unicode.hpp"
#include "support/app_sandbox.hpp"
#include "support/error_message.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <functional>
#include <thread>

using namespace velk;

namespace {
using test::message_of;
// Gives just what a save needs; id 0 makes a new company. The optional fields stay unset, which
// save_company reads as "not given" and keeps the stored value. The TALVERON folder is plain text,
// so leaving it out means an empty one and drops the stored folder.
SaveCompanyOptions base(long long id, const std::string& env) {
    SaveCompanyOptions o;
    o.company_id = id;
    o.name = "Firma";
    o.nip = "1234567890";
    o.environment = env;
    return o;
}
}  // namespace

// The first options have three faults at once. Each step removes the one just reported, which
// shows the order of the checks: QS mode, then NIP, then name.
TEST(CompanyProfiles, ValidationOrderAndNormalisation) {
    test::AppSandbox box;
    // Returns the save as a callable with its own copy of the options, so that message_of can run
    // it and catch the error.
    auto save = [](SaveCompanyOptions o) { return [o] { save_company(o); }; };
    SaveCompanyOptions o{.name = "  ", .nip = "123", .environment = "test"};
    // The mode must be spelled in lower case; this is refused, not converted. Left unset, it
    // becomes "legacy" for a new company, as checked further down.
    o.qs_write_mode = "LEGACY";
    EXPECT_EQ(message_of(save(o)), "Nieprawidłowy tryb zapisu QS");
    o.qs_write_mode.reset();
    EXPECT_EQ(message_of(save(o)), "NIP musi mieć 10 cyfr");
    // Letters and dashes are dropped before counting, which leaves 11 digits here and 10 in the
    // next attempt.
    o.nip = "PL 123-456-78-901";
    EXPECT_EQ(message_of(save(o)), "NIP musi mieć 10 cyfr");
    o.nip = "PL 123-456-78-90";
    EXPECT_EQ(message_of(save(o)), "Podaj nazwę firmy");
    // None of the refused saves may have left a company behind.
    EXPECT_TRUE(list_companies(false).empty());
    o.name = "  Alfa  ";
    o.auth_method = "  CERTIFICATE ";
    // A slash and a blank follow the folder; both must go, or the paths derived from it would
    // differ from the expected ones.
    o.talveron_dir = (box.root() / "erp" / "F1").string() + "/ ";
    // With a TALVERON folder the register is that folder's QS.DBF, so this path has no effect.
    o.qs_dbf_path = "ignored";
    Record c = save_company(o);
    EXPECT_EQ(c["nip"], "1234567890");
    EXPECT_EQ(c["name"], "Alfa");
    EXPECT_EQ(c["auth_method"], "certificate");
    // Saving a company does not make it active; that takes a switch or the first read of the
    // active company.
    EXPECT_EQ(c["active"], 0);
    EXPECT_EQ(c["prod_send_confirmed"], 0);
    EXPECT_EQ(c["qs_write_mode"], "legacy");
    EXPECT_EQ(c["token_ciphertext"], "");
    EXPECT_EQ(c["talveron_dir"], (box.root() / "erp" / "F1").string());
    EXPECT_EQ(c["qs_dbf_path"], (box.root() / "erp" / "F1" / "QS.DBF").string());
    // The save also creates the working tree, with a key folder of its own for the environment.
    EXPECT_TRUE(std::filesystem::is_directory(box.root() / "erp/F1/KSEF/ksef_keys/test"));
    // Same NIP twice: refused in Polish before anything is written, for a new company and for
    // another one edited to that NIP.
    o.name = "Beta";
    EXPECT_EQ(message_of(save(o)), "Firma o NIP 1234567890 już istnieje.");
    SaveCompanyOptions other{.name = "Gamma", .nip = "2222222222", .environment = "test"};
    other.company_id = save_company(other)["id"].get<long long>();
    // The same NIP written with blanks: the comparison uses the bare digits, so the spelling
    // cannot hide a duplicate.
    other.nip = "123 456 78 90";
    EXPECT_EQ(message_of(save(other)), "Firma o NIP 1234567890 już istnieje.");
    EXPECT_EQ(get_company(*other.company_id)["nip"], "2222222222");
    EXPECT_EQ(list_companies(false).size(), 2u);
    // A company saved again under its own NIP is no duplicate.
    other.nip = "2222222222";
    other.name = "Gamma 2";
    EXPECT_EQ(save_company(other)["name"], "Gamma 2");
}

// Blanks at the ends may belong to a password, so it is kept untrimmed, unlike the token and the
// certificate path. Only a password made of nothing but blanks is read as not given.
TEST(CompanyProfiles, ACertificatePasswordIsStoredAsTyped) {
    test::AppSandbox box;
    SaveCompanyOptions o = base(0, "test");
    o.certificate_password = " hasło z odstępem ";
    Record c = save_company(o);
    EXPECT_EQ(company_certificate_password(c), " hasło z odstępem ");
    o.company_id = c["id"].get<long long>();
    o.certificate_password = "   ";  // blank keeps the stored one
    EXPECT_EQ(company_certificate_password(save_company(o)), " hasło z odstępem ");
    // A trailing tab is part of the new password and must come back unchanged.
    o.certificate_password = "nowe\t";
    EXPECT_EQ(company_certificate_password(save_company(o)), "nowe\t");
}

TEST(CompanyProfiles, AFolderThatCannotBeMadeComesAfterTheCompanyWasStored) {
    test::AppSandbox box;
    // A plain file stands where a folder is needed, so nothing can be created below it, whatever
    // rights the user running the test has.
    test::write_text(box.root() / "plik", "nie folder");
    SaveCompanyOptions o = base(0, "test");
    o.talveron_dir = (box.root() / "plik" / "erp").string();
    std::optional<Record> stored;
    try {
        save_company(o);
        ADD_FAILURE() << "no error";
    } catch (const CompanyFoldersError& e) {
        // The company is written before its folders are made, and the error carries the stored
        // record. Without it a caller would not know the new id, and saving again would run into
        // its own NIP.
        stored = e.company();
        // Only the start of the path is compared, so the test does not depend on which folder of
        // the tree is tried first.
        EXPECT_EQ(std::string(e.what()).rfind("Nie można utworzyć folderu " + o.talveron_dir + "/KSEF/", 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(": część ścieżki nie jest folderem"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(stored);
    ASSERT_EQ(list_companies(false).size(), 1u);
    EXPECT_EQ(list_companies(false)[0]["id"], (*stored)["id"]);
    // Saved again under that id it is the same company.
    o.company_id = (*stored)["id"].get<long long>();
    o.talveron_dir = (box.root() / "erp").string();
    // With the id from the error, the second save updates the stored company and gives it a usable
    // folder.
    EXPECT_EQ(save_company(o)["id"], (*stored)["id"]);
    EXPECT_EQ(list_companies(false).size(), 1u);
}

// Looking at a folder under the TALVERON folder fails, rather than finding nothing (here its KSEF is
// a link to itself; a folder that cannot be searched does the same for a user without rights).
TEST(CompanyProfiles, AFolderThatCannotBeLookedAtIsAFoldersErrorOfTheSaveAndOfTheSwitch) {
    test::AppSandbox box;
    const std::filesystem::path talveron = box.root() / "erp";
    std::filesystem::create_directories(talveron);
    // The target is relative to the link's own folder, so KSEF resolves to itself and a lookup
    // ends with too many links instead of "not found".
    std::filesystem::create_directory_symlink("KSEF", talveron / "KSEF");
    const std::string failed = "Nie można utworzyć folderu " + (talveron / "KSEF").string() + "/";
    const std::string reason = ": za dużo dowiązań w ścieżce";
    SaveCompanyOptions o = base(0, "test");
    o.talveron_dir = talveron.string();
    long long id = 0;
    try {
        save_company(o);
        ADD_FAILURE() << "no error";
    } catch (const CompanyFoldersError& e) {
        // save_company threw and returned nothing, so the id comes out of the error.
        id = e.company()["id"].get<long long>();
        EXPECT_EQ(std::string(e.what()).rfind(failed, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    ASSERT_NE(id, 0);
    EXPECT_EQ(list_companies(false).size(), 1u);
    // Made active: the switch is stored, and the error carries the company as it now is.
    try {
        // Switching prepares the company's folders as well and meets the same link. The switch is
        // stored first, which is why the record in the error already has active set to 1.
        set_active_company(id);
        ADD_FAILURE() << "no error";
    } catch (const CompanyFoldersError& e) {
        EXPECT_EQ(e.company()["id"], id);
        EXPECT_EQ(e.company()["active"], 1);
        EXPECT_EQ(std::string(e.what()).rfind(failed, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    EXPECT_EQ((*get_active_company())["id"], id);
}

// A company without a TALVERON folder keeps the QS register paths a save does not give (the
// company form gives none); paths that came with a TALVERON folder leave when it is given up.
TEST(CompanyProfiles, ASaveKeepsTheQsPathsItDoesNotGive) {
    test::AppSandbox box;
    SaveCompanyOptions o = base(0, "test");
    const long long id = save_company(o)["id"].get<long long>();
    // The paths come in through a QS document without a folder, so they stand on their own and are
    // not derived from anything.
    apply_server_qs_config(id, Record{{"nip", "1234567890"},
                                      {"qs_dbf_path", "/srv/qs/QS.DBF"},
                                      {"qs_cdx_path", "/srv/qs/QS.CDX"}});
    // Reads the row again at each call, so the checks see what was stored and not what
    // save_company returned.
    auto paths = [id] {
        const Record c = get_company(id);
        return std::make_pair(text_of(c, "qs_dbf_path"), text_of(c, "qs_cdx_path"));
    };
    using Paths = std::pair<std::string, std::string>;
    o.company_id = id;
    o.name = "Nowa nazwa";
    save_company(o);
    EXPECT_EQ(get_company(id)["name"], "Nowa nazwa");
    EXPECT_EQ(paths(), Paths("/srv/qs/QS.DBF", "/srv/qs/QS.CDX"));
    // The same save through named options: a null path counts as not given, just like an unset
    // one. The environment changes here too and leaves the paths alone.
    save_company(Record{{"company_id", id}, {"name", "Trzecia"}, {"nip", "1234567890"}, {"environment", "demo"},
                        {"qs_dbf_path", nullptr}});
    EXPECT_EQ(paths(), Paths("/srv/qs/QS.DBF", "/srv/qs/QS.CDX"));
    // A path given is taken, the other kept.
    o.qs_dbf_path = "/srv/inne/QS.DBF";
    save_company(o);
    EXPECT_EQ(paths(), Paths("/srv/inne/QS.DBF", "/srv/qs/QS.CDX"));
    // Unset again, so the saves below give no path. An empty text would be a value, not an
    // omission.
    o.qs_dbf_path.reset();
    const std::filesystem::path folder = box.root() / "erp";
    o.talveron_dir = folder.string();
    save_company(o);
    // The new folder brings both of its own paths and replaces the ones typed before.
    EXPECT_EQ(paths(), Paths((folder / "QS.DBF").string(), (folder / "QS.CDX").string()));
    o.talveron_dir = "";
    save_company(o);
    // Giving up the folder clears the paths derived from it. The typed ones were overwritten and
    // do not return.
    EXPECT_EQ(paths(), Paths("", ""));
}

// One company goes through prod, demo, test and back to prod. What a save keeps depends on whether
// the environment really changed, so each step relies on the state left by the one before.
TEST(CompanyProfiles, UpdateRulesForEnvironmentAndSecrets) {
    test::AppSandbox box;
    SaveCompanyOptions o = base(0, "prod");
    o.token = " tok ";
    o.license_api_key = "lic";
    o.certificate_path = " /c.pfx ";
    o.certificate_password = "pw";
    Record c = save_company(o);
    long long id = c["id"].get<long long>();
    EXPECT_EQ(company_token(c), "tok");
    // The certificate is stored together with the environment it was given for.
    EXPECT_EQ(c["certificate_environment"], "prod");
    EXPECT_EQ(c["ksef_base_url"], "https://api.ksef.mf.gov.pl/v2");
    set_prod_send_confirmed(id, true);

    // " PROD " is production: no change of environment, nothing wiped, still unlocked.
    c = save_company(base(id, " PROD "));
    EXPECT_EQ(c["environment"], "prod");
    // base() gives no token, so the stored one must stay as long as the environment does.
    EXPECT_EQ(company_token(c), "tok");
    EXPECT_EQ(c["certificate_path"], "/c.pfx");
    EXPECT_EQ(c["prod_send_confirmed"], 1);
    EXPECT_EQ(c["auth_method"], "token");
    EXPECT_EQ(c["talveron_dir"], "");

    // A real change of environment wipes the credentials and the unlock, keeps the API key.
    c = save_company(base(id, "demo"));
    EXPECT_EQ(c["environment"], "demo");
    // Credentials belong to one environment, so those of prod must not reach demo.
    EXPECT_EQ(company_token(c), "");
    EXPECT_EQ(c["certificate_path"], "");
    EXPECT_EQ(company_certificate_password(c), "");
    EXPECT_EQ(c["certificate_environment"], "");
    EXPECT_EQ(c["prod_send_confirmed"], 0);
    EXPECT_EQ(company_license_api_key(c), "lic");

    // A change with a new token stores it; a blank token keeps it; an unknown word is "test".
    auto with_token = base(id, "test");
    // The change of environment wipes first and the given token is stored after, so the new one
    // survives.
    with_token.token = "t2";
    c = save_company(with_token);
    EXPECT_EQ(company_token(c), "t2");
    // "preprod" is read as "test", which the company already has. The words are compared after
    // this conversion, so there is no change of environment and no wipe.
    auto blank = base(id, "preprod");
    blank.token = "   ";
    c = save_company(blank);
    EXPECT_EQ(c["environment"], "test");
    EXPECT_EQ(company_token(c), "t2");

    // Back to prod arrives locked; unlock only in prod.
    c = save_company(base(id, "prod"));
    EXPECT_EQ(c["prod_send_confirmed"], 0);
    // Production was unlocked earlier, but leaving prod took that away, so coming back needs a new
    // confirmation.
    EXPECT_FALSE(production_send_allowed(c));
    save_company(base(id, "test"));
    EXPECT_EQ(message_of([&] { set_prod_send_confirmed(id, true); }),
              "Odblokowanie produkcji jest możliwe tylko dla środowiska PROD");
    // The lock concerns production alone: a test company may send although its confirmation is 0.
    EXPECT_TRUE(production_send_allowed(get_company(id)));
    EXPECT_EQ(message_of([] { get_company(999); }), "Nie znaleziono firmy");
    // An id that is not 0 means an update, so an unknown one is refused and does not create a
    // company.
    EXPECT_EQ(message_of([] { save_company(base(999, "test")); }), "Nie znaleziono firmy");

    // QS write mode is written only when passed.
    auto mode = base(id, "test");
    mode.qs_write_mode = "sql";
    mode.qs_sql_executable = " C:/q.exe ";
    c = save_company(mode);
    EXPECT_EQ(c["qs_write_mode"], "sql");
    EXPECT_EQ(c["qs_sql_executable"], "C:/q.exe");
    c = save_company(base(id, "test"));
    // The last save gave no mode, so "sql" stays and is not reset to "legacy".
    EXPECT_EQ(c["qs_write_mode"], "sql");
}

TEST(CompanyProfiles, ListDeleteAndActiveCompany) {
    test::AppSandbox box;
    EXPECT_FALSE(get_active_company().has_value());
    EXPECT_EQ(message_of([] { get_active_company(true); }), "Brak profilu firmy. Dodaj firmę i token KSeF.");
    // The companies get rising ids in the order Zeta, Łada, alfa, Beta, which differs from the
    // order by name. The checks below can therefore tell the two apart.
    auto add = [&](const char* nip, const char* name, bool enabled = true, bool automation = true) {
        SaveCompanyOptions o{.name = name, .nip = nip, .environment = "test"};
        o.enabled = enabled;
        o.automation_enabled = automation;
        return save_company(o)["id"].get<long long>();
    };
    long long z = add("1000000001", "Zeta");
    long long l = add("1000000002", "Łada");
    long long s = add("1000000003", "alfa", false);
    long long m = add("1000000004", "Beta", true, false);
    std::vector<std::string> order;
    for (auto& c : list_companies(false)) order.push_back(c["name"]);
    // Names are compared by their bytes: capitals come before small letters, and Ł, stored as two
    // bytes above ASCII, comes last.
    EXPECT_EQ(order, (std::vector<std::string>{"Beta", "Zeta", "alfa", "Łada"}));
    // Called without an argument, the list leaves out the disabled company, alfa.
    EXPECT_EQ(list_companies().size(), 3u);
    std::vector<long long> auto_ids;
    for (auto& c : list_automation_companies()) auto_ids.push_back(c["id"]);
    // Automation needs both flags: alfa is disabled and Beta has automation off, so neither
    // appears.
    EXPECT_EQ(auto_ids, (std::vector<long long>{z, l}));

    // No company is marked active, so the read picks one itself: Zeta, the first added, although
    // Beta is first by name. It also stores that choice, as the next read shows.
    Record first = *get_active_company();
    EXPECT_EQ(first["id"], z);
    EXPECT_EQ(first["active"], 0);  // as read before the repair
    EXPECT_EQ((*get_active_company())["active"], 1);

    Record switched = set_active_company(l, false);
    // The returned record was read before the switch and still shows 0. The database and the
    // settings already have the new company.
    EXPECT_EQ(switched["active"], 0);
    EXPECT_EQ((*get_active_company())["id"], l);
    EXPECT_EQ(settings().text("ksef_nip"), "1000000002");
    // A disabled company cannot become active, and the refusal leaves the previous one in place.
    EXPECT_EQ(message_of([&] { set_active_company(s); }), "Nie znaleziono aktywnej firmy");
    EXPECT_EQ((*get_active_company())["id"], l);

    // Removing: refused with invoices, branches go with the company, unknown id is fine.
    get_connection().execute("INSERT INTO invoices (company_id, xml_path, status) VALUES (?, 'a', 'x')", {m});
    // Beta has an invoice from the insert above, and that history must not lose its company.
    EXPECT_EQ(message_of([&] { delete_company(m); }),
              "Nie można usunąć firmy z historią faktur. Wyłącz ją zamiast usuwać.");
    save_company_branch({.company_id = z, .code = "A", .name = "A"});
    delete_company(z);
    EXPECT_TRUE(list_company_branches(z).empty());
    // Removing an unknown company is not an error, so repeating a removal does no harm.
    delete_company(12345);
    // A null method, as an older row may have, is read as "token".
    EXPECT_EQ(company_auth_method(Record{{"auth_method", nullptr}}), "token");
}

// Every switch the database takes gets the next number of one order, stored with the mark: the
// window tells by it which of two switches came last. A refused switch stores nothing, and the
// number never goes back, also when the company of the last switch is removed.
TEST(CompanyProfiles, EverySwitchIsStoredWithTheNextNumberOfItsOrder) {
    test::AppSandbox box;
    // Zero means that no switch has been made. Both companies are added with make_active false, so
    // the setup does not use up a number.
    EXPECT_EQ(company_switch_order(), 0);
    const long long a = box.add_company("1000000001", {.name = "Alfa", .make_active = false})["id"].get<long long>();
    const long long b = box.add_company("1000000002", {.name = "Beta", .make_active = false})["id"].get<long long>();
    long long first = 0, second = 0, refused = 0;
    set_active_company(a, false, &first);
    EXPECT_GT(first, 0);
    EXPECT_EQ(company_switch_order(), first);
    set_active_company(b, false, &second);
    EXPECT_GT(second, first);
    EXPECT_EQ(company_switch_order(), second);
    // The out parameter is written for a stored switch only, so after a refusal it still holds the
    // caller's 0.
    EXPECT_THROW(set_active_company(12345, false, &refused), ValueError);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(company_switch_order(), second);
    // Removes the company that received the highest number. If the next number were worked out
    // from the remaining rows, the third switch could repeat the second one's.
    delete_company(b);
    long long third = 0;
    set_active_company(a, false, &third);
    EXPECT_GT(third, second);
    EXPECT_EQ(company_switch_order(), third);
}

TEST(Branches, SaveMergeAndDelete) {
    test::AppSandbox box;
    long long cid = box.add_company("1234567890")["id"];
    // Code and name are trimmed and the code put in capitals, while the QS path is stored exactly
    // as given.
    Record b = save_company_branch({.company_id = cid, .code = " h32 ", .name = " Centrala ", .qs_dbf_path = " x.dbf "});
    EXPECT_EQ(b["code"], "H32");
    EXPECT_EQ(b["name"], "Centrala");
    EXPECT_EQ(b["qs_dbf_path"], " x.dbf ");
    // merge_by_code looks the branch up by its code and updates it, so the id and creation time
    // stay. Its new folder replaces the typed register path with derived ones.
    Record merged = save_company_branch(
        {.company_id = cid, .code = "h32", .name = "Hala", .talveron_dir = "/erp/h32/", .merge_by_code = true});
    EXPECT_EQ(merged["id"], b["id"]);
    EXPECT_EQ(merged["created_at"], b["created_at"]);
    EXPECT_EQ(merged["talveron_dir"], "/erp/h32");
    EXPECT_EQ(merged["qs_cdx_path"], "/erp/h32/QS.CDX");
    save_company_branch({.company_id = cid, .code = "B1", .name = "b"});
    save_company_branch({.company_id = cid, .code = "A10", .name = "a"});
    save_company_branch({.company_id = cid, .code = "A2", .name = "a"});
    std::vector<std::string> codes;
    for (auto& r : list_company_branches(cid)) codes.push_back(r["code"]);
    // Codes are sorted as text, not as numbers: "A10" comes before "A2" because '1' sorts before
    // '2'.
    EXPECT_EQ(codes, (std::vector<std::string>{"A10", "A2", "B1", "H32"}));
    EXPECT_EQ(message_of([&] { save_company_branch({.company_id = cid, .code = " ", .name = "x"}); }), "Podaj kod oddziału");
    EXPECT_EQ(message_of([&] { save_company_branch({.company_id = cid, .code = "x", .name = ""}); }), "Podaj nazwę oddziału");
    EXPECT_EQ(message_of([&] { save_company_branch({.company_id = 77, .code = "x", .name = "x"}); }), "Nie znaleziono firmy");
    // A branch id that is given but unknown is refused and does not create a branch.
    EXPECT_EQ(message_of([&] { save_company_branch({.company_id = cid, .branch_id = 999, .code = "x", .name = "x"}); }),
              "Nie znaleziono oddziału firmy");
    // Editing to another branch's code is refused in Polish; nothing changes.
    EXPECT_EQ(message_of([&] {
                  save_company_branch({.company_id = cid, .branch_id = b["id"].get<long long>(), .code = "b1", .name = "x"});
              }),
              "Oddział o kodzie B1 już istnieje.");
    EXPECT_EQ(get_company_branch(b["id"])["code"], "H32");
    delete_company_branch(b["id"]);
    // Removing a branch twice is an error, unlike removing a company that is not there.
    EXPECT_EQ(message_of([&] { delete_company_branch(b["id"]); }), "Nie znaleziono oddziału");
}

// A branch save keeps the QS paths its caller does not give: the editor gives none, so paths a
// QS document stored survive a change of name or of the enabled switch. Paths that came with a
// folder of the branch's own leave when that folder is dropped.
TEST(Branches, ASaveKeepsTheQsPathsItDoesNotGive) {
    test::AppSandbox box;
    // The company gets no folder, so the paths in this test can come only from the branch, its
    // folder or the QS document.
    const long long cid = box.add_company("1234567890", {.talveron_dir = ""})["id"];
    const long long id = save_company_branch({.company_id = cid, .code = "KRK", .name = "Kraków"})["id"];
    const std::string own = (box.root() / "erp" / "krk").string();
    const std::string own_dbf = (std::filesystem::path(own) / "QS.DBF").string();
    const std::string own_cdx = (std::filesystem::path(own) / "QS.CDX").string();
    using Paths = std::pair<std::string, std::string>;
    // One case is a starting point, one edit and the result. The edit is laid over the options the
    // branch editor would send, so it contains just what differs from them.
    struct Case {
        const char* what;
        std::string folder;  // the branch's own folder before the save; "" has the QS document's paths
        std::function<void(SaveBranchOptions&)> change;
        Paths stored;
    };
    // An unset path keeps the stored one and an empty path clears it. When the folder is dropped,
    // its derived paths go, but a path given in the same save stays, blanks included: the last
    // case ends with an empty DBF path and " /srv/x/QS.CDX ".
    const Case cases[] = {
        {"a new name", "", [](SaveBranchOptions& o) { o.name = "Kraków Nowa Huta"; },
         {"/srv/krk/QS.DBF", "/srv/krk/QS.CDX"}},
        {"switched off", "", [](SaveBranchOptions& o) { o.enabled = false; }, {"/srv/krk/QS.DBF", "/srv/krk/QS.CDX"}},
        {"one path given", "", [](SaveBranchOptions& o) { o.qs_dbf_path = "/srv/inne/QS.DBF"; },
         {"/srv/inne/QS.DBF", "/srv/krk/QS.CDX"}},
        {"empty paths given", "",
         [](SaveBranchOptions& o) {
             o.qs_dbf_path = "";
             o.qs_cdx_path = "";
         },
         {"", ""}},
        {"a folder given", "", [&](SaveBranchOptions& o) { o.talveron_dir = own + "/"; }, {own_dbf, own_cdx}},
        {"its folder kept, a new name", own, [](SaveBranchOptions& o) { o.name = "Kraków Nowa Huta"; },
         {own_dbf, own_cdx}},
        {"its folder dropped", own, [](SaveBranchOptions& o) { o.talveron_dir = ""; }, {"", ""}},
        {"its folder dropped, a path given", own,
         [](SaveBranchOptions& o) {
             o.talveron_dir = "";
             o.qs_cdx_path = " /srv/x/QS.CDX ";
         },
         {"", " /srv/x/QS.CDX "}},
    };
    for (const Case& c : cases) {
        // Resets the row with plain SQL. A reset through save_company_branch would obey the very
        // rules under test and could carry paths over from the previous case.
        get_connection().execute(
            "UPDATE company_branches SET name = 'Kraków', enabled = 1, talveron_dir = '', qs_dbf_path = '', "
            "qs_cdx_path = '' WHERE id = ?",
            {id});
        // Without a folder the paths are stored by a QS document, which finds the branch by "krk"
        // in lower case. With a folder they are derived by an ordinary save.
        if (c.folder.empty())
            apply_server_qs_config(cid, Record{{"nip", "1234567890"},
                                               {"branches",
                                                {{{"code", "krk"},
                                                  {"name", "Kraków"},
                                                  {"qs_dbf_path", "/srv/krk/QS.DBF"},
                                                  {"qs_cdx_path", "/srv/krk/QS.CDX"}}}}});
        else
            save_company_branch({.company_id = cid, .branch_id = id, .code = "KRK", .name = "Kraków",
                                 .talveron_dir = c.folder});
        // What the branch editor gives: the branch as it stands, no QS paths.
        SaveBranchOptions o{.company_id = cid, .branch_id = id, .code = "krk", .name = "Kraków",
                            .talveron_dir = c.folder};
        // The edit comes last, so it overrides the editor's values. The checks on name and enabled
        // below show that the rest of the options was stored as well.
        c.change(o);
        const Record saved = save_company_branch(o);
        EXPECT_EQ(Paths(text_of(saved, "qs_dbf_path"), text_of(saved, "qs_cdx_path")), c.stored) << c.what;
        EXPECT_EQ(saved["name"], o.name) << c.what;
        EXPECT_EQ(saved["enabled"], o.enabled ? 1 : 0) << c.what;
    }
}

// A new branch never takes over the branch that has its code; a QS document, which applies
// branch settings by code, still merges into it.
TEST(Branches, ANewBranchWithATakenCodeIsRefusedAndTheQsDocumentStillMerges) {
    test::AppSandbox box;
    const long long cid = box.add_company("1234567890", {.talveron_dir = ""})["id"];
    const Record waw = save_company_branch({.company_id = cid, .code = "WAW", .name = "Warszawa", .talveron_dir = "/erp/waw"});
    // Turns the full rows into text, so a refused save that touched even one field would make the
    // comparison fail.
    auto stored = [cid] {
        std::string out;
        for (const auto& b : list_company_branches(cid)) out += to_compact(b) + "\n";
        return out;
    };
    const std::string before = stored();
    // Four spellings of one code: case and surrounding blanks, tabs or line ends make no
    // difference.
    for (const char* code : {"WAW", "waw", " waw ", "\twAw\n"}) {
        EXPECT_EQ(message_of([&] { save_company_branch({.company_id = cid, .code = code, .name = "Inny"}); }),
                  "Oddział o kodzie WAW już istnieje.")
            << code;
        // A branch id of 0 means a new branch just as a missing one does, and must not be a way
        // around the check.
        EXPECT_THROW(save_company_branch({.company_id = cid, .branch_id = 0, .code = code, .name = "Inny",
                                          .qs_dbf_path = "/x/QS.DBF"}),
                     ValueError)
            << code;
        EXPECT_EQ(stored(), before) << code;
    }
    // The code is the company's own: another company may have it.
    const long long other = box.add_company("2222222222", {.talveron_dir = "", .make_active = false})["id"];
    EXPECT_EQ(save_company_branch({.company_id = other, .code = "waw", .name = "Obca"})["code"], "WAW");

    // The document gives just a code and a name, so the folder, paths and creation time of the
    // stored branch have to survive the merge.
    apply_server_qs_config(cid, Record{{"nip", "1234567890"}, {"branches", {{{"code", " waw "}, {"name", "Warszawa Nowa"}}}}});
    const auto branches = list_company_branches(cid);
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(branches[0]["id"], waw["id"]);
    EXPECT_EQ(branches[0]["created_at"], waw["created_at"]);
    EXPECT_EQ(branches[0]["name"], "Warszawa Nowa");
    EXPECT_EQ(branches[0]["talveron_dir"], "/erp/waw");
    EXPECT_EQ(branches[0]["qs_dbf_path"], waw["qs_dbf_path"]);
}

// A QS document may store a register apart from the branch's own folder (it named paths but no
// folder). Saves that keep that folder keep those paths stored, but the write-back uses the
// folder's own register while the folder stays; another folder brings its own register, and a
// folder given up leaves the stored paths in use.
TEST(Branches, ASaveThatKeepsTheFolderKeepsTheRegisterStoredWithIt) {
    test::AppSandbox box;
    const long long cid = box.add_company("1234567890", {.talveron_dir = ""})["id"];
    const long long id =
        save_company_branch({.company_id = cid, .code = "KRK", .name = "Kraków", .talveron_dir = "/srv/a"})["id"];
    using Paths = std::pair<std::string, std::string>;
    // The two registers that must be told apart: the one named by the document and the one derived
    // from the branch's folder /srv/a.
    const Paths from_document{"/srv/krk/QS.DBF", "/srv/krk/QS.CDX"};
    const Paths folder_a{"/srv/a/QS.DBF", "/srv/a/QS.CDX"};
    // "stored" is what the row holds after the save and "written" is the register used for writing
    // KSeF numbers. The two may differ while the folder stays.
    struct Case {
        const char* what;
        std::function<void(SaveBranchOptions&)> change;
        Paths stored, written;
    };
    // Folders are compared after trimming, so " /srv/a/ " is no change and the document's paths
    // stay stored. Paths given while the folder is kept lose to it, and the row then holds the
    // folder's own. Once the folder is dropped, given and stored paths mix: the last case takes
    // DBF from the save and CDX from the document.
    const Case cases[] = {
        {"a new name", [](SaveBranchOptions& o) { o.name = "Kraków Nowa Huta"; }, from_document, folder_a},
        {"switched off", [](SaveBranchOptions& o) { o.enabled = false; }, from_document, folder_a},
        {"the same folder written again", [](SaveBranchOptions& o) { o.talveron_dir = " /srv/a/ "; }, from_document,
         folder_a},
        {"another folder", [](SaveBranchOptions& o) { o.talveron_dir = "/srv/b"; },
         {"/srv/b/QS.DBF", "/srv/b/QS.CDX"}, {"/srv/b/QS.DBF", "/srv/b/QS.CDX"}},
        {"the folder dropped", [](SaveBranchOptions& o) { o.talveron_dir = ""; }, from_document, from_document},
        {"paths given with the folder kept",
         [](SaveBranchOptions& o) {
             o.qs_dbf_path = "/srv/x/QS.DBF";
             o.qs_cdx_path = "/srv/x/QS.CDX";
         },
         folder_a, folder_a},
        {"the folder dropped, one path given",
         [](SaveBranchOptions& o) {
             o.talveron_dir = "";
             o.qs_dbf_path = "/srv/x/QS.DBF";
         },
         {"/srv/x/QS.DBF", "/srv/krk/QS.CDX"}, {"/srv/x/QS.DBF", "/srv/krk/QS.CDX"}},
    };
    for (const Case& c : cases) {
        // Puts the branch back into folder /srv/a with that folder's paths, because cases before
        // this one may have changed folder, name or switch.
        get_connection().execute(
            "UPDATE company_branches SET name = 'Kraków', enabled = 1, talveron_dir = '/srv/a', "
            "qs_dbf_path = '/srv/a/QS.DBF', qs_cdx_path = '/srv/a/QS.CDX' WHERE id = ?",
            {id});
        apply_server_qs_config(cid, Record{{"nip", "1234567890"},
                                           {"branches",
                                            {{{"code", "krk"},
                                              {"name", "Kraków"},
                                              {"qs_dbf_path", from_document.first},
                                              {"qs_cdx_path", from_document.second}}}}});
        const Record imported = get_company_branch(id);
        // These assertions confirm the starting point: the document's paths are stored, the folder
        // is unchanged, and the write-back still picks the folder's register. Without that
        // difference the cases would prove nothing.
        ASSERT_EQ(imported["talveron_dir"], "/srv/a") << c.what;
        ASSERT_EQ(Paths(text_of(imported, "qs_dbf_path"), text_of(imported, "qs_cdx_path")), from_document) << c.what;
        const RegisterPaths before = KsefAutomation::register_paths_for(
            active_company_context(), OnlineBranchConfig().resolve("KRK/7/2025"));
        ASSERT_EQ(Paths(before.dbf_path, before.cdx_path), folder_a) << c.what;
        // What the branch editor gives: the branch as it stands, no QS paths.
        SaveBranchOptions o{.company_id = cid, .branch_id = id, .code = "KRK", .name = "Kraków", .talveron_dir = "/srv/a"};
        c.change(o);
        const Record saved = save_company_branch(o);
        EXPECT_EQ(Paths(text_of(saved, "qs_dbf_path"), text_of(saved, "qs_cdx_path")), c.stored) << c.what;
        EXPECT_EQ(saved["name"], o.name) << c.what;
        EXPECT_EQ(saved["enabled"], o.enabled ? 1 : 0) << c.what;
        // A branch switched off is not found by resolve(), which would throw, so there is no
        // register to compare.
        if (!o.enabled) continue;
        // The register the send writes the branch's KSeF numbers into.
        const RegisterPaths written = KsefAutomation::register_paths_for(
            active_company_context(), OnlineBranchConfig().resolve("KRK/7/2025"));
        EXPECT_EQ(Paths(written.dbf_path, written.cdx_path), c.written) << c.what;
    }
}

// A code is one code whatever Unicode form it was typed in: "WA\u0328W" (A with a combining
// ogonek), "WĄW", lower case or with blanks are all the code WĄW, also against a row stored in a
// decomposed form before codes were composed.
TEST(Branches, ACodeIsTheSameCodeInEveryUnicodeForm) {
    test::AppSandbox box;
    const long long cid = box.add_company("1234567890", {.talveron_dir = ""})["id"];
    const std::string composed = "W\u0104W";      // WĄW
    const std::string decomposed = "WA\u0328W";  // W, A, combining ogonek, W
    // The last form starts with a no-break space, so trimming has to know Unicode blanks and not
    // just ASCII ones.
    const char* forms[] = {"WA\u0328W", "W\u0104W", "w\u0105w", "wa\u0328w", " WA\u0328W\t", "\u00a0w\u0105w "};
    // The first round meets a row stored in the composed form, the second one in the decomposed
    // form. The same expectations hold for both.
    for (const bool stored_decomposed : {false, true}) {
        // Removes the branch of the previous round, whose code would make the save below a
        // duplicate.
        for (const auto& b : list_company_branches(cid)) delete_company_branch(b["id"]);
        const long long id = save_company_branch(
            {.company_id = cid, .code = "wa\u0328w", .name = "Warszawa", .talveron_dir = "/erp/waw"})["id"];
        // The save was given the decomposed lower-case form, so the code is both composed and put
        // in capitals before it is stored.
        EXPECT_EQ(get_company_branch(id)["code"], composed);
        if (stored_decomposed)  // a row kept from before: its code in the decomposed form
            get_connection().execute("UPDATE company_branches SET code = ? WHERE id = ?", {decomposed, id});
        const std::string how = stored_decomposed ? "stored decomposed" : "stored composed";
        int n = 0;
        for (const char* form : forms) {
            // Each form gets a name of its own. A document that failed to reach the branch would
            // leave the previous name and be noticed.
            const std::string name = "Warszawa " + std::to_string(++n);
            const auto list_before = to_compact(Record(list_company_branches(cid)));
            EXPECT_EQ(message_of([&] { save_company_branch({.company_id = cid, .code = form, .name = "Inny"}); }),
                      "Oddział o kodzie " + composed + " już istnieje.")
                << how << " / " << form;
            // A second branch is needed to try the other way to a duplicate, by editing. It is
            // removed again before the list is compared with the copy taken above.
            const long long other = save_company_branch({.company_id = cid, .code = "GD", .name = "Gdańsk"})["id"];
            EXPECT_EQ(message_of([&] {
                          save_company_branch({.company_id = cid, .branch_id = other, .code = form, .name = "Gdańsk"});
                      }),
                      "Oddział o kodzie " + composed + " już istnieje.")
                << how << " / " << form;
            delete_company_branch(other);
            // Neither refused save may change the existing row, nor rewrite a decomposed code
            // along the way.
            EXPECT_EQ(to_compact(Record(list_company_branches(cid))), list_before) << how << " / " << form;

            // The QS document merges into the same branch.
            apply_server_qs_config(cid, Record{{"nip", "1234567890"},
                                               {"branches", {{{"code", form}, {"name", name}}}}});
            auto branches = list_company_branches(cid);
            // One branch means that the document merged; a second one would mean that it took the
            // form for a new code.
            ASSERT_EQ(branches.size(), 1u) << how << " / " << form;
            EXPECT_EQ(branches[0]["id"], id) << how << " / " << form;
            EXPECT_EQ(branches[0]["name"], name) << how << " / " << form;
            EXPECT_EQ(branches[0]["talveron_dir"], "/erp/waw") << how << " / " << form;

            // Recognition, labels and the pin find it.
            EXPECT_EQ(branch_label(unicode::to_lower(form)), name) << how << " / " << form;
            ASSERT_TRUE(local_branch(cid, form)) << how << " / " << form;
            EXPECT_EQ(local_branch(cid, form)->at("id"), id) << how << " / " << form;
            {
                // The pin lives to the end of this block, so the checks after it run without a
                // pinned branch.
                auto pin = company_branch_context(form);
                EXPECT_EQ(current_branch_code(), composed) << how << " / " << form;
                // The folder name is the code without its accents, so all the forms lead to one
                // folder, WAW.
                EXPECT_EQ(company_paths()["inbox"], "/erp/waw/KSEF/WAW/inbox") << how << " / " << form;
            }
            EXPECT_EQ(OnlineBranchConfig().folder_codes(), std::vector<std::string>{"w\u0105w"}) << how << " / " << form;
            // The merge has stored the code in the composed form, so the decomposed one must be
            // put back or the remaining forms would meet a different row.
            if (stored_decomposed)  // keep the old row's form for the next look-alike
                get_connection().execute("UPDATE company_branches SET code = ? WHERE id = ?", {decomposed, id});
        }
    }

    // Two look-alike rows kept from before (the decomposed one first): a document names the one
    // already in the composed form, and storing that form collides with nothing.
    for (const auto& b : list_company_branches(cid)) delete_company_branch(b["id"]);
    // Inserted with SQL because a save would refuse the second look-alike. To the database the
    // codes are different texts, as their bytes differ.
    get_connection().execute("INSERT INTO company_branches (company_id, code, name) VALUES (?, ?, 'Stary')",
                             {cid, decomposed});
    get_connection().execute("INSERT INTO company_branches (company_id, code, name) VALUES (?, ?, 'Warszawa')",
                             {cid, composed});
    // Compares the bytes of the code, so it finds the composed row, which is the second one
    // inserted.
    const long long own = get_connection()
                              .query_one("SELECT id FROM company_branches WHERE company_id = ? AND code = ?", {cid, composed})
                              ->at("id")
                              .get<long long>();
    apply_server_qs_config(cid, Record{{"nip", "1234567890"}, {"branches", {{{"code", "wa\u0328w"}, {"name", "Nowa"}}}}});
    // Had the document picked the first look-alike, composing its code would have clashed with
    // this row. Both rows are still there afterwards.
    EXPECT_EQ(get_company_branch(own)["name"], "Nowa");
    EXPECT_EQ(list_company_branches(cid).size(), 2u);
}

TEST(Branches, FolderNamesAndDerivedPaths) {
    // Accents are removed and ß becomes SS, but Ł has no plain letter under an accent and
    // disappears: ŁÓDŹ gives ODZ. Other characters turn into one underscore, trimmed at the ends.
    // The name is used only for an empty code, so "---" gives ODDZIAL although a name is there.
    // Names Windows reserves for devices get a suffix, also when they appear only after cleaning,
    // as with "NUL-".
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"h32", "", "H32"},           {" h-32 / a ", "", "H_32_A"},  {"Kraków 2", "", "KRAKOW_2"},
        {"Gdańsk", "", "GDANSK"},     {"straße", "", "STRASSE"},     {"ŁÓDŹ", "", "ODZ"},
        {"ÓDŹ", "", "ODZ"},           {"_A_", "", "A"},              {"---", "Kraków", "ODDZIAL"},
        {"", "Oddział Łódź", "ODDZIA_ODZ"}, {"", "", "ODDZIAL"},     {"con", "", "CON_ODDZIAL"},
        {"Lpt1", "", "LPT1_ODDZIAL"}, {"COM10", "", "COM10"},        {"NUL-", "", "NUL_ODDZIAL"},
    };
    for (auto [code, name, expected] : cases) EXPECT_EQ(branch_folder_name(code, name), expected) << code << "/" << name;
    // A blank or a lone slash is no folder. Deriving from it would otherwise give paths at the
    // root of the disk, such as /QS.DBF.
    for (const char* empty : {"", "   ", "\\", "/"}) {
        Record d = derived_talveron_paths(empty);
        for (auto& [k, v] : d.items()) EXPECT_EQ(v, "") << k;
    }
    // Backslashes and blanks at the end are removed in any mix, while those inside a Windows path
    // stay.
    EXPECT_EQ(normalize_talveron_dir("C:\\ERP\\F1\\ "), "C:\\ERP\\F1");
}

TEST(WorkingFolders, CompanyTreeBranchPinAndFallbacks) {
    test::AppSandbox box;
    Record c = box.add_company("1234567890", {.name = "F1", .environment = "prod", .talveron_dir = "/erp/f1/ "});
    long long cid = c["id"];
    Record p = company_paths();
    EXPECT_EQ(p["inbox"], "/erp/f1/KSEF/inbox");
    EXPECT_EQ(p["qs_queue"], "/erp/f1/KSEF/qs_queue");
    // Logs and keys are kept apart by environment; the inbox and the QS queue are shared by them.
    EXPECT_EQ(p["logs"], "/erp/f1/KSEF/logs/prod");
    EXPECT_EQ(p["ksef_keys"], "/erp/f1/KSEF/ksef_keys/prod");
    EXPECT_EQ(p.size(), 12u);

    // Three kinds of branch for the steps below: one with a folder, one without, and one that has
    // a folder but is switched off.
    save_company_branch({.company_id = cid, .code = "H32", .name = "Hala 32", .talveron_dir = "/erp/h32"});
    save_company_branch({.company_id = cid, .code = "N1", .name = "Nowy"});
    save_company_branch({.company_id = cid, .code = "OFF", .name = "x", .enabled = false, .talveron_dir = "/erp/off"});
    EXPECT_EQ(current_branch_code(), "");
    {
        auto outer = company_branch_context(" h32 ");
        EXPECT_EQ(current_branch_code(), "H32");
        // A branch's tree has one level more than the company's, the branch's folder name. Two
        // branches can thus share a TALVERON folder without mixing their files.
        EXPECT_EQ(company_paths(c)["inbox"], "/erp/h32/KSEF/H32/inbox");
        std::string other_thread = "?";
        // join() finishes the thread before its answer is read. A new thread starts without a pin,
        // so work handed to another thread has to set its own.
        std::thread([&] { other_thread = current_branch_code(); }).join();
        EXPECT_EQ(other_thread, "");
        try {
            auto inner = company_branch_context("n1");
            // The company has a usable folder here, but a pinned branch without one is an error
            // and does not fall back to it. Otherwise the branch's files would land among the
            // company's.
            EXPECT_EQ(message_of([&] { company_paths(c); }),
                      "Brak głównego katalogu danych roboczych oddziału N1 — Nowy.");
            // Leaves the block by an exception to show that the inner pin is undone during
            // unwinding and the outer one is back.
            throw std::runtime_error("x");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(current_branch_code(), "H32");
        {
            // An empty code lifts the pin for this block, and the company's own tree applies
            // again.
            auto cleared = company_branch_context("");
            EXPECT_EQ(company_paths(c)["inbox"], "/erp/f1/KSEF/inbox");
        }
        auto off = company_branch_context("off");
        // A branch that is switched off is treated like one without configuration, although it has
        // a folder.
        EXPECT_EQ(message_of([&] { company_paths(c); }), "Brak lokalnej konfiguracji oddziału OFF.");
    }
    EXPECT_EQ(current_branch_code(), "");

    // Without its own folder the company uses the first enabled branch that has one.
    SaveCompanyOptions o = base(cid, "prod");
    // base() gives no TALVERON folder, so this save drops /erp/f1 from the company.
    o.name = "F1";
    c = save_company(o);
    EXPECT_EQ(company_paths(c)["inbox"], "/erp/h32/KSEF/H32/inbox");
    // company_root does not use the branches as company_paths does: without a folder of the
    // company's own it raises an error.
    EXPECT_EQ(message_of([&] { company_root(c); }), "Brak katalogu TALVERON dla firmy F1 (NIP 1234567890).");
    Record bare = box.add_company("2222222222", {.name = "Gola", .talveron_dir = "", .make_active = false});
    EXPECT_EQ(message_of([&] { company_paths(bare); }),
              "Brak skonfigurowanego katalogu danych roboczych oddziału dla firmy Gola (NIP 2222222222).");
    // Where company_paths raises an error, this call just has nothing to create and returns an
    // empty result.
    EXPECT_TRUE(ensure_configured_dirs(bare).empty());
}

TEST(ApplyCompany, WritesCompanyKeysAndFollowsThePin) {
    test::AppSandbox box;
    std::string f1 = (box.root() / "F1").string();
    // Adding the company makes it active and applies it, so the settings can be read straight
    // away. "Prod" becomes "prod" on the way.
    Record c = box.add_company("1234567890", {.environment = "Prod", .token = "tok", .talveron_dir = f1});
    // A reference to the live settings, so the checks after each later step see what that step
    // wrote.
    Settings& s = settings();
    EXPECT_EQ(s.text("app_env"), "prod");
    EXPECT_EQ(s.text("ksef_token"), "tok");
    EXPECT_EQ(s.text("ksef_nip"), "1234567890");
    EXPECT_EQ(s.text("ksef_base_url"), "https://api.ksef.mf.gov.pl/v2");
    EXPECT_EQ(s.text("ksef_qr_base_url"), "https://qr.ksef.mf.gov.pl");
    EXPECT_EQ(s.text("ksef_public_key_path"), f1 + "/KSEF/ksef_keys/prod/ksef_token_public_key.pem");
    EXPECT_EQ(s.text("qs_queue_path"), f1 + "/KSEF/qs_queue/pending.csv");
    EXPECT_EQ(s.text("qs_dbf_backup_dir"), f1 + "/KSEF/qs_backups");
    EXPECT_EQ(s.text("qs_dbf_path"), f1 + "/QS.DBF");
    EXPECT_EQ(s.text("qs_write_mode"), "legacy");

    long long cid = c["id"];
    // The branch is given a folder and a register outside it. The folder decides, so the settings
    // below show /d/h32/QS.DBF.
    save_company_branch({.company_id = cid, .code = "H32", .name = "Hala", .talveron_dir = "/d/h32",
                         .qs_dbf_path = "/other.dbf"});
    {
        auto pin = company_branch_context("H32");
        // Without an argument the active company is applied, and the pin sends its queue and
        // register to the branch's tree.
        apply_company_to_settings();
        EXPECT_EQ(s.text("qs_queue_path"), "/d/h32/KSEF/H32/qs_queue/pending.csv");
        EXPECT_EQ(s.text("qs_dbf_path"), "/d/h32/QS.DBF");
    }

    // Overrides of the address table are read at application time.
    {
        // The variable is set after the start of the program and still counts. It is put back at
        // the end of the block, so the checks below see the usual addresses.
        test::ScopedEnv prod_url("VELK_KSEF_API_URL_PROD", "https://127.0.0.1:9443/v2");
        apply_company_to_settings(c);
        EXPECT_EQ(s.text("ksef_base_url"), "https://127.0.0.1:9443/v2");
    }

    // A company without any working tree: its identity is applied, the previous company's files are not kept.
    Record bare = box.add_company("2222222222", {.talveron_dir = "", .make_active = false});
    // Set by SQL to have a company with a register path but no folder. Even this path is not
    // applied, as the loop below expects an empty one.
    get_connection().execute("UPDATE companies SET qs_dbf_path = '/typed.dbf' WHERE id = ?", {bare["id"]});
    apply_company_to_settings(get_company(bare["id"]));
    EXPECT_EQ(s.text("ksef_nip"), "2222222222");
    EXPECT_EQ(s.text("app_env"), "test");
    // These keys must be emptied, not left alone, or work for this company would go into the
    // previous company's queue and register.
    for (const char* key : {"ksef_public_key_path", "ksef_symmetric_public_key_path", "qs_queue_path",
                            "qs_dbf_backup_dir", "qs_dbf_path", "qs_cdx_path"})
        EXPECT_EQ(s.text(key), "") << key;
}

TEST(ActiveSummary, ConfiguredAndNot) {
    test::AppSandbox box;
    EXPECT_EQ(to_compact(active_company_summary()), "{\"configured\": false}");
    Record c = box.add_company("1234567890", {.token = "t"});
    // A save would turn an empty environment into "test", so it is emptied by SQL. The summary has
    // to read it the same way.
    get_connection().execute("UPDATE companies SET environment = '' WHERE id = ?", {c["id"]});
    Record s = active_company_summary();
    EXPECT_EQ(s["environment"], "test");
    // The summary tells that there is a token without showing the token.
    EXPECT_EQ(s["token_status"], "skonfigurowany");
    EXPECT_EQ(s["qs_dbf_path"], (box.root() / "erp/1234567890/QS.DBF").string());
    EXPECT_EQ(s["paths"].size(), 12u);
}

TEST(BranchRecognition, PrefixesDetectionAndLabels) {
    // The prefix is the run of letters and digits before the first slash, dash or underscore, or
    // the whole text when there is none. A blank, a dot or a letter outside ASCII before that
    // point means no prefix, so "FV 2025/1" gives an empty one.
    const std::pair<const char*, const char*> prefixes[] = {
        {"FV/2025/001", "FV"}, {" gd-15/2025 ", "GD"}, {"H32_0001", "H32"}, {"ABC", "ABC"}, {"2025/01", "2025"},
        {"FV 2025/1", ""},     {"FV.2025", ""},        {"/2025", ""},       {"Łódź/1", ""},  {"", ""}};
    for (auto [n, p] : prefixes) EXPECT_EQ(invoice_prefix(n), p) << n;

    test::AppSandbox box;
    EXPECT_EQ(detect_branch("FV/1"), "fv");  // no active company: the fallback alone
    EXPECT_EQ(OnlineBranchConfig().filter_values(), (std::vector<std::string>{"Wszystkie", "Nierozpoznany"}));
    long long cid = box.add_company("1234567890", {.talveron_dir = "/erp"})["id"];
    long long gd = save_company_branch({.company_id = cid, .code = "GD", .name = "Gdańsk"})["id"];
    EXPECT_EQ(detect_branch("gd/15/2025"), "gd");
    // Detection answers with the prefix even if no branch has it. resolve() is the strict one: it
    // needs a configured branch and raises a different error for an unknown prefix than for a
    // missing one.
    EXPECT_EQ(detect_branch("FV/2025/1"), "fv");
    EXPECT_EQ(detect_branch("12 34"), "nierozpoznany");
    EXPECT_EQ(message_of([] { OnlineBranchConfig().resolve("FV/2025/1"); }),
              "Brak konfiguracji online dla prefiksu oddziału FV");
    EXPECT_EQ(message_of([] { OnlineBranchConfig().resolve("12 34"); }),
              "Nie rozpoznano prefiksu oddziału z numeru faktury");
    Record entry = OnlineBranchConfig().resolve("GD/1");
    // The branch has no folder of its own, so the company's folder and register are used for it.
    EXPECT_EQ(entry["talveron_dir"], "/erp");
    EXPECT_EQ(entry["qs_dbf_path"], "/erp/QS.DBF");
    EXPECT_EQ(branch_label("GD "), "Gdańsk");
    EXPECT_EQ(OnlineBranchConfig().folder_codes(), (std::vector<std::string>{"gd"}));
    // The configured branches stand between two fixed entries, which are there even without a
    // company, as checked at the start.
    EXPECT_EQ(OnlineBranchConfig().filter_values(),
              (std::vector<std::string>{"Wszystkie", "GD — Gdańsk", "Nierozpoznany"}));
    for (const char* v : {"", " Nierozpoznany ", "do_przypisania"}) EXPECT_EQ(branch_label(v), "Nierozpoznany") << v;
    // A code that belongs to no branch is returned exactly as given, blanks included.
    EXPECT_EQ(branch_label(" xyz "), " xyz ");
    // Switched off, the branch is still detected from its number, because the prefix alone is
    // enough, but its name is no longer found and the label is the bare code.
    save_company_branch({.company_id = cid, .branch_id = gd, .code = "GD", .name = "Gdańsk", .enabled = false});
    EXPECT_EQ(detect_branch("GD/1"), "gd");
    EXPECT_EQ(branch_label("gd"), "gd");
}

TEST(QsConfigDocument, RoundTripMergeAndNipMismatch) {
    test::AppSandbox box;
    long long cid = box.add_company("1234567890", {.talveron_dir = ""})["id"];
    // The blanks are put in by SQL. Export and import both have to trim them, or the second export
    // would differ from the first.
    get_connection().execute("UPDATE companies SET qs_dbf_path = ' /q/QS.DBF ' WHERE id = ?", {cid});
    save_company_branch({.company_id = cid, .code = "A1", .name = "Jeden", .talveron_dir = "/a1"});
    save_company_branch({.company_id = cid, .code = "B2", .name = "Dwa", .enabled = false});
    Record doc = export_qs_config(cid);
    EXPECT_EQ(doc["nip"], "1234567890");
    EXPECT_EQ(doc["branches"].size(), 2u);
    EXPECT_EQ(doc["branches"][1]["active"], false);
    Record c = apply_server_qs_config(cid, doc);
    EXPECT_EQ(c["qs_dbf_path"], "/q/QS.DBF");
    // Applying a company's own export must change nothing, including the branch that is switched
    // off.
    EXPECT_EQ(to_compact(export_qs_config(cid)), to_compact(doc));

    // In this raw string the JSON escape stands for one backslash, which is trimmed from the
    // folder. That folder then outweighs the given path /zzz. The item with a blank code is
    // skipped without an error.
    Record incoming = parse_json(R"({"nip": "PL1234567890", "talveron_dir": "/new\\", "qs_dbf_path": "/zzz",
        "branches": [{"code": " h32 "}, {"code": "  ", "name": "skip"}, {"code": "a1", "name": "Nowa", "active": null}]})");
    c = apply_server_qs_config(cid, incoming);
    EXPECT_EQ(c["talveron_dir"], "/new");
    EXPECT_EQ(c["qs_dbf_path"], "/new/QS.DBF");
    auto branches = list_company_branches(cid);
    // B2 is not in the document and stays, so there are A1, B2 and the new H32. A document adds
    // and updates branches but removes none.
    ASSERT_EQ(branches.size(), 3u);
    EXPECT_EQ(branches[0]["name"], "Nowa");
    // A null "active" switches the branch off, whereas H32 below, which has no such field, is
    // switched on. H32 also takes its code as its name, since none was given.
    EXPECT_EQ(branches[0]["enabled"], 0);
    EXPECT_EQ(branches[0]["talveron_dir"], "/a1");
    EXPECT_EQ(branches[2]["code"], "H32");
    EXPECT_EQ(branches[2]["name"], "H32");
    EXPECT_EQ(branches[2]["enabled"], 1);

    // A bad third item undoes everything; another company's document changes nothing.
    Record bad = parse_json(R"({"nip": "1234567890", "talveron_dir": "/bad", "branches": [{"code": "X1"}, {"code": "X2"}, 5]})");
    // X1, X2 and the folder come before the faulty item, so the whole document has to be undone
    // together. The next two checks look for leftovers of either kind.
    EXPECT_THROW(apply_server_qs_config(cid, bad), ValueError);
    EXPECT_EQ(get_company(cid)["talveron_dir"], "/new");
    EXPECT_EQ(list_company_branches(cid).size(), 3u);
    // A document for another company, or one that names none, changes nothing: refused with the
    // window's words.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"nip": "9999999999", "talveron_dir": "/foreign", "branches": [{"code": "F1"}]})",
         "Dokument ustawień QS z serwera dotyczy innej firmy (NIP 9999999999), a nie firmy o NIP 1234567890. Nic nie "
         "zostało zmienione."},
        {R"({"talveron_dir": "/foreign", "branches": [{"code": "F1"}]})",
         "Dokument ustawień QS z serwera nie podaje NIP firmy, więc nie wiadomo, czy dotyczy firmy o NIP 1234567890. "
         "Nic nie zostało zmienione."},
        {R"({"nip": "", "talveron_dir": "/foreign"})", "nie podaje NIP firmy"},
        {R"({"nip": null, "talveron_dir": "/foreign"})", "nie podaje NIP firmy"},
    };
    for (const auto& [text, message] : refused) {
        // The NIP is checked before anything is written, so neither the foreign folder nor the
        // branch may show up in the checks below.
        EXPECT_THROW(apply_server_qs_config(cid, parse_json(text)), ValueError) << text;
        EXPECT_NE(message_of([&, document = text] { apply_server_qs_config(cid, parse_json(document)); }).find(message), std::string::npos) << text;
        EXPECT_EQ(get_company(cid)["talveron_dir"], "/new") << text;
        EXPECT_EQ(list_company_branches(cid).size(), 3u) << text;
    }
    EXPECT_EQ(message_of([] { export_qs_config(404); }), "Nie znaleziono firmy");
}

TEST(CompanyProfiles, SaveFromNamedOptionsReadsTheIdOfTheCompanyToUpdate) {
    // Named options come from outside (an HTTP body): an id written as text or as a whole
    // float still names the company to update; an id that can name no company is refused.
    test::AppSandbox box;
    // Builds the options as they would arrive from outside. A null id makes a new company, and
    // ensure_dirs false keeps the folders out of this test.
    auto options = [](Record id, const std::string& name) {
        return Record{{"company_id", id}, {"name", name}, {"nip", "1234567890"}, {"environment", "test"},
                      {"ensure_dirs", false}};
    };
    const long long id = save_company(options(nullptr, "Alfa"))["id"].get<long long>();
    EXPECT_EQ(save_company(options(" " + std::to_string(id) + " ", "Beta"))["id"], id);
    EXPECT_EQ(save_company(options(static_cast<double>(id), "Gamma"))["id"], id);
    EXPECT_EQ(list_companies(false).size(), 1u);
    EXPECT_EQ(get_company(id)["name"], "Gamma");
    // Each of these could go wrong when turned into an integer: 1e300 is out of range, the half
    // would be cut off to a valid id, "abc" has no digits, and the last is an existing id with a
    // long run of zeros behind it. The error must be the one for an unknown company, with no new
    // company made.
    for (Record bad : {Record(1e300), Record(id + 0.5), Record("abc"), Record(std::to_string(id) + "0000000000000000000")})
        EXPECT_EQ(message_of([&] { save_company(options(bad, "Delta")); }), "Nie znaleziono firmy") << bad.dump();
    EXPECT_EQ(get_company(id)["name"], "Gamma");
}

TEST(Branches, CodesThatCouldLeadOutsideTheFoldersAreRefusedByBothStores) {
    test::AppSandbox box;
    long long cid = box.add_company("1234567890", {.talveron_dir = ""})["id"];
    // The code becomes a folder name under the KSEF tree, so path separators, dot names, a drive
    // letter and control characters are refused as they stand and not cleaned up.
    for (const char* code : {"../../../../outside", "/etc", "..", ".", "A/B", "A\\B", "C:", "A\nB"}) {
        // Adds the code to the output of a failing check, as the checks in this loop do not print
        // it themselves.
        SCOPED_TRACE(code);
        const std::string message = message_of([&] { save_company_branch({.company_id = cid, .code = code, .name = "x"}); });
        EXPECT_EQ(message.rfind("Nieprawidłowy kod oddziału", 0), 0u) << message;
        Record doc = Record::object();
        doc["nip"] = "1234567890";
        doc["talveron_dir"] = "/doc";
        // The valid branch OK1 comes before the bad one, so a document applied item by item would
        // leave it behind. The two checks below expect neither OK1 nor the folder /doc.
        doc["branches"] = Record::array({Record{{"code", "OK1"}}, Record{{"code", code}}});
        EXPECT_EQ(message_of([&] { apply_server_qs_config(cid, doc); }).rfind("Nieprawidłowy kod oddziału", 0), 0u);
        EXPECT_TRUE(list_company_branches(cid).empty());
        EXPECT_EQ(text_of(get_company(cid), "talveron_dir"), "");
    }
    // Ordinary codes, dotted ones included, are kept.
    EXPECT_EQ(save_company_branch({.company_id = cid, .code = " h-3.2_a ", .name = "x"})["code"], "H-3.2_A");
}

TEST(CompanyProfiles, ActiveCompanyReadFollowsEveryChange) {
    // The active company is read again whenever anything could have changed it: a write on this
    // thread, a write by another connection or program, an undone write, a schema change.
    test::AppSandbox box;
    const long long a = box.add_company("1000000001", {.name = "Alfa"})["id"].get<long long>();
    const long long b = box.add_company("1000000002", {.name = "Beta", .make_active = false})["id"].get<long long>();
    // With true the call raises an error when there is no company, so the result can be used
    // without a check.
    auto active_name = [] { return text_of(*get_active_company(true), "name"); };
    EXPECT_EQ(active_name(), "Alfa");
    // Read twice with nothing in between: a repeated read has to give the same answer, also when
    // it does not go to the database again.
    EXPECT_EQ(active_name(), "Alfa");

    set_active_company(b, false);
    EXPECT_EQ(active_name(), "Beta");

    // Another program's connection.
    sqlite3* other = nullptr;
    // A plain SQLite handle on the same file, outside the program's own connections, so nothing in
    // the program is told about its writes. The timeout lets it wait up to five seconds for a
    // lock.
    ASSERT_EQ(sqlite3_open(settings().text("database_path").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE companies SET name = 'Beta 2' WHERE active = 1", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(active_name(), "Beta 2");

    // Another thread of this program.
    std::thread([&] { get_connection().execute("UPDATE companies SET name = 'Beta 3' WHERE id = ?", {b}); }).join();
    // The write was made on another thread and had ended by join(), so this thread must see it.
    EXPECT_EQ(active_name(), "Beta 3");

    // An undone write; a write within joined work is seen at once, and its undo too.
    {
        auto db = get_connection();
        db.execute("UPDATE companies SET name = 'Beta 4' WHERE id = ?", {b});
        // The name must not stick in memory: a read after the rollback has to find "Beta 3" again.
        db.rollback();
    }
    EXPECT_EQ(active_name(), "Beta 3");
    try {
        // The update below joins this unit of work. The exception destroys it unfinished, which
        // undoes the write.
        JoinedWork work;
        get_connection().execute("UPDATE companies SET name = 'Beta 5' WHERE id = ?", {b});
        // Read before the work is finished, so the change is visible to its own thread although it
        // has not been committed.
        EXPECT_EQ(active_name(), "Beta 5");
        throw ValueError("przerwane");
    } catch (const ValueError&) {
    }
    EXPECT_EQ(active_name(), "Beta 3");

    // A new column; and the switch back through the register alone.
    get_connection().execute_script("ALTER TABLE companies ADD COLUMN extra TEXT DEFAULT 'x'");
    // The new column must appear in the record, so the list of columns may not be remembered from
    // before the change.
    EXPECT_EQ(text_of(*get_active_company(true), "extra"), "x");
    // The comparison yields 1 for Alfa and 0 for the others, so one statement moves the mark
    // without set_active_company being called.
    const std::string switch_back = "UPDATE companies SET active = (id = " + std::to_string(a) + ")";
    ASSERT_EQ(sqlite3_exec(other, switch_back.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(active_name(), "Alfa");
    sqlite3_close(other);
}
