/*
 * Turns company, branch and QS settings records into the table rows, labels, questions and save
 * decisions of the company windows. Paths mostly follow one precedence: a branch's own folder,
 * then the company's shared folder, then a text saying that none is set. For the profile form a
 * ProfileFields value is filled from the stored record, merged with what was stored meanwhile and
 * turned into save options. No state is kept between calls. Nearly everything just computes a
 * result; talveron_check is the exception that creates folders on disk.
 */
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "app/companies/branch_tools.hpp"
#include "platform/system_error.hpp"

#include "common/unicode.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace velk::gui {
namespace {

namespace stdfs = std::filesystem;

// A value made of blanks alone becomes empty, so it is treated as not configured wherever this
// helper does the reading.
std::string trimmed(const Record& record, const char* key) { return unicode::trim(text_of(record, key)); }

// Parts are appended with the path operator, which inserts the platform's separator. An absolute
// part would replace everything before it, so the parts have to be relative names.
std::string joined(const std::string& folder, std::initializer_list<std::string> parts) {
    stdfs::path p(folder);
    for (const auto& part : parts) p /= part;
    return p.string();
}

// A switch read as the store keeps it (0/1, true/false); a missing key gives `missing`.
bool switch_of(const Record& record, const char* key, bool missing) {
    // Null and a record that is not an object also give the default. Callers choose it per switch:
    // automation and enabled default to on, active and the production confirmation to off.
    if (!record.is_object() || !record.contains(key) || record[key].is_null()) return missing;
    return truthy(record[key]);
}

// Keeps ASCII digits and drops the rest, so "123-456-78-90" becomes "1234567890". Bytes of
// multi-byte UTF-8 characters lie above that range and fall out too.
std::string digits_of(const std::string& text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](unsigned char c) { return c >= '0' && c <= '9'; });
    return out;
}

// Keeps the order of the input, which matters to company_row_values: it shows the first two and
// builds the single-branch paths from the first.
std::vector<Record> configured_branches(const std::vector<Record>& branches) {
    std::vector<Record> out;
    for (const auto& b : branches)
        if (!trimmed(b, "talveron_dir").empty()) out.push_back(b);
    return out;
}

// An exception from company_paths becomes a cell text, so one company whose folder cannot be
// resolved does not stop the row or label from being built.
std::string shared_inbox(const Record& company) {
    try {
        return text_of(company_paths(company), "inbox");
    } catch (...) {
        return "BRAK / NIEDOSTĘPNY TALVERON";
    }
}

std::string dash_if_empty(const std::string& text) { return text.empty() ? "—" : text; }

}  // namespace

// Lower case lets callers compare with "prod" however the value was stored, and an empty value
// counts as the test environment.
std::string environment_text(const Record& company) {
    std::string env = unicode::to_lower(trimmed(company, "environment"));
    return env.empty() ? "test" : env;
}

std::string auth_method_text(const Record& company) {
    std::string method = unicode::to_lower(trimmed(company, "auth_method"));
    return method.empty() ? "token" : method;
}

std::string nip_digits(const Record& company) { return digits_of(text_of(company, "nip")); }

