#pragma once
// Companies and their branches: profiles, secrets at rest, the active company, working folders
// and the branch pin, applying a company to the settings, the QS configuration document and
// switching the active company.
//
// Refused arguments and missing records are velk::ValueError carrying the Polish message;
// database failures are velk::DbError.
#include "app/companies/company_context.hpp"
#include "common/json_text.hpp"
#include "platform/error.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// Work on the active company cannot start because its profile lacks something the user must add:
// there is no enabled company, or the company has no working folder (no TALVERON folder of its
// own nor of an enabled branch). A ValueError, told apart by what is missing.
class CompanySetupError : public ValueError {
public:
    enum class Missing { company, work_folder };
    CompanySetupError(Missing missing, const std::string& message) : ValueError(message), missing_(missing) {}
    Missing missing() const { return missing_; }

private:
    Missing missing_;
};

// ------------------------------------------------------------------ company profiles
struct SaveCompanyOptions {
    std::optional<long long> company_id;  // none or 0 creates a company
    std::string name;
    std::string nip;
    std::string environment;
    std::optional<std::string> token;  // none or blank keeps the stored one
    bool enabled = true;
    bool automation_enabled = true;
    std::string talveron_dir;
    // The QS register of a company without a TALVERON folder (one with a folder has the folder's
    // own). None keeps the stored path; paths that came with a stored folder leave with it.
    std::optional<std::string> qs_dbf_path;
    std::optional<std::string> qs_cdx_path;
    std::optional<std::string> license_api_key;
    std::string auth_method = "token";
    std::string certificate_path;
    std::string private_key_path;
    std::optional<std::string> certificate_password;
    std::optional<std::string> qs_write_mode;
    std::optional<std::string> qs_sql_executable;
    bool ensure_dirs = true;
};

// Folders of a company with a TALVERON folder (of its own or of its branches) are made after the
// profile is stored (with `ensure_dirs`): a folder that cannot be made is CompanyFoldersError,
// which carries the stored record.
Record save_company(const SaveCompanyOptions& options);
// The same from a record of named options (keys as the field names above; "name", "nip" and
// "environment" required; a QS path left out or null keeps the stored one).
Record save_company(const Record& options);
Record get_company(long long company_id);
std::vector<Record> list_companies(bool enabled_only = true);
void delete_company(long long company_id);
std::string normalize_nip(std::string_view value);
std::string normalize_nip(const Record& value);  // null gives ""
inline std::string normalize_nip(const std::string& value) { return normalize_nip(std::string_view(value)); }
inline std::string normalize_nip(const char* value) { return normalize_nip(std::string_view(value)); }
std::string company_auth_method(const std::optional<Record>& company = std::nullopt);
std::string token_status(const Record& company);
// The company's KSeF environment: "test", "demo" or "prod" (trimmed, any case; other values "test").
std::string company_environment(const Record& company);

// ------------------------------------------------------------------ the active company
// With `required`, no enabled company is CompanySetupError (company).
std::optional<Record> get_active_company(bool required = false);
std::vector<Record> list_automation_companies();
// Makes the company active and applies it to the settings; with `ensure_dirs` then makes its
// working folders. A folder that cannot be made is CompanyFoldersError carrying the company's
// record, which is active by then. The database stores every switch with the next number of its
// order, in the same unit of work as the mark; `order`, when given, gets that number once the
// switch is committed (also when CompanyFoldersError follows).
Record set_active_company(long long company_id, bool ensure_dirs = true, long long* order = nullptr);
// The order of the last switch the database stored (0: none yet). Read under the company-work
// lock, it is the order of the switch that made the active company active, unless the mark was
// repaired since (get_active_company).
long long company_switch_order();
Record active_company_summary();

// Work that switches the active company or applies it to the settings holds this lock, so that a
// cycle, a monitor check, an HTTP request and a manual download never interleave. It is recursive
// within a thread; its outermost holder also holds an operating-system lock on a file beside the
// database, so another running copy of the program (the desktop and the HTTP host, or the desktop
// started twice) never works on the same companies' inboxes, register write-back and notices at
// the same time. try_lock() never waits, for either of the two.
class CompanyWorkLock {
public:
    CompanyWorkLock();
    ~CompanyWorkLock();
    CompanyWorkLock(const CompanyWorkLock&) = delete;
    CompanyWorkLock& operator=(const CompanyWorkLock&) = delete;

    void lock();  // throws velk::OSError when the lock file cannot be opened
    bool try_lock();
    void unlock();

private:
    struct Shared;
    std::recursive_mutex mutex_;
    int depth_ = 0;  // guarded by mutex_
    std::unique_ptr<Shared> shared_;
};
CompanyWorkLock& company_work_lock();
// The file the operating-system part of the company-work lock is taken on.
std::filesystem::path company_work_lock_path();

// ------------------------------------------------------------------ secrets at rest
// The key file, relative to the install folder (the working directory).
std::filesystem::path key_path();
std::string encrypt_secret(std::string_view value);
std::string decrypt_secret(std::string_view value);
std::string decrypt_secret(const Record& value);  // null or missing gives ""
inline std::string decrypt_secret(const std::string& value) { return decrypt_secret(std::string_view(value)); }
inline std::string decrypt_secret(const char* value) { return decrypt_secret(std::string_view(value)); }
std::string company_token(const std::optional<Record>& company = std::nullopt);
std::string company_certificate_password(const std::optional<Record>& company = std::nullopt);
std::string company_license_api_key(const std::optional<Record>& company = std::nullopt);

