// Branches of a company, working folders and the branch pin.
#include "app/companies/company_profiles.hpp"
#include "platform/system_error.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "platform/error.hpp"
#include "common/unicode.hpp"
#include "app/companies/branch_tools.hpp"

#include <array>

namespace velk {
namespace {

// Each thread starts with an empty pin, so work handed to another thread does not inherit the
// branch and has to pin it again there.
thread_local std::string t_runtime_branch_code;  // the pin of this thread

std::string upper_trim(std::string_view s) { return unicode::to_upper(unicode::trim(s)); }

// Absent, JSON null and {} all count as "no company given"; a record with even one field is taken
// as it stands.
bool empty_record(const std::optional<Record>& r) {
    return !r || r->is_null() || (r->is_object() && r->empty());
}

// The active company steps in for an empty record. The call with true has to yield a value,
// because its result is dereferenced at once.
Record resolve_company(const std::optional<Record>& company) {
    if (!empty_record(company)) return *company;
    return *get_active_company(true);
}

// Accepts the id as a number or as text, so 7 and "7" both give 7. A missing id or text that does
// not start with a number throws.
long long id_of(const Record& r) {
    const Record& v = r.at("id");
    if (v.is_number()) return v.get<long long>();
    return std::stoll(v.get<std::string>());
}

// The size is written out: another name needs it raised, and a size above the number of names
// would leave null pointers that path_map then joins as folder names.
constexpr std::array<const char*, 9> kSharedFolders = {"inbox", "processed", "failed", "invoices", "upo",
                                                       "pdf",   "downloads", "qs_backups", "qs_queue"};
constexpr std::array<const char*, 3> kEnvironmentFolders = {"logs", "ksef_sessions", "ksef_keys"};

// Work folders are shared by all environments, while logs, sessions and keys get one subfolder per
// environment. With root "/t/KSEF" and environment "test", "inbox" is "/t/KSEF/inbox" and "logs"
// is "/t/KSEF/logs/test".
Record path_map(const std::filesystem::path& root, const std::string& environment) {
    Record map = Record::object();
    for (const char* f : kSharedFolders) map[f] = (root / f).string();
    for (const char* f : kEnvironmentFolders) map[f] = (root / f / environment).string();
    return map;
}

// Expects an upper-case name and compares it whole: "COM1" to "COM9" and "LPT1" to "LPT9" match,
// "COM10" and "CONTO" do not.
bool reserved_device_name(const std::string& name) {
    static const char* fixed[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* f : fixed)
        if (name == f) return true;
    if (name.size() == 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0) && name[3] >= '1' &&
        name[3] <= '9')
        return true;
    return false;
}

}  // namespace

// ------------------------------------------------------------------ branches

std::string normalize_talveron_dir(std::string_view value) {
    // Both kinds of separator are stripped whatever the platform, so "D:\tal\" becomes "D:\tal". A
    // value made only of separators ends up empty, which callers read as no folder.
    std::string s = unicode::trim(value);
    while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
    return s;
}

// Works on the text alone and does not look at the disk. Without a folder all four keys are still
// present but empty, so callers can test "talveron_dir" and read the others without a check for
// missing keys.
Record derived_talveron_paths(std::string_view talveron_dir) {
    std::string folder = normalize_talveron_dir(talveron_dir);
    Record out = Record::object();
    if (folder.empty()) {
        out["talveron_dir"] = "";
        out["qs_dbf_path"] = "";
        out["qs_cdx_path"] = "";
        out["ksef_dir"] = "";
        return out;
    }
    // Normalising makes different spellings of a folder compare equal, but it can bring back a
    // trailing slash: "/data/x/." becomes "/data/x/". The loop removes it again, and its size test
    // keeps a bare "/" whole.
    std::filesystem::path f = std::filesystem::path(folder).lexically_normal();
    std::string normal = f.string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    f = normal;
    out["talveron_dir"] = normal;
    out["qs_dbf_path"] = (f / "QS.DBF").string();
    out["qs_cdx_path"] = (f / "QS.CDX").string();
    out["ksef_dir"] = (f / "KSEF").string();
    return out;
}

// The name is computed on every use, so changing a rule here points existing branches at other
// folders. Each run of other characters becomes one underscore and the outer ones are cut: "wa-1 /
// b" gives "WA_1_B", and "com1" gives "COM1_ODDZIAL".
std::string branch_folder_name(std::string_view code, std::string_view name) {
    std::string source = upper_trim(code);
    if (source.empty()) source = upper_trim(name);
    std::string ascii = unicode::nfkd_ascii(source);
    std::string out;
    bool in_run = false;
    for (char c : ascii) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    size_t b = out.find_first_not_of('_');
    // Nothing usable was left, as with a code such as "--"; the fixed name keeps the branch from
    // landing in the parent folder itself.
    if (b == std::string::npos) return "ODDZIAL";
    size_t e = out.find_last_not_of('_');
    out = out.substr(b, e - b + 1);
    // A device name of Windows cannot be a folder there: keep it apart with a suffix.
    if (reserved_device_name(out)) out += "_ODDZIAL";
    return out;
}