// Three cases decide the path cells: at least one branch with its own folder, else the company's
// folder, else a text that nothing is configured. The eleven values are returned by position, so
// the table's columns must keep this order.
std::vector<std::string> company_row_values(const Record& company, const std::vector<Record>& branches) {
    const std::string env = environment_text(company);
    std::string prod = "—";
    // Outside production the lock does not apply and the cell stays a dash. In production a
    // missing confirmation reads as locked.
    if (env == "prod") prod = switch_of(company, "prod_send_confirmed", false) ? "ODBLOK." : "ZABLOK.";

    const std::string folder = trimmed(company, "talveron_dir");
    const auto configured = configured_branches(branches);
    const std::size_t n = configured.size();
    std::string talveron, qsdbf, inbox;
    if (n >= 1) {
        const Record& first = configured.front();
        const std::string first_folder = trimmed(first, "talveron_dir");
        // Two branches at most are spelled out and the rest are counted. With three configured
        // branches A, B and C the cell reads "A: folder; B: folder; +1".
        for (std::size_t i = 0; i < std::min<std::size_t>(2, n); ++i) {
            if (i) talveron += "; ";
            talveron += text_of(configured[i], "code") + ": " + text_of(configured[i], "talveron_dir");
        }
        if (n > 2) talveron += "; +" + std::to_string(n - 2);
        // Several branches have several registers and inboxes, so the two cells give just their
        // number. A single one gets its real paths, with the inbox under KSEF and the branch's
        // folder name.
        if (n > 1) {
            qsdbf = std::to_string(n) + " oddziały — osobne QS.DBF";
            inbox = std::to_string(n) + " oddziały — osobne inbox";
        } else {
            qsdbf = joined(first_folder, {"QS.DBF"});
            inbox = joined(first_folder,
                           {"KSEF", branch_folder_name(text_of(first, "code"), text_of(first, "name")), "inbox"});
        }
    } else if (!folder.empty()) {
        talveron = folder;
        qsdbf = text_of(derived_talveron_paths(folder), "qs_dbf_path");
        // If no register follows from the folder, the path stored with the company is shown, and a
        // dash when that is blank as well.
        if (qsdbf.empty()) qsdbf = dash_if_empty(trimmed(company, "qs_dbf_path"));
        inbox = shared_inbox(company);
    } else {
        talveron = "BRAK KONFIGURACJI";
        qsdbf = "—";
        inbox = "—";
    }
    // The count cell takes all branches passed in, while the path cells count those with a folder.
    // With three branches of which two are configured, it says 3 beside "2 oddziały".
    return {text_of(company, "name"),
            text_of(company, "nip"),
            unicode::to_upper(env),
            auth_method_text(company) == "certificate" ? "CERTYFIKAT" : "TOKEN",
            prod,
            talveron,
            qsdbf,
            inbox,
            std::to_string(branches.size()),
            switch_of(company, "automation_enabled", true) ? "TAK" : "NIE",
            switch_of(company, "active", false) ? "TAK" : ""};
}

// Unlike the table cell, this line lists all configured branches without shortening. Each entry
// gives the root folder and the branch's KSEF folder below it; the company's own paths appear just
// when no branch has a folder.
std::string selected_paths_text(const Record& company, const std::vector<Record>& branches) {
    const auto configured = configured_branches(branches);
    if (!configured.empty()) {
        std::string text;
        for (const auto& b : configured) {
            if (!text.empty()) text += "   |   ";
            const std::string folder = trimmed(b, "talveron_dir");
            text += text_of(b, "code") + ": " + folder + " → " +
                    joined(folder, {"KSEF", branch_folder_name(text_of(b, "code"), text_of(b, "name"))});
        }
        return text;
    }
    const std::string folder = trimmed(company, "talveron_dir");
    std::string dbf = text_of(derived_talveron_paths(folder), "qs_dbf_path");
    if (dbf.empty()) dbf = dash_if_empty(text_of(company, "qs_dbf_path"));
    return "TALVERON: " + (folder.empty() ? std::string("BRAK KONFIGURACJI ODDZIAŁÓW") : folder) +
           "    |    QS.DBF: " + dbf + "    |    INBOX: " + (folder.empty() ? std::string("—") : shared_inbox(company));
}

