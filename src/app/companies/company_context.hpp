#pragma once
// The working context of one company for one piece of work, as a plain value: which company,
// which KSeF environment and address, its credentials, key files, working folders, the branch
// and its register. Built once when the work starts and handed to the KSeF client, the
// automation and the register write-back, so every real input of a send shows in the
// signatures and nothing leaks from one company's work into another's.
#include <filesystem>
#include <string>

#include "common/json_text.hpp"

namespace velk {

// The register a KSeF number is written into (QS.DBF and its index).
struct RegisterPaths {
    std::string dbf_path;
    std::string cdx_path;
};

struct CompanyContext {
    Record company;           // the company record the context was built from (null: none active)
    long long company_id = 0;

    // KSeF
    std::string environment;  // "test", "demo" or "prod" (the settings' app_env)
    std::string base_url;     // API address without a trailing "/"
    std::string auth_method;  // "token" or "certificate"; "" when no company is active
    std::string nip;
    std::string ksef_token;
    std::string context_type;               // ksef_context_type
    std::string authorization_policy_json;  // ksef_authorization_policy_json
    std::string public_key_path;            // KsefTokenEncryption key file
    std::string symmetric_public_key_path;  // SymmetricKeyEncryption key file

    // Working folders (of the branch when one is pinned)
    std::filesystem::path sessions_dir;
    std::filesystem::path upo_dir;
    std::filesystem::path pdf_dir;

    // Branch and register
    std::string branch_code;  // the pinned branch (upper case), "" for the whole company
    RegisterPaths register_paths;
    std::string register_write_mode;  // qs_write_mode: "legacy", "dbf", "sql", "disabled"
    std::string register_queue_path;  // qs_queue_path: the company's write-back queue
    std::string register_backup_dir;  // qs_dbf_backup_dir
};

// The context of the settings as they stand now (the active company as applied to them, the
// thread's branch pin). Reads only.
CompanyContext company_context_from_settings();

// The context's company record; without one, the active company is required (the same error as
// asking for it now).
Record required_company(const CompanyContext& context);
long long required_company_id(const CompanyContext& context);

// Applies the active company to the settings, then builds its context from them.
CompanyContext active_company_context();

}  // namespace velk
