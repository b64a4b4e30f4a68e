/*
 * Moves the whole process into a temporary install folder and back again. The working directory,
 * app root and settings are process-wide, so two sandboxes must not overlap on different threads.
 * Companies are added through the program's own functions and need the sandbox's database.
 */
#include "support/app_sandbox.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"

#include <fstream>

namespace velk::test {
namespace {

// Every value of the process-wide settings as they stand; the defaults when they cannot be built
// from the process environment.
std::map<std::string, SettingValue, std::less<>> current_settings() {
    try {
        std::map<std::string, SettingValue, std::less<>> values;
        for (const SettingSpec& spec : setting_specs()) values.emplace(spec.key, settings().get(spec.key));
        return values;
    } catch (const ConfigError&) {
        return build_settings_values({}, std::nullopt);
    }
}

}  // namespace

AppSandbox::AppSandbox(std::map<std::string, std::string> environment, std::string dotenv, bool prepare_database) {
    // The old state is taken before anything changes, and init_db comes last because it depends on
    // the folder and settings chosen above.
    previous_cwd_ = std::filesystem::current_path();
    previous_settings_ = current_settings();
    std::filesystem::current_path(dir_.path());
    set_app_root(dir_.path());
    reload_settings(std::move(environment), std::move(dotenv));
    if (prepare_database) init_db();
}

AppSandbox::~AppSandbox() {
    settings().replace_all(std::move(previous_settings_));
    std::error_code ec;
    // A destructor must not throw, hence the error code. The folder is left here, before dir_ is
    // destroyed after this body.
    std::filesystem::current_path(previous_cwd_, ec);
    set_app_root({});
}

void AppSandbox::reload_settings(std::map<std::string, std::string> environment, std::string dotenv) {
    auto env_file = dir_.path() / ".env";
    std::error_code ec;
    // Without this, an empty `dotenv` would leave an earlier call's file in place and its values
    // would be read again.
    std::filesystem::remove(env_file, ec);
    if (!dotenv.empty()) write_text(env_file, dotenv);
    rebuild_settings(environment, env_file);
}

Record AppSandbox::add_company(const std::string& nip, CompanyOptions options) {
    SaveCompanyOptions save;
    save.name = options.name.empty() ? "Firma " + nip : options.name;
    save.nip = nip;
    save.environment = options.environment;
    if (!options.token.empty()) save.token = options.token;
    save.enabled = options.enabled;
    save.talveron_dir = options.talveron_dir ? *options.talveron_dir : (dir_.path() / "erp" / nip).string();
    Record company = save_company(save);
    // A disabled company is not made active, even when make_active is left at its default.
    if (options.make_active && options.enabled) {
        set_active_company(company["id"].get<long long>());
        // Read again so that the returned record shows the state after activation.
        company = get_company(company["id"].get<long long>());
    }
    return company;
}

}  // namespace velk::test