// Returns the register label and the inbox label. The inbox is the branch's own under its root, or
// the company's one marked as shared, or a text that there is none. An empty register path is
// replaced by a text in the last case alone; with a folder present it is returned as it is.
std::pair<std::string, std::string> branch_path_labels(const Record& company, const Record& branch) {
    // The register shown is the one the write-back uses for the branch.
    const std::string dbf = branch_register_paths(company, branch).dbf_path;
    const std::string root = trimmed(branch, "talveron_dir");
    if (!root.empty())
        return {dbf, joined(root, {"KSEF", branch_folder_name(text_of(branch, "code"), text_of(branch, "name")), "inbox"})};
    const std::string shared = trimmed(company, "talveron_dir");
    if (!shared.empty()) return {dbf, joined(shared, {"KSEF", "inbox"}) + " (wspólny)"};
    return {dbf.empty() ? std::string("Brak konfiguracji") : dbf, "Brak katalogu roboczego"};
}

// The two closing paragraphs are independent, so the sole company, if it is also active, gets
// both.
std::string removal_question(const Record& company, std::size_t company_count) {
    std::string text = "Czy usunąć lokalny profil?\n\nFirma: " + text_of(company, "name") +
                       "\nNIP: " + text_of(company, "nip") +
                       "\n\nUsunięte zostaną:\n• lokalny profil i zapisane tokeny,\n• lokalna lista oddziałów,\n"
                       "• lokalne ustawienia QS.DBF i QS.CDX.\n\nNie zostaną usunięte:\n• faktury, XML, UPO i PDF,\n"
                       "• katalog danych firmy.";
    if (switch_of(company, "active", false))
        text += "\n\nTa firma jest obecnie aktywna. Po usunięciu program ustawi jako aktywną następną dostępną firmę.";
    if (company_count == 1)
        text += "\n\nUWAGA: To jedyna firma w lokalnej konfiguracji. Po usunięciu trzeba będzie dodać nową firmę przed "
                "wysyłką do KSeF.";
    return text;
}

// ------------------------------------------------------------------ profile form

FormSize profile_form_size(int screen_width, int screen_height) {
    // The size follows the screen less a margin, held between 760 and 1080 in width and 580 and
    // 860 in height. A 1366x768 screen gives 1080x648; an 800x600 screen gives 760x580, where the
    // lower bounds win over the margin.
    return {std::min(1080, std::max(760, screen_width - 60)), std::min(860, std::max(580, screen_height - 120))};
}

// Without a stored profile the defaults of ProfileFields stand. Token, certificate password and
// licence key are not filled in from the record, which is what lets plan_profile_save read an
// empty one as not typed.
ProfileFields initial_profile_fields(const std::optional<Record>& existing) {
    ProfileFields f;
    if (!existing) return f;
    const Record& c = *existing;
    f.name = text_of(c, "name");
    f.nip = text_of(c, "nip");
    // Read just when the key exists, so that a record without it keeps the default of
    // ProfileFields instead of an empty text.
    if (c.contains("environment")) f.environment = text_of(c, "environment");
    f.automation = switch_of(c, "automation_enabled", true);
    f.auth_method = text_of(c, "auth_method");
    if (f.auth_method.empty()) f.auth_method = "token";
    f.certificate_path = text_of(c, "certificate_path");
    f.private_key_path = text_of(c, "private_key_path");
    f.talveron_dir = text_of(c, "talveron_dir");
    f.qs_mode = text_of(c, "qs_write_mode");
    if (f.qs_mode.empty()) f.qs_mode = "legacy";
    f.qs_sql = text_of(c, "qs_sql_executable");
    return f;
}

namespace {
// A profile that does not exist yet counts as test. A new company set straight to PROD is
// therefore handled as a move to production.
std::string previous_environment(const std::optional<Record>& existing) {
    if (!existing) return "test";
    std::string env = unicode::to_lower(text_of(*existing, "environment"));
    return env.empty() ? "test" : env;
}
std::string new_environment(const ProfileFields& fields) {
    std::string env = unicode::to_lower(fields.environment);
    return env.empty() ? "test" : env;
}
}  // namespace

// A new profile has no environment to leave, so the answer is false for it. Letter case makes no
// difference, and an empty value equals "test".
bool environment_changes(const std::optional<Record>& existing, const ProfileFields& fields) {
    return existing && previous_environment(existing) != new_environment(fields);
}

