// The company working context built from the settings.
#include "app/companies/company_context.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "common/text.hpp"

namespace velk {

namespace {

// The fallback stands in only when the read throws Error. A key that is present but holds empty
// text comes back empty, so the defaults given below don't replace a blank setting.
std::string setting(const char* key, const std::string& fallback = "") {
    try {
        return settings().text(key);
    } catch (const Error&) {
        return fallback;
    }
}

// The record supplies only itself, its id, the sign-in method and the folders; the NIP, token,
// addresses and register come from the settings. Those must already hold this company's values,
// which is why active_company_context applies the company before it calls this.
CompanyContext context_of(const std::optional<Record>& company) {
    CompanyContext c;
    if (company) {
        c.company = *company;
        c.company_id = company->at("id").get<long long>();
    }
    std::string env = text::to_lower_ascii(setting("app_env"));
    c.environment = env.empty() ? "test" : env;
    c.base_url = text::strip_trailing(setting("ksef_base_url"), "/");
    // Without the test, company_auth_method would go on to look up the active company and throw
    // when there is none, instead of leaving the method empty.
    if (company) c.auth_method = company_auth_method(company);
    c.nip = setting("ksef_nip");
    c.ksef_token = setting("ksef_token");
    c.context_type = setting("ksef_context_type");
    c.authorization_policy_json = setting("ksef_authorization_policy_json");
    c.public_key_path = setting("ksef_public_key_path");
    c.symmetric_public_key_path = setting("ksef_symmetric_public_key_path");
    c.branch_code = current_branch_code();
    if (company) {
        try {
            Record paths = company_paths(*company, c.branch_code);
            c.sessions_dir = text_of(paths, "ksef_sessions");
            c.upo_dir = text_of(paths, "upo");
            c.pdf_dir = text_of(paths, "pdf");
        } catch (const ValueError&) {
            // No usable working tree: the folders stay empty and work that needs them asks again
            // (and fails with the same message).
        }
    }
    c.register_paths = {setting("qs_dbf_path"), setting("qs_cdx_path")};
    c.register_write_mode = setting("qs_write_mode", "legacy");
    c.register_queue_path = setting("qs_queue_path", "data/qs_queue/pending.csv");
    c.register_backup_dir = setting("qs_dbf_backup_dir", "data/qs_backups");
    return c;
}

}  // namespace

CompanyContext company_context_from_settings() { return context_of(get_active_company(false)); }

Record required_company(const CompanyContext& context) {
    // Dereferencing is sound here because get_active_company(true) throws rather than return an
    // empty optional.
    return context.company.is_null() ? *get_active_company(true) : context.company;
}

long long required_company_id(const CompanyContext& context) {
    // An id of 0 means the context was built without a company, so the id is taken from the
    // company that is active now.
    return context.company_id != 0 ? context.company_id : required_company(context).at("id").get<long long>();
}

CompanyContext active_company_context() {
    Record company = apply_company_to_settings();
    return context_of(company.is_null() ? std::nullopt : std::optional<Record>(company));
}

}  // namespace velk
