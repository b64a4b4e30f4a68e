#pragma once
// The process-wide settings (41 typed keys from the environment, `.env` and defaults),
// the install folder, and the fixed KSeF address table.
#include "platform/error.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk {

using SettingValue = std::variant<std::string, long long, double, bool>;

// A setting that cannot be read or converted (names the key in upper case).
class ConfigError : public Error {
public:
    using Error::Error;
};

enum class SettingType { Text, Whole, Decimal, Boolean };

struct SettingSpec {
    const char* key;
    SettingType type;
    SettingValue default_value;
};

// The 41 keys in their order of declaration.
const std::vector<SettingSpec>& setting_specs();

// The keys that applying a company overwrites.
const std::vector<std::string>& company_setting_keys();

class Settings {
public:
    Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Typed readers. A value assigned in another type is converted the way the loader would
    // convert its text; a key that does not exist throws ConfigError.
    std::string text(std::string_view key) const;
    long long whole(std::string_view key) const;
    double decimal(std::string_view key) const;
    bool boolean(std::string_view key) const;
    SettingValue get(std::string_view key) const;
    bool has(std::string_view key) const;

    // Replaces the value for every later read; stored without conversion or check.
    // Only the 41 known keys exist: another key throws ConfigError.
    void set(std::string_view key, SettingValue value);

    // All values at once (used when the settings are rebuilt).
    void replace_all(std::map<std::string, SettingValue, std::less<>> values);

private:
    mutable std::mutex mutex_;
    std::map<std::string, SettingValue, std::less<>> values_;
};

// The one process-wide instance, built on first use from the process environment and the
// `.env` file of the working directory. A failed build throws ConfigError.
Settings& settings();

// Builds the values from a given environment and `.env` file (a missing file is no error).
// Throws ConfigError naming the key of a value that does not convert.
std::map<std::string, SettingValue, std::less<>> build_settings_values(
    const std::map<std::string, std::string>& environment, const std::optional<std::filesystem::path>& env_file);

// Rebuilds the process-wide instance from a given environment and `.env` file. Meant for the
// test sandbox; the program itself builds the settings once.
void rebuild_settings(const std::map<std::string, std::string>& environment,
                      const std::optional<std::filesystem::path>& env_file);

// Entries of a `.env` text: KEY=VALUE lines, "#" comments, blank lines, optional "export ",
// values in single or double quotes. Names are kept as written.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

// The process environment as a map.
std::map<std::string, std::string> process_environment();

// Text form of a setting value ("True"/"False" for booleans).
std::string setting_value_text(const SettingValue& value);

// The install folder: the one recorded by the program entry, else the folder of the program.
std::filesystem::path app_root();
// Records the install folder (the program entry calls it before anything else). Empty clears it.
void set_app_root(const std::filesystem::path& folder);
// Makes the working-data folder "data" of the install folder when it is missing and checks that
// the program may write in it; returns its path. Otherwise PermissionError: the folder it could
// not make or write, why, and that the install folder must be writable by the user who runs the
// program. Both programs call it first, before anything is written or logged there.
std::filesystem::path prepare_data_folder();

// KSeF environments. `normalize_environment` reads a company's environment: trimmed,
// lower-cased, empty meaning "test"; anything other than "test", "demo" or "prod" gives "test".
std::string normalize_environment(std::string_view environment);
// The fixed address table, with VELK_KSEF_API_URL_TEST/_DEMO/_PROD and VELK_KSEF_QR_URL_TEST/_DEMO/_PROD
// replacing entries (read at every look-up). The API address ends in "/v2"; no trailing "/".
std::string ksef_api_url(std::string_view environment);
std::string ksef_qr_url(std::string_view environment);

}  // namespace velk