namespace {
// Takes a pointer to member so that the same rule serves the text fields and the boolean one. A
// field still equal to what the form opened with is taken as untouched.
template <typename T>
void take_stored_if_unchanged(T ProfileFields::*field, const ProfileFields& opened, const ProfileFields& stored,
                              ProfileFields& out) {
    if (out.*field == opened.*field) out.*field = stored.*field;
}
}  // namespace

// A three-way merge, so that saving a form left open does not undo a change stored meanwhile. If
// the name opened as "A" and is now stored as "B", an untouched field saves "B", while a typed "C"
// saves "C". Typing the opening value again counts as untouched.
ProfileFields fields_to_save(const ProfileFields& opened, const ProfileFields& typed, const ProfileFields& stored) {
    ProfileFields out = typed;  // the secrets open empty: what is typed is always a change
    for (auto field : {&ProfileFields::name, &ProfileFields::nip, &ProfileFields::environment,
                       &ProfileFields::auth_method, &ProfileFields::certificate_path, &ProfileFields::private_key_path,
                       &ProfileFields::talveron_dir, &ProfileFields::qs_mode, &ProfileFields::qs_sql})
        take_stored_if_unchanged(field, opened, stored, out);
    // Separate from the loop because the list there needs one pointer type and this field is a
    // boolean.
    take_stored_if_unchanged(&ProfileFields::automation, opened, stored, out);
    return out;
}

// A typed password wins. The stored one is reused just for an existing profile that stays in its
// environment; a new profile or a change of environment yields an empty password, since access
// data does not carry over.
std::string certificate_password_to_use(const std::optional<Record>& existing, const ProfileFields& fields,
                                        const std::string& stored_password) {
    if (!fields.certificate_password.empty()) return fields.certificate_password;
    if (existing && !environment_changes(existing, fields)) return stored_password;
    return {};
}

// Decides without saving anything. The options are filled in even when a refusal is set, so the
// caller has to look at the refusal before using them.
ProfileSavePlan plan_profile_save(const std::optional<Record>& existing, const ProfileFields& fields) {
    ProfileSavePlan plan;
    const std::string previous = previous_environment(existing);
    const std::string next = new_environment(fields);
    // True for entering production, not for staying there: test to prod and a new prod profile
    // ask, prod to prod does not.
    const bool to_production = next == "prod" && previous != "prod";
    plan.ask_production = to_production;
    if (fields.auth_method == "token") {
        // A blank token is refused just on the way into production. Otherwise it means no new
        // token was typed, and the option is left unset below.
        if (to_production && unicode::trim(fields.token).empty())
            plan.refusal = "Przy przejściu na PROD wpisz produkcyjny Token KSeF.";
    } else {
        // Any method other than "token" lands here and needs a certificate path. Checking the
        // certificate is asked for just when there is a path to check.
        if (unicode::trim(fields.certificate_path).empty()) plan.refusal = "Wskaż certyfikat KSeF.";
        else plan.check_certificate = true;
    }
    SaveCompanyOptions& o = plan.options;
    // A missing or null id leaves company_id unset, so the options do not point at an existing
    // company.
    if (existing && existing->contains("id") && !existing->at("id").is_null())
        o.company_id = existing->at("id").get<long long>();
    o.qs_write_mode = fields.qs_mode;
    o.qs_sql_executable = fields.qs_sql;
    o.name = fields.name;
    o.nip = fields.nip;
    o.environment = fields.environment;
    o.automation_enabled = fields.automation;
    o.auth_method = fields.auth_method;
    // The three secrets are passed on just when something was typed. An unset option stays
    // distinct from an empty text, so an untouched field does not look like a request to clear the
    // secret.
    if (!fields.token.empty()) o.token = fields.token;
    o.certificate_path = fields.certificate_path;
    o.private_key_path = fields.private_key_path;
    if (!fields.certificate_password.empty()) o.certificate_password = fields.certificate_password;
    o.talveron_dir = fields.talveron_dir;
    if (!fields.license_api_key.empty()) o.license_api_key = fields.license_api_key;
    return plan;
}

