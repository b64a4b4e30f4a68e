#pragma once
// A temporary install folder for one test: it becomes the app root and the working directory,
// the settings are rebuilt from the given environment and `.env` text (the machine's own
// environment is not read), and the database is prepared. When it goes, the working directory
// and the settings (with whatever the test set in them) are put back as they were.
#include "app/settings/config.hpp"
#include "common/json_text.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velk::test {

using Env = std::map<std::string, std::string>;

class AppSandbox {
public:
    explicit AppSandbox(std::map<std::string, std::string> environment = {}, std::string dotenv = {},
                        bool prepare_database = true);
    ~AppSandbox();
    AppSandbox(const AppSandbox&) = delete;
    AppSandbox& operator=(const AppSandbox&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

    // Rebuilds the settings from a new environment / `.env` text (the database is left alone).
    void reload_settings(std::map<std::string, std::string> environment, std::string dotenv = {});

    struct CompanyOptions {
        std::string name;                          // default "Firma <nip>"
        std::string environment = "test";
        std::string token;                         // KSeF token, empty for none
        std::optional<std::string> talveron_dir;   // default <root>/erp/<nip>; "" for none
        bool make_active = true;
        bool enabled = true;
    };
    // Adds a company through save_company (its working folders are created when it has a
    // TALVERON folder) and, by default, makes it active and applies it to the settings.
    Record add_company(const std::string& nip, CompanyOptions options);
    Record add_company(const std::string& nip) { return add_company(nip, CompanyOptions{}); }

private:
    TempDir dir_;
    std::filesystem::path previous_cwd_;
    std::map<std::string, SettingValue, std::less<>> previous_settings_;
};

}  // namespace velk::test