// The order matters beyond display: company_paths takes the first enabled branch with a folder
// from this list.
std::vector<Record> list_company_branches(long long company_id, bool enabled_only) {
    auto db = get_connection();
    if (enabled_only)
        return db.query("SELECT * FROM company_branches WHERE company_id = ? AND enabled = 1 ORDER BY code, name",
                        {company_id});
    return db.query("SELECT * FROM company_branches WHERE company_id = ? ORDER BY code, name", {company_id});
}

Record get_company_branch(long long branch_id) {
    auto db = get_connection();
    auto row = db.query_one("SELECT * FROM company_branches WHERE id = ?", {branch_id});
    if (!row) throw ValueError("Nie znaleziono oddziału");
    return *row;
}

// Finds a branch by code in a list already read, leaving out the row with except_id so that an
// edited branch does not clash with itself.
std::optional<Record> branch_with_code(const std::vector<Record>& branches, std::string_view code,
                                       std::optional<long long> except_id) {
    const std::string wanted = normal_branch_code(code);
    std::optional<Record> found;
    for (const auto& b : branches) {
        if (except_id && b.value("id", 0LL) == *except_id) continue;
        // Two look-alike rows stored before codes were composed: the one already in the normal
        // form is the code's own, so a save that writes the normal form never collides with it.
        if (text_of(b, "code") == wanted) return b;
        // Only the first look-alike is remembered, and the loop goes on because an exact match may
        // still follow.
        if (!found && normal_branch_code(text_of(b, "code")) == wanted) found = b;
    }
    return found;
}

// Decides which register paths a save writes. With a folder, the paths derived from it win, except
// that stored paths survive when the folder stays and the caller gives none; without a folder, a
// given path wins, then a stored one that did not come from the old folder.
RegisterPaths branch_register_after_save(const std::optional<Record>& stored, std::string_view talveron_dir,
                                         const std::optional<std::string>& qs_dbf_path,
                                         const std::optional<std::string>& qs_cdx_path) {
    const Record derived = derived_talveron_paths(talveron_dir);
    const std::string folder = text_of(derived, "talveron_dir");
    // The stored folder goes through the same normalising as the new one, so "/tal/" and "/tal"
    // count as the same folder and do not reset the paths.
    const std::string stored_folder =
        stored ? text_of(derived_talveron_paths(text_of(*stored, "talveron_dir")), "talveron_dir") : std::string();
    const bool same_folder = stored && !folder.empty() && folder == stored_folder;
    auto path = [&](const std::optional<std::string>& given, const char* key) -> std::string {
        if (!folder.empty()) {
            // The folder kept: the paths stored with it stay stored (a QS document may have named
            // a register apart from the folder; unused while the folder stays). Another folder
            // brings its own register.
            if (same_folder && !given) {
                const std::string was = text_of(*stored, key);
                if (!unicode::trim(was).empty()) return was;
            }
            return text_of(derived, key);
        }
        // A given path counts even when empty, which is how a caller clears a stored one; only an
        // absent value falls through to the stored path.
        if (given) return *given;
        if (!stored) return {};
        // The folder given up: the paths that came with it leave with it, others stay.
        const std::string was = text_of(*stored, key);
        // With the old folder "/tal", a stored "/tal/QS.DBF" is dropped, while "/other/QS.DBF"
        // stays.
        return was == text_of(derived_talveron_paths(text_of(*stored, "talveron_dir")), key) ? std::string() : was;
    };
    return {path(qs_dbf_path, "qs_dbf_path"), path(qs_cdx_path, "qs_cdx_path")};
}

// Gives the register in effect, as opposed to the paths a save stores. Without a folder of its
// own, a branch uses its own path, then the company's folder, then the company's path.
RegisterPaths branch_register_paths(const Record& company, const Record& branch) {
    // A branch with a folder of its own has one register, the one in that folder. Paths stored
    // with it (a QS document may name others) stay stored but wait until the folder is given up.
    const Record own = derived_talveron_paths(text_of(branch, "talveron_dir"));
    if (!text_of(own, "talveron_dir").empty()) return {text_of(own, "qs_dbf_path"), text_of(own, "qs_cdx_path")};
    const std::string shared = unicode::trim(text_of(company, "talveron_dir"));
    const Record derived = derived_talveron_paths(shared);
    // Each path is settled separately: a branch with only "/x/QS.DBF" under a company folder
    // "/tal" gets that DBF together with "/tal/QS.CDX".
    auto path = [&](const char* key) {
        std::string v = unicode::trim(text_of(branch, key));
        if (v.empty()) v = !shared.empty() ? text_of(derived, key) : unicode::trim(text_of(company, key));
        return v;
    };
    return {path("qs_dbf_path"), path("qs_cdx_path")};
}