// Returns a question when changing the environment would drop stored access data with no new token
// typed. It gives none when the environment stays, when the certificate method is chosen, when a
// token was typed, or when nothing stored would be lost.
std::optional<std::string> environment_change_question(const Record& stored, const ProfileFields& fields) {
    if (!environment_changes(stored, fields)) return std::nullopt;
    if (unicode::to_lower(unicode::trim(fields.auth_method)) == "certificate") return std::nullopt;
    if (!unicode::trim(fields.token).empty()) return std::nullopt;
    const bool token = !company_token(stored).empty();
    const bool has_certificate = !unicode::trim(text_of(stored, "certificate_path")).empty();
    // The certificate counts as lost when one is stored and its field is now blank.
    const bool certificate = has_certificate && unicode::trim(fields.certificate_path).empty();
    // The password is mentioned when the certificate path stays but no password was typed. It
    // excludes the certificate case, so at most two items are named, for example "zapisany token
    // KSeF i certyfikat". The stored password is read last, after the cheaper conditions hold.
    const bool password = has_certificate && !certificate && fields.certificate_password.empty() &&
                          !company_certificate_password(stored).empty();
    std::string lost;
    if (token) lost = "zapisany token KSeF";
    if (certificate) lost += lost.empty() ? "zapisany certyfikat" : " i certyfikat";
    if (password) lost += lost.empty() ? "zapisane hasło certyfikatu" : " i hasło certyfikatu";
    if (lost.empty()) return std::nullopt;
    const std::string from = unicode::to_upper(previous_environment(stored));
    const std::string to = unicode::to_upper(new_environment(fields));
    return "Zmiana środowiska KSeF z " + from + " na " + to + " usunie " + lost +
           " tej firmy — dane dostępowe nie przechodzą między środowiskami.\n\nDo czasu wpisania tokenu lub "
           "certyfikatu dla środowiska " +
           to + " firma nie będzie wysyłać faktur.\n\nKontynuować?";
}

// Uses the same column order as branch_row_values, but a folder taken over from the company
// appears here as a bare path, without the mark branch_folder_label puts before it.
std::vector<std::string> profile_branch_row(const Record& company, const Record& branch) {
    std::string folder = text_of(branch, "talveron_dir");
    if (folder.empty()) folder = text_of(company, "talveron_dir");
    auto [qs, inbox] = branch_path_labels(company, branch);
    return {text_of(branch, "code"), text_of(branch, "name"), folder, qs, inbox,
            switch_of(branch, "enabled", true) ? "TAK" : "NIE"};
}

// ------------------------------------------------------------------ checks

std::string certificate_status_ok(const Record& info) {
    // Ten characters are the length of a YYYY-MM-DD date, so a time of day after it is cut off.
    return "OK | ważny do " + unicode::prefix(text_of(info, "valid_to"), 10) + " | pozostało " +
           text_of(info, "days_left") + " dni";
}

std::string certificate_details(const Record& info) {
    return "Certyfikat i klucz prywatny: OK\n\nSubject: " + text_of(info, "subject") +
           "\nIssuer: " + text_of(info, "issuer") + "\nWażny od: " + text_of(info, "valid_from") +
           "\nWażny do: " + text_of(info, "valid_to") + "\nPozostało dni: " + text_of(info, "days_left") +
           "\nTyp klucza: " + text_of(info, "key_type") + "\nSHA-256: " + text_of(info, "fingerprint_sha256");
}

