// Company profiles, the active company, applying a company to the settings, the QS
// configuration document and switching the active company.
#include "app/companies/company_folders_error.hpp"
#include "app/companies/company_profiles.hpp"

#include "app/companies/branch_tools.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "platform/error.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "platform/file_lock.hpp"
#include "platform/system_error.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

namespace velk {
namespace {

// No value, null and {} all mean that the caller named no company.
bool empty_record(const std::optional<Record>& r) {
    return !r || r->is_null() || (r->is_object() && r->empty());
}

// Falls back to the active company and lets its CompanySetupError through when no enabled company
// exists, so the result is never an empty optional read by mistake.
Record resolve_company(const std::optional<Record>& company) {
    if (!empty_record(company)) return *company;
    return *get_active_company(true);
}

using text::to_lower_ascii;

// Takes the id as a number or as text, so 7 and "7" name the same company. A record without an id
// throws.
long long id_of(const Record& r) {
    const Record& v = r.at("id");
    if (v.is_number()) return v.get<long long>();
    return std::stoll(v.get<std::string>());
}

// A document value as text: absent, null, false, 0 and "" are empty.
std::string doc_text(const Record& obj, const char* key) {
    if (!obj.contains(key)) return "";
    const Record& v = obj.at(key);
    if (!truthy(v)) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// The company named by the "company_id" of named options: none (or 0) creates a company. An id
// written as digits or as a whole float names that company; a value that can name no company is
// refused rather than taken for "create", so an update never turns into a second company.
std::optional<long long> named_company_id(const Record& v) {
    const ValueError not_found("Nie znaleziono firmy");
    if (v.is_null()) return std::nullopt;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        if (v.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            throw not_found;
        return static_cast<long long>(v.get<unsigned long long>());
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 12.0 names company 12, while 12.5, NaN and infinity are refused. The bound lies just
        // under the largest long long (about 9.22e18), because converting a float beyond that
        // range is undefined.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) throw not_found;
        return static_cast<long long>(d);
    }
    if (v.is_string()) {
        const std::string t = unicode::trim(v.get<std::string>());
        // Blank text, such as an unfilled field, means the same as null: create a company.
        if (t.empty()) return std::nullopt;
        const size_t sign = (t[0] == '+' || t[0] == '-') ? 1 : 0;
        const std::string digits = t.substr(sign);
        // Every number of 18 digits fits a long long, so longer text is refused before it is
        // parsed. The sign is left out of the count.
        const auto id = digits.size() > 18 ? std::optional<long long>() : text::parse_whole(t);
        if (!id) throw not_found;
        return *id;
    }
    // What is left here is mainly true and false, lists and objects. false counts as no company
    // named, like null, while true names nothing and is refused.
    if (!truthy(v)) return std::nullopt;
    throw not_found;
}

// Makes the working folders of a stored company. Why one of them could not be made, in Polish
// (said by the platform, or a file-system exception of the standard library); none when all were.
std::optional<std::string> folders_not_made(const Record& company) {
    // Only failures to make a folder become text. Other exceptions pass through to the caller.
    try {
        ensure_configured_dirs(company);
    } catch (const OSError& e) {
        return std::string(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        return platform::system_error_sentence(e);
    }
    return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ company profiles

std::string normalize_nip(std::string_view value) {
    // Keeps the digits and drops everything else: "123-456-78-90" and "PL 1234567890" both give
    // "1234567890". The length is not tested here, so the result may be empty or short;
    // save_company insists on ten digits.
    std::string out;
    for (char c : value)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// Null gives empty text. A NIP held as a JSON number is written out first, so 1234567890 compares
// equal to the same NIP held as text.
std::string normalize_nip(const Record& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return normalize_nip(value.get_ref<const std::string&>());
    return normalize_nip(value.dump());
}

// Uses the same normalizing as save_company, so the production tests below see one spelling
// whatever form the row holds.
std::string company_environment(const Record& company) { return normalize_environment(text_of(company, "environment")); }

// Checks the input and derives the paths before it opens the database, so these refusals leave
// nothing stored. The row is then inserted or updated, read back, and only after that are the
// folders made, since a folder failure has to carry the stored record. Saving does not make a
// company active.
Record save_company(const SaveCompanyOptions& o) {
    if (o.qs_write_mode && *o.qs_write_mode != "legacy" && *o.qs_write_mode != "dbf" && *o.qs_write_mode != "sql" &&
        *o.qs_write_mode != "disabled")
        throw ValueError("Nieprawidłowy tryb zapisu QS");
    std::string nip = normalize_nip(o.nip);
    // Tested on the digits alone, so separators typed into the NIP do no harm. The digits-only
    // form is also what is stored, which lets the duplicate test below compare plain text.
    if (nip.size() != 10) throw ValueError("NIP musi mieć 10 cyfr");
    std::string name = unicode::trim(o.name);
    if (name.empty()) throw ValueError("Podaj nazwę firmy");
    // "PROD" and " prod " mean production: never silently turned into "test".
    std::string environment = normalize_environment(o.environment);
    std::string auth_method = to_lower_ascii(unicode::trim(o.auth_method));
    // An unknown sign-in method falls back to "token" without an error.
    if (auth_method != "token" && auth_method != "certificate") auth_method = "token";
    std::string certificate_path = unicode::trim(o.certificate_path);
    std::string private_key_path = unicode::trim(o.private_key_path);
    std::string base_url = ksef_api_url(environment);
    // A TALVERON folder takes precedence: the register paths are derived from it and any paths
    // passed in are ignored. Without a folder, the passed paths are used.
    Record derived = derived_talveron_paths(o.talveron_dir);
    std::string talveron_dir = derived["talveron_dir"].get<std::string>();
    std::string qs_dbf = talveron_dir.empty() ? o.qs_dbf_path.value_or("") : text_of(derived, "qs_dbf_path");
    std::string qs_cdx = talveron_dir.empty() ? o.qs_cdx_path.value_or("") : text_of(derived, "qs_cdx_path");
    auto stripped = [](const std::optional<std::string>& v) { return v ? unicode::trim(*v) : std::string(); };

    long long saved_id = 0;
    {
        auto db = get_connection();
        upgrade_schema(db);
        const int enabled = o.enabled ? 1 : 0;
        const int automation = o.automation_enabled ? 1 : 0;
        // No id and an id of 0 both mean a new company. The 0 also serves the duplicate test: "id
        // <> 0" leaves no stored row out, while an update with id 5 does not clash with its own
        // NIP.
        const long long own_id = o.company_id ? *o.company_id : 0;
        if (own_id != 0 && !db.query_one("SELECT id FROM companies WHERE id = ?", {own_id}))
            throw ValueError("Nie znaleziono firmy");
        if (db.query_one("SELECT id FROM companies WHERE nip = ? AND id <> ?", {nip, own_id}))
            throw ValueError("Firma o NIP " + nip + " już istnieje.");
        if (own_id != 0) {
            auto stored = db.query_one("SELECT * FROM companies WHERE id = ?", {own_id});
            // Cleaned before comparing, and blank read as "test". A row holding "TEST " or
            // nothing, saved again as "test", therefore counts as unchanged and keeps its
            // credentials.
            std::string stored_env = to_lower_ascii(unicode::trim(text_of(*stored, "environment")));
            if (stored_env.empty()) stored_env = "test";
            const bool env_changed = stored_env != environment;
            std::string token = text_of(*stored, "token_ciphertext");
            // Not among the values cleared on a change of environment, so this key stays unless a
            // new one is given.
            std::string api_key = text_of(*stored, "license_api_key_ciphertext");
            std::string password = text_of(*stored, "certificate_password_ciphertext");
            std::string cert = text_of(*stored, "certificate_path");
            std::string key = text_of(*stored, "private_key_path");
            std::string cert_env = text_of(*stored, "certificate_environment");
            if (env_changed) {
                // Credentials entered for one KSeF environment never pass into another.
                token.clear();
                cert.clear();
                key.clear();
                password.clear();
                cert_env.clear();
            }
            if (talveron_dir.empty()) {
                // A QS path the caller does not give keeps the stored one (set by a QS document,
                // say); the paths that came with a TALVERON folder now given up leave with it.
                const Record folder_paths = derived_talveron_paths(text_of(*stored, "talveron_dir"));
                // Three cases. A given path wins, and a given empty text clears the stored one. A
                // stored path equal to the one derived from the stored TALVERON folder is dropped,
                // since it only came with that folder. A stored path that differs was set on its
                // own and is kept.
                auto kept = [&](const std::optional<std::string>& given, const char* key) {
                    if (given) return *given;
                    const std::string was = text_of(*stored, key);
                    return was == text_of(folder_paths, key) ? std::string() : was;
                };
                qs_dbf = kept(o.qs_dbf_path, "qs_dbf_path");
                qs_cdx = kept(o.qs_cdx_path, "qs_cdx_path");
            }
            // New credentials are put in after the clearing above, so a save that changes the
            // environment and brings a new token keeps that token. Blank input means "leave as
            // stored", so a form need not send the secret back.
            if (!stripped(o.token).empty()) token = encrypt_secret(stripped(o.token));
            if (!stripped(o.license_api_key).empty()) api_key = encrypt_secret(stripped(o.license_api_key));
            // A password is kept as typed: its blanks are part of it.
            if (!stripped(o.certificate_password).empty()) password = encrypt_secret(*o.certificate_password);
            if (!certificate_path.empty()) cert = certificate_path;
            if (!private_key_path.empty()) key = private_key_path;
            // A certificate that gets this far belongs to the environment being saved: one stored
            // for another environment was cleared above, and a new one has just been entered for
            // this one.
            if (!cert.empty()) cert_env = environment;
            long long confirmed = 0;
            if (stored->contains("prod_send_confirmed") && (*stored)["prod_send_confirmed"].is_number())
                confirmed = (*stored)["prod_send_confirmed"].get<long long>();
            // The production confirmation survives only an update that stays in production. Going
            // from prod to test and back needs a fresh confirmation, and so does a first move from
            // test to prod.
            if (environment != "prod" || env_changed) confirmed = 0;
            db.execute(
                "UPDATE companies SET nip = ?, name = ?, environment = ?, ksef_base_url = ?, auth_method = ?, "
                "token_ciphertext = ?, certificate_path = ?, private_key_path = ?, certificate_password_ciphertext = ?, "
                "certificate_environment = ?, license_api_key_ciphertext = ?, enabled = ?, automation_enabled = ?, "
                "prod_send_confirmed = ?, talveron_dir = ?, qs_dbf_path = ?, qs_cdx_path = ?, "
                "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                {nip, name, environment, base_url, auth_method, token, cert, key, password, cert_env, api_key, enabled,
                 automation, confirmed ? 1 : 0, talveron_dir, qs_dbf, qs_cdx, *o.company_id});
            saved_id = *o.company_id;
        } else {
            std::string token = encrypt_secret(stripped(o.token));
            std::string api_key = encrypt_secret(stripped(o.license_api_key));
            std::string password =
                encrypt_secret(stripped(o.certificate_password).empty() ? std::string() : *o.certificate_password);
            // The environment is noted only together with a certificate, as in the update above.
            std::string cert_env = certificate_path.empty() ? "" : environment;
            // A new company starts with active 0 and prod_send_confirmed 0: it must be chosen
            // before it is used and confirmed before it may send to production.
            db.execute(
                "INSERT INTO companies (nip, name, environment, ksef_base_url, auth_method, token_ciphertext, "
                "certificate_path, private_key_path, certificate_password_ciphertext, certificate_environment, "
                "license_api_key_ciphertext, active, enabled, automation_enabled, prod_send_confirmed, talveron_dir, "
                "qs_dbf_path, qs_cdx_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, 0, ?, ?, ?)",
                {nip, name, environment, base_url, auth_method, token, certificate_path, private_key_path, password,
                 cert_env, api_key, enabled, automation, talveron_dir, qs_dbf, qs_cdx});
            saved_id = db.last_insert_id();
        }
        // Written separately because a caller may leave the mode out, and then both columns stay
        // as they are. When a mode is given, the executable is stored with it, and a missing
        // executable is stored as empty text.
        if (o.qs_write_mode)
            db.execute("UPDATE companies SET qs_write_mode = ?, qs_sql_executable = ? WHERE id = ?",
                       {*o.qs_write_mode, stripped(o.qs_sql_executable), saved_id});
    }
    // Read back after the write, so the caller gets the full row, including the columns the
    // database filled in.
    Record company = get_company(saved_id);
    if (o.ensure_dirs) {
        if (auto reason = folders_not_made(company)) throw CompanyFoldersError(company, *reason);
    }
    return company;
}

Record save_company(const Record& r) {
    if (!r.is_object()) throw ValueError("Nieprawidłowe dane firmy");
    // Keeps "not given" apart from "given as empty". An absent or null qs_dbf_path lets
    // save_company keep the stored path, while "" clears it.
    auto opt_text = [&](const char* k) -> std::optional<std::string> {
        if (!r.contains(k) || r.at(k).is_null()) return std::nullopt;
        return text_of(r, k);
    };
    // A missing or null flag takes the default, not the stored value. An update that should leave
    // a company disabled has to pass enabled as false every time.
    auto flag = [&](const char* k, bool def) { return r.contains(k) && !r.at(k).is_null() ? truthy(r.at(k)) : def; };
    SaveCompanyOptions o;
    if (r.contains("company_id")) o.company_id = named_company_id(r.at("company_id"));
    o.name = text_of(r, "name");
    o.nip = text_of(r, "nip");
    o.environment = text_of(r, "environment");
    o.token = opt_text("token");
    o.enabled = flag("enabled", true);
    o.automation_enabled = flag("automation_enabled", true);
    o.talveron_dir = text_of(r, "talveron_dir");
    o.qs_dbf_path = opt_text("qs_dbf_path");
    o.qs_cdx_path = opt_text("qs_cdx_path");
    o.license_api_key = opt_text("license_api_key");
    // Without this field the default of SaveCompanyOptions is used and stored, in an update too.
    if (auto m = opt_text("auth_method")) o.auth_method = *m;
    o.certificate_path = text_of(r, "certificate_path");
    o.private_key_path = text_of(r, "private_key_path");
    o.certificate_password = opt_text("certificate_password");
    o.qs_write_mode = opt_text("qs_write_mode");
    o.qs_sql_executable = opt_text("qs_sql_executable");
    o.ensure_dirs = flag("ensure_dirs", true);
    return save_company(o);
}

// Finds disabled companies as well; callers that need an enabled one use their own query.
Record get_company(long long company_id) {
    auto db = get_connection();
    auto row = db.query_one("SELECT * FROM companies WHERE id = ?", {company_id});
    if (!row) throw ValueError("Nie znaleziono firmy");
    return *row;
}

std::vector<Record> list_companies(bool enabled_only) {
    auto db = get_connection();
    if (enabled_only) return db.query("SELECT * FROM companies WHERE enabled = 1 ORDER BY name, nip");
    return db.query("SELECT * FROM companies ORDER BY name, nip");
}

void delete_company(long long company_id) {
    auto db = get_connection();
    // A company with invoices is refused, because the invoices refer to it by id. Disabling it
    // hides it from the active and automation queries and keeps the history.
    auto n = db.query_one("SELECT COUNT(*) AS n FROM invoices WHERE company_id = ?", {company_id});
    if (n && n->at("n").get<long long>() > 0)
        throw ValueError("Nie można usunąć firmy z historią faktur. Wyłącz ją zamiast usuwać.");
    // Branches go first, so none is left pointing at a company that no longer exists.
    db.execute("DELETE FROM company_branches WHERE company_id = ?", {company_id});
    db.execute("DELETE FROM companies WHERE id = ?", {company_id});
}

// Anything but "certificate" reads as "token", so blank and unknown stored values have a definite
// meaning. Called without a company, it asks for the active one and throws when there is none.
std::string company_auth_method(const std::optional<Record>& company) {
    Record c = resolve_company(company);
    std::string m = to_lower_ascii(unicode::trim(text_of(c, "auth_method")));
    return m == "certificate" ? "certificate" : "token";
}

std::string token_status(const Record& company) {
    return company_token(company).empty() ? "brak" : "skonfigurowany";
}

// ------------------------------------------------------------------ the active company

struct CompanyWorkLock::Shared {
    // Holds the file lock from the outermost lock() to its matching unlock(), and is empty the
    // rest of the time.
    std::unique_ptr<platform::FileLock> file;
};

CompanyWorkLock::CompanyWorkLock() : shared_(std::make_unique<Shared>()) {}
// Defined here and not in the header because destroying the unique_ptr needs the full definition
// of Shared.
CompanyWorkLock::~CompanyWorkLock() = default;

std::filesystem::path company_work_lock_path() {
    std::filesystem::path database = settings().text("database_path");
    // += appends to the file name without a separator: "data/a.db" gives "data/a.db.work.lock",
    // next to the database. Programs that use the same database path therefore meet at the same
    // lock file.
    database += ".work.lock";
    return database;
}

namespace {
std::filesystem::path prepared_lock_path() {
    const std::filesystem::path path = company_work_lock_path();
    if (path.has_parent_path()) {
        std::error_code ec;
        // The error code is not looked at. This step only prepares the folder, and opening the
        // lock file is what decides whether locking succeeds.
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    return path;
}
}  // namespace

// The mutex keeps out other threads and the file keeps out other processes on the same database.
// The lock nests: set_active_company holds it while apply_company_to_settings takes it again, so
// depth_ counts the levels and only the outermost touches the file.
void CompanyWorkLock::lock() {
    mutex_.lock();
    if (depth_ == 0) {
        try {
            shared_->file = std::make_unique<platform::FileLock>(prepared_lock_path());
        } catch (...) {
            // When lock() throws, a lock_guard is never built and will not call unlock(), so the
            // mutex has to be given back here. depth_ is still 0 at this point.
            mutex_.unlock();
            throw;
        }
    }
    ++depth_;
}

// Answers false both when another thread holds the mutex and when the file is held elsewhere. An
// exception means the file lock itself failed, not that it was busy. After true, the caller owes
// one unlock().
bool CompanyWorkLock::try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_ == 0) {
        try {
            shared_->file = platform::FileLock::try_lock(prepared_lock_path());
        } catch (...) {
            mutex_.unlock();
            throw;
        }
        // An empty pointer means someone else holds the file, so the mutex just taken is released
        // before answering.
        if (!shared_->file) {
            mutex_.unlock();
            return false;
        }
    }
    ++depth_;
    return true;
}

void CompanyWorkLock::unlock() {
    // The file is let go while the mutex is still held. In the other order, another thread could
    // enter and store its own file lock, which this reset would then drop.
    if (--depth_ == 0) shared_->file.reset();
    mutex_.unlock();
}

CompanyWorkLock& company_work_lock() {
    // One object for the whole process: the depth and the file handle only make sense when every
    // caller shares them.
    static CompanyWorkLock lock;
    return lock;
}

// Picks the enabled company marked active, or else the enabled one with the lowest id, which it
// then marks. With companies 3 and 5 enabled and neither marked, 3 becomes active. Asking can
// therefore write to the database. With no enabled company, the answer is empty or, when one is
// required, a CompanySetupError.
std::optional<Record> get_active_company(bool required) {
    auto db = get_connection();
    // The send of one invoice asks for the active company a dozen times; the row read last is
    // used again while nothing can have changed the companies since (see change_stamp).
    struct Cached {
        Connection::ChangeStamp stamp;
        Record row;
    };
    thread_local std::optional<Cached> cached;
    // Read before the row. If a change falls between the two, the row is kept under the older
    // stamp, so the next call reads again and does not serve stale data.
    Connection::ChangeStamp stamp = db.change_stamp("companies");
    if (cached && cached->stamp == stamp) return cached->row;
    auto row = db.query_one("SELECT * FROM companies WHERE enabled = 1 AND active = 1 ORDER BY id ASC LIMIT 1");
    if (!row) {
        row = db.query_one("SELECT * FROM companies WHERE enabled = 1 ORDER BY id ASC LIMIT 1");
        // One statement marks the chosen row and clears the others, so two companies are not left
        // active together.
        if (row) db.execute("UPDATE companies SET active = CASE WHEN id = ? THEN 1 ELSE 0 END", {row->at("id")});
        // The row as read before the repair is returned, not kept.
        cached.reset();
    } else {
        cached = Cached{stamp, *row};
    }
    // An empty result is never cached, so a company added later is found by the next call.
    if (!row && required)
        throw CompanySetupError(CompanySetupError::Missing::company, "Brak profilu firmy. Dodaj firmę i token KSeF.");
    return row;
}

// Does not look at the active mark: every enabled company with automation switched on is returned,
// in the fixed order of their ids.
std::vector<Record> list_automation_companies() {
    auto db = get_connection();
    upgrade_schema(db);
    return db.query("SELECT * FROM companies WHERE enabled = 1 AND automation_enabled = 1 ORDER BY id ASC");
}

namespace {

// The last switch the database stored: its number rises with every switch and is never used
// again (the table keeps only the last row; AUTOINCREMENT never hands out a number twice).
constexpr const char* kCompanySwitches =
    "CREATE TABLE IF NOT EXISTS company_switches (id INTEGER PRIMARY KEY AUTOINCREMENT, company_id INTEGER NOT NULL, "
    "switched_at TEXT DEFAULT CURRENT_TIMESTAMP)";

}  // namespace

Record set_active_company(long long company_id, bool ensure_dirs, long long* order) {
    // Held to the end, so no other switch can come between storing the choice and applying it to
    // the settings. Otherwise the database could name one company and the settings another.
    std::lock_guard lock(company_work_lock());
    Record company;
    {
        auto db = get_connection();
        // A disabled company is refused with the same message as a missing one, before any mark is
        // changed.
        auto row = db.query_one("SELECT * FROM companies WHERE id = ? AND enabled = 1", {company_id});
        if (!row) throw ValueError("Nie znaleziono aktywnej firmy");
        company = *row;
        db.execute(kCompanySwitches);
        db.execute("UPDATE companies SET active = CASE WHEN id = ? THEN 1 ELSE 0 END", {company_id});
        db.execute("INSERT INTO company_switches (company_id) VALUES (?)", {company_id});
        const long long stored = db.last_insert_id();
        // Only the newest row is kept. If this switch got number 8, rows up to 7 go, and the next
        // switch still gets 9.
        db.execute("DELETE FROM company_switches WHERE id < ?", {stored});
        db.commit();
        // Filled in after the commit and before the folders are made, so the caller has the number
        // even when CompanyFoldersError follows.
        if (order) *order = stored;
    }
    // Runs after the connection's block has ended, on the row that was just checked as enabled.
    apply_company_to_settings(company);
    // The switch is stored: a folder that cannot be made leaves this company active.
    if (ensure_dirs) {
        if (auto reason = folders_not_made(company)) throw CompanyFoldersError(get_company(company_id), *reason);
    }
    return company;
}

long long company_switch_order() {
    auto db = get_connection();
    // The table is made by the first switch, so a database without one answers 0, which is lower
    // than any number a switch can get.
    if (!db.query_one("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = 'company_switches'")) return 0;
    auto row = db.query_one("SELECT MAX(id) AS n FROM company_switches");
    return row && !row->at("n").is_null() ? row->at("n").get<long long>() : 0;
}

Record active_company_summary() {
    // Asks without requiring a company, so a fresh installation gets {configured: false} and no
    // exception.
    auto company = get_active_company(false);
    Record out = Record::object();
    if (!company) {
        out["configured"] = false;
        return out;
    }
    const Record& c = *company;
    out["configured"] = true;
    out["id"] = c["id"];
    out["name"] = c["name"];
    out["nip"] = c["nip"];
    std::string env = text_of(c, "environment");
    out["environment"] = env.empty() ? "test" : env;
    // The token appears only as a status word; its value stays out of the summary.
    out["token_status"] = token_status(c);
    out["qs_dbf_path"] = text_of(c, "qs_dbf_path");
    out["qs_cdx_path"] = text_of(c, "qs_cdx_path");
    out["paths"] = company_paths(c);
    return out;
}

// ------------------------------------------------------------------ settings of a company

Record apply_company_to_settings(const std::optional<Record>& company_arg) {
    // The settings are written one key at a time. Work that holds the same lock does not see the
    // token of one company beside the register of another.
    std::lock_guard lock(company_work_lock());
    Record company = resolve_company(company_arg);
    Settings& s = settings();
    std::string mode = text_of(company, "qs_write_mode");
    s.set("qs_write_mode", mode.empty() ? std::string("legacy") : mode);
    s.set("qs_sql_executable", text_of(company, "qs_sql_executable"));
    s.set("ksef_nip", normalize_nip(company.contains("nip") ? company["nip"] : Record()));
    // The identity, token and addresses are set before the folders are worked out, so they belong
    // to this company even when the early return below is taken.
    s.set("ksef_token", company_token(company));
    std::string env = company_environment(company);
    s.set("app_env", env);
    s.set("ksef_base_url", ksef_api_url(env));
    s.set("ksef_qr_base_url", ksef_qr_url(env));
    Record paths;
    try {
        paths = company_paths(company);
    } catch (const ValueError&) {
        // No usable working tree: the previous company's files must not stay in force, or its
        // queue and register could receive this company's numbers. Work on them fails clearly.
        for (const char* key : {"ksef_public_key_path", "ksef_symmetric_public_key_path", "qs_queue_path",
                                "qs_dbf_backup_dir", "qs_dbf_path", "qs_cdx_path"})
            s.set(key, std::string());
        return company;
    }
    std::filesystem::path keys = paths["ksef_keys"].get<std::string>();
    s.set("ksef_public_key_path", (keys / "ksef_token_public_key.pem").string());
    s.set("ksef_symmetric_public_key_path", (keys / "ksef_symmetric_public_key.pem").string());
    s.set("qs_queue_path", (std::filesystem::path(paths["qs_queue"].get<std::string>()) / "pending.csv").string());
    s.set("qs_dbf_backup_dir", paths["qs_backups"].get<std::string>());
    std::string folder;
    // The register folder is looked for in order: the pinned branch, then the company. Only when
    // both are blank are the company's separately stored paths used. So a branch pin with no
    // folder of its own writes to the company's register.
    std::string code = current_branch_code();
    if (!code.empty()) {
        if (auto branch = local_branch(id_of(company), code)) folder = unicode::trim(text_of(*branch, "talveron_dir"));
    }
    if (folder.empty()) folder = unicode::trim(text_of(company, "talveron_dir"));
    if (!folder.empty()) {
        // The folder wins over any paths stored beside it, the same precedence as in save_company.
        Record derived = derived_talveron_paths(folder);
        s.set("qs_dbf_path", derived["qs_dbf_path"].get<std::string>());
        s.set("qs_cdx_path", derived["qs_cdx_path"].get<std::string>());
    } else {
        s.set("qs_dbf_path", unicode::trim(text_of(company, "qs_dbf_path")));
        s.set("qs_cdx_path", unicode::trim(text_of(company, "qs_cdx_path")));
    }
    return company;
}

Record set_prod_send_confirmed(long long company_id, bool confirmed) {
    {
        auto db = get_connection();
        upgrade_schema(db);
        auto row = db.query_one("SELECT * FROM companies WHERE id = ?", {company_id});
        if (!row) throw ValueError("Nie znaleziono firmy");
        // Only granting is tied to production. Withdrawing the confirmation is allowed in every
        // environment.
        if (confirmed && company_environment(*row) != "prod")
            throw ValueError("Odblokowanie produkcji jest możliwe tylko dla środowiska PROD");
        db.execute("UPDATE companies SET prod_send_confirmed = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                   {confirmed ? 1 : 0, company_id});
    }
    return get_company(company_id);
}

// Outside production, sending is always allowed. In production a missing column counts as not
// confirmed, so the answer leans towards refusing.
bool production_send_allowed(const std::optional<Record>& company_arg) {
    Record company = resolve_company(company_arg);
    if (company_environment(company) != "prod") return true;
    return company.contains("prod_send_confirmed") && truthy(company["prod_send_confirmed"]);
}

// ------------------------------------------------------------------ QS configuration document

Record export_qs_config(long long company_id) {
    Record company = get_company(company_id);
    Record doc = Record::object();
    doc["nip"] = normalize_nip(company["nip"]);
    doc["talveron_dir"] = unicode::trim(text_of(company, "talveron_dir"));
    doc["qs_dbf_path"] = unicode::trim(text_of(company, "qs_dbf_path"));
    doc["qs_cdx_path"] = unicode::trim(text_of(company, "qs_cdx_path"));
    Record branches = Record::array();
    for (const auto& b : list_company_branches(company_id, false)) {
        Record item = Record::object();
        item["code"] = normal_branch_code(text_of(b, "code"));
        item["name"] = unicode::trim(text_of(b, "name"));
        // Inactive only when the stored value is the number 0; a missing or null value exports as
        // active. The reading side agrees, since an item without "active" is enabled there.
        item["active"] = !(b.contains("enabled") && b["enabled"].is_number() && b["enabled"].get<long long>() == 0);
        item["talveron_dir"] = unicode::trim(text_of(b, "talveron_dir"));
        item["qs_dbf_path"] = unicode::trim(text_of(b, "qs_dbf_path"));
        item["qs_cdx_path"] = unicode::trim(text_of(b, "qs_cdx_path"));
        branches.push_back(std::move(item));
    }
    doc["branches"] = std::move(branches);
    return doc;
}

// Returns the reason as text and leaves it to the caller whether to throw it. Both NIPs are
// reduced to digits first, so "123-456-78-90" matches "1234567890".
std::optional<std::string> qs_document_refusal(const Record& document, const Record& company) {
    const std::string own = normalize_nip(company.is_object() ? company.value("nip", Record()) : Record());
    const std::string theirs = document.is_object() ? normalize_nip(doc_text(document, "nip")) : std::string();
    // Tested before the comparison: a document without a NIP would otherwise match a company whose
    // own NIP is blank.
    if (theirs.empty())
        return "Dokument ustawień QS z serwera nie podaje NIP firmy, więc nie wiadomo, czy dotyczy firmy o NIP " + own +
               ". Nic nie zostało zmienione.";
    if (theirs != own)
        return "Dokument ustawień QS z serwera dotyczy innej firmy (NIP " + theirs + "), a nie firmy o NIP " + own +
               ". Nic nie zostało zmienione.";
    return std::nullopt;
}

// Takes over the folders and branches of a document meant for this company. A blank folder or path
// keeps what is stored, so a partial document does not erase settings. Branches that the document
// leaves out are not touched.
Record apply_server_qs_config(long long company_id, const Record& payload) {
    if (!payload.is_object()) throw ValueError("Nieprawidłowy dokument konfiguracji QS: oczekiwano obiektu JSON.");
    {
        auto db = get_connection();
        upgrade_schema(db);
        auto stored = db.query_one("SELECT * FROM companies WHERE id = ?", {company_id});
        if (!stored) throw ValueError("Nie znaleziono firmy");
        // A document that names no company, or another one, must not overwrite this one's folders.
        if (auto refusal = qs_document_refusal(payload, *stored)) throw ValueError(*refusal);
        // Stays null when the document has no branches, and the whole branch step is then skipped.
        const Record* items = nullptr;
        if (payload.contains("branches") && truthy(payload["branches"])) {
            if (!payload["branches"].is_array())
                throw ValueError("Nieprawidłowy dokument konfiguracji QS: \"branches\" nie jest listą.");
            items = &payload["branches"];
        }

        std::string d = normalize_talveron_dir(doc_text(payload, "talveron_dir"));
        std::string folder = d.empty() ? unicode::trim(text_of(*stored, "talveron_dir")) : d;
        std::string dbf, cdx;
        // A folder in the document decides both register paths, and paths given beside it are
        // ignored. Without one, each path is settled alone: a document with only qs_dbf_path
        // changes that path and keeps the stored qs_cdx_path and folder.
        if (!d.empty()) {
            Record derived = derived_talveron_paths(folder);
            folder = derived["talveron_dir"].get<std::string>();
            dbf = derived["qs_dbf_path"].get<std::string>();
            cdx = derived["qs_cdx_path"].get<std::string>();
        } else {
            dbf = unicode::trim(doc_text(payload, "qs_dbf_path"));
            if (dbf.empty()) dbf = unicode::trim(text_of(*stored, "qs_dbf_path"));
            cdx = unicode::trim(doc_text(payload, "qs_cdx_path"));
            if (cdx.empty()) cdx = unicode::trim(text_of(*stored, "qs_cdx_path"));
        }
        db.execute(
            "UPDATE companies SET talveron_dir = ?, qs_dbf_path = ?, qs_cdx_path = ?, updated_at = CURRENT_TIMESTAMP "
            "WHERE id = ?",
            {folder, dbf, cdx, company_id});

        if (items) {
            // Every branch code is checked before anything is stored.
            for (const auto& item : *items)
                if (item.is_object()) checked_branch_code(doc_text(item, "code"));
            // The stored branches are read again for each item, so a code listed twice updates the
            // row that its first entry made.
            for (const auto& item : *items) {
                if (!item.is_object())
                    throw ValueError("Nieprawidłowy dokument konfiguracji QS: pozycja oddziału nie jest obiektem.");
                std::string code = checked_branch_code(doc_text(item, "code"));
                // An item without a code cannot be matched to a branch and is passed over without
                // an error.
                if (code.empty()) continue;
                // Looked up in the normal form on both sides, so a row stored in another form
                // of the same code takes the item.
                auto current = branch_with_code(
                    db.query("SELECT * FROM company_branches WHERE company_id = ?", {company_id}), code);
                std::string b = normalize_talveron_dir(doc_text(item, "talveron_dir"));
                std::string bfolder = !b.empty() ? b : current ? unicode::trim(text_of(*current, "talveron_dir")) : "";
                std::string bdbf, bcdx;
                // The same rule as for the company: a folder decides both paths, otherwise each
                // blank path falls back to the stored branch. A new branch has nothing to fall
                // back to and gets empty text.
                if (!b.empty()) {
                    Record derived = derived_talveron_paths(bfolder);
                    bfolder = derived["talveron_dir"].get<std::string>();
                    bdbf = derived["qs_dbf_path"].get<std::string>();
                    bcdx = derived["qs_cdx_path"].get<std::string>();
                } else {
                    bdbf = unicode::trim(doc_text(item, "qs_dbf_path"));
                    if (bdbf.empty() && current) bdbf = unicode::trim(text_of(*current, "qs_dbf_path"));
                    bcdx = unicode::trim(doc_text(item, "qs_cdx_path"));
                    if (bcdx.empty() && current) bcdx = unicode::trim(text_of(*current, "qs_cdx_path"));
                }
                std::string name = unicode::trim(doc_text(item, "name"));
                // The fallback is the code, not the stored name, so an item without a name also
                // renames an existing branch to its code.
                if (name.empty()) name = code;
                // The condition covers the whole "or": 1 when "active" is absent or truthy, 0 only
                // when it is present and false.
                int enabled = !item.contains("active") || truthy(item["active"]) ? 1 : 0;
                // Updating by id also rewrites the code in its normal form. The insert for a new
                // branch still handles a conflict on company and code, turning it into an update.
                if (current)
                    db.execute(
                        "UPDATE company_branches SET code = ?, name = ?, enabled = ?, talveron_dir = ?, "
                        "qs_dbf_path = ?, qs_cdx_path = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        {code, name, enabled, bfolder, bdbf, bcdx, current->at("id")});
                else
                    db.execute(
                        "INSERT INTO company_branches (company_id, code, name, enabled, talveron_dir, qs_dbf_path, "
                        "qs_cdx_path) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(company_id, code) DO UPDATE SET "
                        "name = excluded.name, enabled = excluded.enabled, talveron_dir = excluded.talveron_dir, "
                        "qs_dbf_path = excluded.qs_dbf_path, qs_cdx_path = excluded.qs_cdx_path, "
                        "updated_at = CURRENT_TIMESTAMP",
                        {company_id, code, name, enabled, bfolder, bdbf, bcdx});
            }
        }
    }
    // Read back after the writes, so the caller gets the row with the new paths and updated_at.
    return get_company(company_id);
}

}  // namespace velk