// ------------------------------------------------------------------ branches
struct SaveBranchOptions {
    long long company_id = 0;
    std::optional<long long> branch_id;  // none or 0 creates a branch (see merge_by_code)
    std::string code;
    std::string name;
    bool enabled = true;
    std::string talveron_dir;
    // The QS register (see branch_register_after_save): none keeps the stored path while the
    // folder stays; paths that came with a stored folder leave with it.
    std::optional<std::string> qs_dbf_path;
    std::optional<std::string> qs_cdx_path;
    // Without a branch id: false refuses a code the company already has ("Oddział o kodzie …
    // już istnieje."), true saves into the branch with that code, as settings applied by code do.
    bool merge_by_code = false;
};

// The register files a branch save stores, from the branch as stored (none for a new branch), the
// folder the save gives and the paths it gives (none: not given). A folder kept keeps the paths
// stored with it (a QS document may have named a register apart from the folder; it is kept, not
// consulted while the folder stays, and the QS export sends it back); another folder
// brings its own QS.DBF and QS.CDX, whatever paths are given. Without a folder a path given is
// taken as it is; one not given stays, unless it came with the folder given up.
RegisterPaths branch_register_after_save(const std::optional<Record>& stored, std::string_view talveron_dir,
                                         const std::optional<std::string>& qs_dbf_path,
                                         const std::optional<std::string>& qs_cdx_path);
// The register a branch's KSeF numbers are written into, for every road that writes them: with a
// TALVERON folder of its own, QS.DBF and QS.CDX in that folder, whatever paths are stored with it;
// without one, the paths stored with the branch, where it has none those of the company's folder,
// else the company's own paths. Trimmed.
RegisterPaths branch_register_paths(const Record& company, const Record& branch);
// The branch among `branches` whose code is `code` (both compared in normal_branch_code form),
// skipping the one with `except_id`.
std::optional<Record> branch_with_code(const std::vector<Record>& branches, std::string_view code,
                                       std::optional<long long> except_id = std::nullopt);

std::vector<Record> list_company_branches(long long company_id, bool enabled_only = false);
Record get_company_branch(long long branch_id);
Record save_company_branch(const SaveBranchOptions& options);
void delete_company_branch(long long branch_id);
std::string branch_folder_name(std::string_view code, std::string_view name);
std::string normalize_talveron_dir(std::string_view value);
// {"talveron_dir", "qs_dbf_path", "qs_cdx_path", "ksef_dir"} as texts.
Record derived_talveron_paths(std::string_view talveron_dir);

// ------------------------------------------------------------------ working folders and the pin
// The pinned branch code of this thread, trimmed and upper case; "" when none.
std::string current_branch_code();

// Pins a branch code for the lifetime of the guard on this thread; restores the previous pin.
class CompanyBranchContext {
public:
    explicit CompanyBranchContext(std::string_view branch_code);
    ~CompanyBranchContext();
    CompanyBranchContext(const CompanyBranchContext&) = delete;
    CompanyBranchContext& operator=(const CompanyBranchContext&) = delete;

private:
    std::string previous_;
};
[[nodiscard]] CompanyBranchContext company_branch_context(std::string_view branch_code);

// The enabled branch of the company with that code (trimmed, upper case), if any.
std::optional<Record> local_branch(long long company_id, std::string_view code);
// Path maps: twelve keys (inbox, processed, failed, invoices, upo, pdf, downloads, qs_backups,
// qs_queue, logs, ksef_sessions, ksef_keys), values as path texts.
Record branch_data_paths(const Record& company, std::string_view branch_code);
// A company without a TALVERON folder (company_root), or without one of its own or of an enabled
// branch (company_paths), is CompanySetupError (work_folder).
std::filesystem::path company_root(const std::optional<Record>& company = std::nullopt);
Record company_paths(const std::optional<Record>& company = std::nullopt,
                     const std::optional<std::string>& branch_code = std::nullopt);
Record ensure_company_dirs(const std::optional<Record>& company = std::nullopt,
                           const std::optional<std::string>& branch_code = std::nullopt);
std::vector<Record> ensure_configured_dirs(const std::optional<Record>& company = std::nullopt);

// ------------------------------------------------------------------ settings of a company
Record apply_company_to_settings(const std::optional<Record>& company = std::nullopt);
Record set_prod_send_confirmed(long long company_id, bool confirmed);
bool production_send_allowed(const std::optional<Record>& company = std::nullopt);

// ------------------------------------------------------------------ QS configuration document
Record export_qs_config(long long company_id);
// Why a QS configuration document from the server must not be applied to `company`: it names no
// NIP (so nobody can tell whose it is) or another company's. None when it may be applied.
std::optional<std::string> qs_document_refusal(const Record& document, const Record& company);
// Merges the document into the company and its branches; a document that qs_document_refusal
// refuses is a ValueError with that text, and nothing changes.
Record apply_server_qs_config(long long company_id, const Record& payload);

}  // namespace velk