// Inserts, edits or merges one branch and returns the row as stored. The texts are checked before
// the database is opened; an edit goes by id, anything else by code.
Record save_company_branch(const SaveBranchOptions& o) {
    std::string code = checked_branch_code(o.code);
    std::string name = unicode::trim(o.name);
    if (code.empty()) throw ValueError("Podaj kod oddziału");
    if (name.empty()) throw ValueError("Podaj nazwę oddziału");
    // The folder is stored in its normalised form, the same one later comparisons derive.
    const std::string folder = text_of(derived_talveron_paths(o.talveron_dir), "talveron_dir");
    // An id of 0 means a new branch, just like an absent one.
    const bool editing = o.branch_id && *o.branch_id != 0;
    long long saved_id = 0;
    {
        auto db = get_connection();
        upgrade_schema(db);
        if (!db.query_one("SELECT id FROM companies WHERE id = ?", {o.company_id}))
            throw ValueError("Nie znaleziono firmy");
        // Codes are compared in their normal form on both sides, so a row stored in another
        // Unicode form is still the same code.
        const auto branches = db.query("SELECT * FROM company_branches WHERE company_id = ?", {o.company_id});
        std::optional<Record> stored;
        if (editing) {
            for (const auto& b : branches)
                if (b.value("id", 0LL) == *o.branch_id) stored = b;
            // The list holds this company's rows only, so the id of another company's branch is
            // refused here as well.
            if (!stored) throw ValueError("Nie znaleziono oddziału firmy");
            if (branch_with_code(branches, code, *o.branch_id))
                throw ValueError("Oddział o kodzie " + code + " już istnieje.");
        } else {
            // With merge_by_code an existing code turns the save into an update of that row;
            // without it the same match is an error.
            stored = branch_with_code(branches, code);
            if (stored && !o.merge_by_code) throw ValueError("Oddział o kodzie " + code + " już istnieje.");
        }
        // A QS path the caller does not give keeps the stored one; see branch_register_after_save.
        const RegisterPaths paths = branch_register_after_save(stored, folder, o.qs_dbf_path, o.qs_cdx_path);
        const int enabled = o.enabled ? 1 : 0;
        if (stored) {
            // An edit, or a merge into the branch with this code (whose id and creation stay).
            saved_id = stored->at("id").get<long long>();
            db.execute(
                "UPDATE company_branches SET code = ?, name = ?, enabled = ?, talveron_dir = ?, qs_dbf_path = ?, "
                "qs_cdx_path = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                {code, name, enabled, folder, paths.dbf_path, paths.cdx_path, saved_id});
        } else {
            // A new code (a merge found no branch with it either). One statement decides: a code
            // taken meanwhile stores nothing.
            db.execute(
                "INSERT INTO company_branches (company_id, code, name, enabled, talveron_dir, qs_dbf_path, qs_cdx_path) "
                "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(company_id, code) DO NOTHING",
                {o.company_id, code, name, enabled, folder, paths.dbf_path, paths.cdx_path});
            // A skipped insert raises no error and shows only as zero changed rows. This test has
            // to come before last_insert_id, which would otherwise return the id of some earlier
            // insert.
            if (db.changes() == 0) throw ValueError("Oddział o kodzie " + code + " już istnieje.");
            saved_id = db.last_insert_id();
        }
    }
    // Read back after the block has ended, so the caller also gets the columns the database fills
    // in, such as the id and the time of the update.
    return get_company_branch(saved_id);
}

// The row is looked up first because a DELETE that matches nothing succeeds silently. Only the row
// is removed here; the branch's folders and files stay.
void delete_company_branch(long long branch_id) {
    auto db = get_connection();
    if (!db.query_one("SELECT id FROM company_branches WHERE id = ?", {branch_id}))
        throw ValueError("Nie znaleziono oddziału");
    db.execute("DELETE FROM company_branches WHERE id = ?", {branch_id});
}

// ------------------------------------------------------------------ the pin

std::string current_branch_code() { return normal_branch_code(t_runtime_branch_code); }

// Remembers the pin it replaces, so contexts nest: inside "A" a context for "B" gives "B", and its
// end brings "A" back. An empty code lifts the pin for the scope.
CompanyBranchContext::CompanyBranchContext(std::string_view branch_code) : previous_(t_runtime_branch_code) {
    t_runtime_branch_code = normal_branch_code(branch_code);
}

// Restores the pin of the thread it runs on, so a context has to end on the thread that created
// it, and nested ones in reverse order.
CompanyBranchContext::~CompanyBranchContext() { t_runtime_branch_code = previous_; }

// The object is built directly in the caller's variable, so the pin is set and restored once. The
// result has to be kept in a named variable; a discarded one ends the pin with the statement.
CompanyBranchContext company_branch_context(std::string_view branch_code) {
    return CompanyBranchContext(branch_code);
}

// ------------------------------------------------------------------ working folders

std::optional<Record> local_branch(long long company_id, std::string_view code) {
    // Only enabled branches are searched, so a disabled one is treated as not configured.
    return branch_with_code(list_company_branches(company_id, true), code);
}

// Needs a folder on the branch itself and does not fall back to the company's. Folder "/tal" and
// code "WA-1" give the root "/tal/KSEF/WA_1", so branches sharing one folder work in separate
// subfolders.
Record branch_data_paths(const Record& company, std::string_view branch_code) {
    auto branch = local_branch(id_of(company), branch_code);
    if (!branch) throw ValueError("Brak lokalnej konfiguracji oddziału " + std::string(branch_code) + ".");
    std::string folder = normalize_talveron_dir(text_of(*branch, "talveron_dir"));
    std::string code = text_of(*branch, "code");
    if (code.empty()) code = std::string(branch_code);
    std::string name = text_of(*branch, "name");
    if (folder.empty())
        throw ValueError("Brak głównego katalogu danych roboczych oddziału " + code + " — " + name + ".");
    std::filesystem::path root = std::filesystem::path(folder) / "KSEF" / branch_folder_name(code, name);
    return path_map(root, company_environment(company));
}

// The root of a company working without branches: directly "KSEF" under its folder, with no branch
// level.
std::filesystem::path company_root(const std::optional<Record>& company) {
    Record c = resolve_company(company);
    std::string folder = normalize_talveron_dir(text_of(c, "talveron_dir"));
    if (folder.empty())
        throw CompanySetupError(CompanySetupError::Missing::work_folder,
                                "Brak katalogu TALVERON dla firmy " + text_of(c, "name") + " (NIP " +
                                    text_of(c, "nip") + ").");
    return std::filesystem::path(folder) / "KSEF";
}

// Picks the working folders in a fixed order: the given branch, the branch pinned on this thread,
// the company's own folder, then the first enabled branch that has a folder. A given or pinned
// branch that cannot be used is an error and does not move on to the next choice.
Record company_paths(const std::optional<Record>& company, const std::optional<std::string>& branch_code) {
    Record c = resolve_company(company);
    std::string code = branch_code && !branch_code->empty() ? *branch_code : current_branch_code();
    code = normal_branch_code(code);
    if (!code.empty()) return branch_data_paths(c, code);
    std::filesystem::path root;
    try {
        root = company_root(c);
    } catch (const ValueError&) {
        // The company has no folder of its own, which is normal when the folders are set per
        // branch. The catch relies on the error thrown by company_root being a ValueError.
        for (const auto& b : list_company_branches(id_of(c), true)) {
            if (!unicode::trim(text_of(b, "talveron_dir")).empty()) return branch_data_paths(c, text_of(b, "code"));
        }
        throw CompanySetupError(CompanySetupError::Missing::work_folder,
                                "Brak skonfigurowanego katalogu danych roboczych oddziału dla firmy " +
                                    text_of(c, "name") + " (NIP " + text_of(c, "nip") + ").");
    }
    return path_map(root, company_environment(c));
}

// The paths are worked out before anything is created, so a missing setup leaves no folders
// behind. Every value of the map is made as a folder, so path_map must not hold file paths.
Record ensure_company_dirs(const std::optional<Record>& company, const std::optional<std::string>& branch_code) {
    Record map = company_paths(company, branch_code);
    for (const auto& [key, value] : map.items()) {
        platform::make_folders(value.get<std::string>());
    }
    return map;
}

// Prepares the folders of the whole company: one map when the company has its own folder,
// otherwise one for each enabled branch with a folder. With nothing configured the result is empty
// and no error is raised.
std::vector<Record> ensure_configured_dirs(const std::optional<Record>& company) {
    Record c = resolve_company(company);
    std::vector<Record> out;
    if (!unicode::trim(text_of(c, "talveron_dir")).empty()) {
        out.push_back(ensure_company_dirs(c));
        return out;
    }
    for (const auto& b : list_company_branches(id_of(c), true)) {
        // Skipped because branch_data_paths throws for a branch without a folder, which would stop
        // the remaining branches from being prepared.
        if (unicode::trim(text_of(b, "talveron_dir")).empty()) continue;
        out.push_back(ensure_company_dirs(c, text_of(b, "code")));
    }
    return out;
}

}  // namespace velk