// Returns either a message that no folder was chosen or a report, not both. The report tells
// whether the root and the two register files exist, then creates the working folders below the
// KSEF folder and says how that went.
TalveronCheck talveron_check(const std::string& folder_field) {
    static const char* const kWorkingFolders[] = {"inbox", "processed",     "failed",    "invoices",
                                                  "upo",   "pdf",           "logs",      "ksef_sessions",
                                                  "ksef_keys", "downloads", "qs_backups", "qs_queue"};
    Record paths = derived_talveron_paths(folder_field);
    const std::string dir = text_of(paths, "talveron_dir");
    if (dir.empty()) return {std::string("Najpierw wybierz katalog TALVERON."), {}};
    // The error_code forms do not throw for file system errors, so an unreachable share or a
    // denied path reads as missing in the report.
    auto is_dir = [](const std::string& p) {
        std::error_code ec;
        return stdfs::is_directory(p, ec);
    };
    auto is_file = [](const std::string& p) {
        std::error_code ec;
        return stdfs::is_regular_file(p, ec);
    };
    const std::string dbf = text_of(paths, "qs_dbf_path");
    const std::string cdx = text_of(paths, "qs_cdx_path");
    const std::string ksef = text_of(paths, "ksef_dir");
    std::string report = std::string("TALVERON: ") + (is_dir(dir) ? "OK" : "BRAK") + " — " + dir;
    report += std::string("\nQS.DBF: ") + (is_file(dbf) ? "OK" : "BRAK") + " — " + dbf;
    report += std::string("\nQS.CDX: ") + (is_file(cdx) ? "OK" : "BRAK") + " — " + cdx;
    // Folders are made just under a root that exists. create_directories also makes missing
    // parents, so without this test a mistyped root would be created on disk.
    if (is_dir(dir)) {
        std::string failure;
        for (const char* name : kWorkingFolders) {
            const stdfs::path target = stdfs::path(ksef) / name;
            std::error_code ec;
            stdfs::create_directories(target, ec);
            // The call may report no error although the name is already taken by something else,
            // so the result is checked and given an error of its own.
            if (!ec && !stdfs::is_directory(target, ec)) ec = std::make_error_code(std::errc::not_a_directory);
            if (ec) {
                failure = platform::system_error_sentence("Nie można utworzyć folderu", target, ec);
                // Stops at the first folder that fails, since the report has room for one reason;
                // folders made before it remain.
                break;
            }
        }
        report += failure.empty() ? "\nKSEF: OK — " + ksef : "\nKSEF: BŁĄD — " + failure;
    }
    return {std::nullopt, report};
}

// ------------------------------------------------------------------ production lock

std::string unlock_prompt(const Record& company) {
    // The word asked for in the last line must stay the one production_word_confirmed compares
    // with.
    return "UWAGA — ŚRODOWISKO PRODUKCYJNE KSeF\n\nFirma: " + text_of(company, "name") +
           "\nNIP: " + text_of(company, "nip") + "\nUwierzytelnianie: " + unicode::to_upper(auth_method_text(company)) +
           "\n\nPo odblokowaniu faktury będą mogły być wysyłane do PRODUKCYJNEGO KSeF.\n\nAby kontynuować, wpisz "
           "dokładnie:\nPRODUKCJA";
}

std::string nip_prompt(const Record& company) { return "Wpisz NIP firmy:\n" + nip_digits(company); }

bool production_word_confirmed(const std::string& answer) {
    // Letter case and surrounding blanks are forgiven: " produkcja " passes, while "PRODUKCJA!"
    // does not.
    return unicode::to_upper(unicode::trim(answer)) == "PRODUKCJA";
}

bool nip_confirmed(const std::string& answer, const Record& company) {
    // Both sides are reduced to digits, so a number typed with dashes or spaces matches one stored
    // without them.
    return digits_of(answer) == nip_digits(company);
}

// ------------------------------------------------------------------ QS configuration exchange

std::size_t qs_branch_count(const Record& document) {
    // Counts all entries of the list, including ones qs_change_lines skips for having no code. A
    // document without a list counts as zero.
    if (!document.is_object() || !document.contains("branches") || !document["branches"].is_array()) return 0;
    return document["branches"].size();
}

namespace {

struct RegisterPaths {
    std::string dbf, cdx;
};

// The paths an entry of the server's document leaves behind, by the rules of applying it: a
// folder gives both register files inside it; without one, each path the document names replaces
// the current one.
RegisterPaths applied_paths(const Record& entry, const RegisterPaths& current) {
    const std::string folder = normalize_talveron_dir(text_of(entry, "talveron_dir"));
    if (!folder.empty()) {
        Record derived = derived_talveron_paths(folder);
        return {text_of(derived, "qs_dbf_path"), text_of(derived, "qs_cdx_path")};
    }
    // Starting from the current paths lets an entry change one file alone: if it names a DBF and
    // no CDX, the current CDX stays.
    RegisterPaths out = current;
    const std::string dbf = unicode::trim(text_of(entry, "qs_dbf_path"));
    const std::string cdx = unicode::trim(text_of(entry, "qs_cdx_path"));
    if (!dbf.empty()) out.dbf = dbf;
    if (!cdx.empty()) out.cdx = cdx;
    return out;
}

void change_lines(std::vector<std::string>& out, const std::string& who, const RegisterPaths& before,
                  const RegisterPaths& after) {
    // Paths are compared as exact text, so a difference in letter case or in the slashes is listed
    // as a change.
    if (before.dbf != after.dbf) out.push_back(who + " — QS.DBF: " + dash_if_empty(before.dbf) + " → " + after.dbf);
    if (before.cdx != after.cdx) out.push_back(who + " — QS.CDX: " + dash_if_empty(before.cdx) + " → " + after.cdx);
}

}  // namespace

// Lists what applying the server's document would change, the company first and then the branches
// in the server's order. Local branches the server does not name give no line.
std::vector<std::string> qs_change_lines(const Record& local, const Record& server, std::size_t limit) {
    std::vector<std::string> all;
    const RegisterPaths company_now{text_of(local, "qs_dbf_path"), text_of(local, "qs_cdx_path")};
    // The document itself serves as the company's entry, as it carries the same path keys at its
    // top level as a branch does.
    change_lines(all, "Firma", company_now, applied_paths(server, company_now));
    if (server.contains("branches") && server["branches"].is_array()) {
        for (const auto& entry : server["branches"]) {
            if (!entry.is_object()) continue;
            const std::string code = normal_branch_code(text_of(entry, "code"));
            // An entry that is not an object or has no usable code cannot be matched to a local
            // branch and is passed over.
            if (code.empty()) continue;
            RegisterPaths now;
            // Kept apart from the paths because a known branch may have none stored. An unknown
            // one is marked as new and starts from empty paths, so its changes read "— → path".
            bool known = false;
            if (local.contains("branches") && local["branches"].is_array()) {
                for (const auto& mine : local["branches"]) {
                    // Codes are compared in normalised form on both sides, and the first local
                    // match decides.
                    if (normal_branch_code(text_of(mine, "code")) != code) continue;
                    now = {text_of(mine, "qs_dbf_path"), text_of(mine, "qs_cdx_path")};
                    known = true;
                    break;
                }
            }
            change_lines(all, "Oddział " + code + (known ? "" : " (nowy)"), now, applied_paths(entry, now));
        }
    }
    // With ten changes and a limit of eight the result has nine lines: eight changes and a last
    // one counting the two left out.
    if (all.size() <= limit) return all;
    std::vector<std::string> out(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit));
    out.push_back("… oraz " + std::to_string(all.size() - limit) + " dalszych zmian");
    return out;
}

std::string qs_download_question(const Record& company, const Record& local, const Record& server) {
    std::string text = "Pobrać i zastosować ustawienia QS dla NIP " + text_of(company, "nip") +
                       "?\n\nOddziały na serwerze: " + std::to_string(qs_branch_count(server)) +
                       "\nLokalne ścieżki firmy i zgodnych kodów oddziałów zostaną nadpisane.";
    const auto changes = qs_change_lines(local, server);
    // Having no path changes does not cancel the question; it is asked with a sentence saying that
    // the register paths stay.
    if (changes.empty()) return text + "\n\nŚcieżki rejestru QS pozostaną bez zmian.";
    text += "\n\nZmiany ścieżek rejestru QS (obecna → nowa):";
    for (const auto& line : changes) text += "\n" + line;
    return text;
}

std::string qs_upload_question(const Record& company, const Record& document) {
    return "Wysłać ustawienia QS dla NIP " + text_of(company, "nip") + " na serwer serwisowy VELK?\n\nOddziały: " +
           std::to_string(qs_branch_count(document)) +
           "\nUstawienia staną się domyślne dla pozostałych komputerów tej firmy.";
}

// ------------------------------------------------------------------ notification settings

std::string notification_company_line(const Record& company) {
    return text_of(company, "name") + " | NIP " + text_of(company, "nip");
}

// The caller reads the switches by position: validation errors, send errors, successes, KSeF
// events. Unless stored otherwise, the two kinds of error are on and the other two off.
std::vector<bool> notification_switches(const Record& settings) {
    return {switch_of(settings, "notify_validation_error", true), switch_of(settings, "notify_send_error", true),
            switch_of(settings, "notify_success", false), switch_of(settings, "notify_ksef_events", false)};
}

// ------------------------------------------------------------------ branches

std::string branch_folder_label(const Record& branch, const Record& company) {
    const std::string own = text_of(branch, "talveron_dir");
    if (!own.empty()) return own;
    const std::string shared = text_of(company, "talveron_dir");
    if (!shared.empty()) return "(starszy wspólny) " + shared;
    return "BRAK — wymaga konfiguracji";
}

// The order has to match kBranchColumns of the branches window. A branch with no stored enabled
// value shows as active, as it does in the editor.
std::vector<std::string> branch_row_values(const Record& company, const Record& branch) {
    auto [qs, inbox] = branch_path_labels(company, branch);
    return {text_of(branch, "code"), text_of(branch, "name"), branch_folder_label(branch, company), qs, inbox,
            switch_of(branch, "enabled", true) ? "TAK" : "NIE"};
}

// Computes what a save would lead to from the text typed so far and touches no file. The stored
// record is empty for a new branch.
std::string branch_preview(const std::string& folder, const std::string& code, const std::string& name,
                           const std::optional<Record>& stored) {
    const std::string root = unicode::trim(folder);
    // The register the branch's KSeF numbers go to: a folder's own; without a folder, the paths the
    // save keeps stored apart from any.
    const Record derived = derived_talveron_paths(root);
    auto paths = branch_register_after_save(stored, root, std::nullopt, std::nullopt);
    // A folder that yields register paths overrides the stored ones, so the preview changes as
    // soon as one is typed.
    if (!text_of(derived, "talveron_dir").empty())
        paths = {text_of(derived, "qs_dbf_path"), text_of(derived, "qs_cdx_path")};
    auto shown = [](const std::string& path) { return unicode::trim(path).empty() ? std::string("—") : path; };
    // The last line ends at the branch's folder under KSEF and leaves out the inbox below it.
    // Without a root it is a dash, even if code and name are filled in.
    return "QS.DBF: " + shown(paths.dbf_path) + "\nQS.CDX: " + shown(paths.cdx_path) + "\nDane KSeF: " +
           (root.empty() ? std::string("—") : joined(root, {"KSEF", branch_folder_name(code, name)}));
}

// An inactive branch may be saved without a folder. An active one needs its own or the company's;
// blanks count as none in both.
std::optional<std::string> branch_save_refusal(bool active, const std::string& folder, const Record& company) {
    if (active && unicode::trim(folder).empty() && trimmed(company, "talveron_dir").empty())
        return "Aktywny oddział musi mieć wskazany główny katalog danych roboczych.";
    return std::nullopt;
}

}  // namespace velk::gui
