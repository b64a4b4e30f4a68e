/*
 * Produces the typed program settings and answers where the program's data and the KSeF services
 * are. Each known setting is looked up in the process environment, then in a `.env` file, then in
 * the table of defaults, and its text is converted to the declared type, with ConfigError for a
 * value that does not fit. The first call of `settings()` does this once for the shared instance,
 * and `rebuild_settings` swaps in a new set later. The values sit behind a mutex in that instance,
 * while the application root has a mutex of its own. The KSeF address functions read their
 * overrides straight from the process environment on every call.
 */
#include "app/settings/config.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Declared outside the namespace so that it refers to the C library's variable; inside `velk` it
// would name a different symbol.
extern char** environ;

namespace velk {
namespace {

using text::to_lower_ascii;
using text::to_upper_ascii;
using text::trim_ascii;

// One row per environment. The "test" row must stay first: `addresses_of` falls back to it and the
// default of ksef_base_url is taken from it by index.
struct KsefAddresses {
    const char* environment;
    const char* api;
    const char* qr;
};

// The public KSeF API 2.0 and QR verification addresses per environment.
constexpr KsefAddresses kKsefAddresses[] = {
    {"test", "https://api-test.ksef.mf.gov.pl/v2", "https://qr-test.ksef.mf.gov.pl"},
    {"demo", "https://api-demo.ksef.mf.gov.pl/v2", "https://qr-demo.ksef.mf.gov.pl"},
    {"prod", "https://api.ksef.mf.gov.pl/v2", "https://qr.ksef.mf.gov.pl"},
};

// `normalize_environment` yields only the three names in the table, so the loop finds a row for
// every input, unknown names included; the return after it would matter only if the two lists came
// apart.
const KsefAddresses& addresses_of(std::string_view environment) {
    std::string env = normalize_environment(environment);
    for (const auto& a : kKsefAddresses)
        if (env == a.environment) return a;
    return kKsefAddresses[0];
}

// Looks up the prefix followed by the upper-case environment, for example VELK_KSEF_API_URL_DEMO.
// A variable that is set but empty counts as unset. Trailing slashes are removed so that an
// override has the same form as the built-in addresses.
std::string override_or(const char* prefix, std::string_view environment, const char* fallback) {
    std::string name = std::string(prefix) + to_upper_ascii(normalize_environment(environment));
    const char* v = std::getenv(name.c_str());
    if (v && *v) return text::strip_trailing(v, "/");
    return fallback;
}

const SettingSpec* find_spec(std::string_view key) {
    for (const auto& s : setting_specs())
        if (key == s.key) return &s;
    return nullptr;
}

const char* type_word(SettingType t) {
    switch (t) {
        case SettingType::Whole: return "liczby całkowitej";
        case SettingType::Decimal: return "liczby";
        case SettingType::Boolean: return "wartości logicznej (true/false)";
        default: return "tekstu";
    }
}

// Marked noreturn because `convert` and the typed getters end with this call and have no return
// after it.
[[noreturn]] void conversion_error(std::string_view key, std::string_view raw, SettingType t) {
    throw ConfigError("Nieprawidłowa wartość ustawienia " + to_upper_ascii(key) + ": '" + std::string(raw) +
                      "' (oczekiwano " + type_word(t) + ").");
}

// Reads an optional sign followed by digits, with underscores allowed as separators: "1_000" is
// passed on as "1000". Empty text, a lone sign and any other character give no value.
std::optional<long long> parse_whole(std::string_view raw) {
    std::string s = trim_ascii(raw);
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k])) && s[k] != '_') return std::nullopt;
    std::string digits;
    for (char c : s)
        if (c != '_') digits += c;
    return text::parse_whole(digits);
}

std::optional<double> parse_decimal(std::string_view raw) {
    std::string s = trim_ascii(raw);
    if (s.empty()) return std::nullopt;
    // The character check comes first because strtod would also accept "inf", "nan" and
    // hexadecimal numbers.
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The whole text must be used up: "1.5.2" stops at the second dot and is refused, as is
    // "1e999", which is out of range for a double.
    if (errno == ERANGE || *end != '\0') return std::nullopt;
    return v;
}

// Letter case and surrounding blanks do not matter. Empty text is neither true nor false, so a
// Boolean setting that is present but empty is an error and does not fall back to its default.
std::optional<bool> parse_bool(std::string_view raw) {
    std::string s = to_lower_ascii(trim_ascii(raw));
    if (s == "1" || s == "true" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
    if (s == "0" || s == "false" || s == "no" || s == "off" || s == "f" || s == "n") return false;
    return std::nullopt;
}

// Text is taken unchanged and cannot fail. For the other types a failed parse breaks out of the
// switch to the error below it.
SettingValue convert(const SettingSpec& spec, std::string_view raw) {
    switch (spec.type) {
        case SettingType::Text: return std::string(raw);
        case SettingType::Whole:
            if (auto v = parse_whole(raw)) return *v;
            break;
        case SettingType::Decimal:
            if (auto v = parse_decimal(raw)) return *v;
            break;
        case SettingType::Boolean:
            if (auto v = parse_bool(raw)) return *v;
            break;
    }
    conversion_error(spec.key, raw, spec.type);
}

// Guards `g_app_root`, which holds a value only after `set_app_root` was given a non-empty folder.
std::mutex g_root_mutex;
std::optional<std::filesystem::path> g_app_root;  // _velk_app_root

}  // namespace

// The list of known settings. Keys must be lower case, since `build_settings_values` lowers the
// names from its sources before looking them up, and `Settings::set` refuses a key that is not
// here.
const std::vector<SettingSpec>& setting_specs() {
    using S = std::string;
    // The S wrapper and the LL suffix state which alternative of the value a default is stored as.
    // It should agree with the declared type: reading qs_helper_executable in
    // `build_settings_values`, for example, requires a string.
    static const std::vector<SettingSpec> specs = {
        {"license_server_url", SettingType::Text, S("https://serwis.velk.pl")},
        {"license_api_key", SettingType::Text, S("")},
        {"license_timeout_seconds", SettingType::Decimal, 10.0},
        {"app_env", SettingType::Text, S("test")},
        {"database_path", SettingType::Text, S("data/ksef_qev.sqlite3")},
        {"ksef_base_url", SettingType::Text, S(kKsefAddresses[0].api)},
        {"ksef_nip", SettingType::Text, S("")},
        {"ksef_token", SettingType::Text, S("")},
        {"ksef_public_key_path", SettingType::Text, S("certs/ksef_token_public_key.pem")},
        {"ksef_symmetric_public_key_path", SettingType::Text, S("certs/ksef_symmetric_public_key.pem")},
        {"ksef_context_type", SettingType::Text, S("Nip")},
        {"ksef_authorization_policy_json", SettingType::Text, S("")},
        {"ksef_qr_base_url", SettingType::Text, S("")},
        {"fa3_xsd_path", SettingType::Text, S("schemas/fa3.xsd")},
        {"automation_stop_max_minutes", SettingType::Whole, 5LL},
        {"qs_write_mode", SettingType::Text, S("legacy")},
        {"qs_sql_executable", SettingType::Text, S("")},
        {"qs_dbf_update_enabled", SettingType::Boolean, false},
        {"qs_dbf_path", SettingType::Text, S("")},
        {"qs_dbf_encoding", SettingType::Text, S("cp852")},
        {"qs_dbf_backup_dir", SettingType::Text, S("data/qs_backups")},
        {"qs_queue_enabled", SettingType::Boolean, true},
        {"qs_queue_path", SettingType::Text, S("data/qs_queue/pending.csv")},
        {"qs_queue_retry_each_cycle", SettingType::Boolean, true},
        {"qs_helper_enabled", SettingType::Boolean, true},
        {"qs_helper_executable", SettingType::Text, S("trivoran_test_v20/QS_KSEF_WRITE.exe")},
        {"qs_dbf_helper_executable", SettingType::Text, S("dazuruze/DAZuruze.exe")},
        {"qs_cdx_path", SettingType::Text, S("")},
        {"qs_helper_timeout_seconds", SettingType::Whole, 20LL},
        {"smtp_host", SettingType::Text, S("")},
        {"smtp_port", SettingType::Whole, 587LL},
        {"smtp_user", SettingType::Text, S("")},
        {"smtp_password", SettingType::Text, S("")},
        {"smtp_from", SettingType::Text, S("")},
        {"smtp_use_tls", SettingType::Boolean, true},
        {"smtp_use_ssl", SettingType::Boolean, false},
        {"notify_email_to", SettingType::Text, S("")},
        {"monitor_lookback_days", SettingType::Whole, 7LL},
        {"monitor_direction", SettingType::Text, S("incoming")},
        {"monitor_subject_type", SettingType::Text, S("Subject2")},
        {"monitor_max_invoices", SettingType::Whole, 100LL},
    };
    return specs;
}

// Each key here also appears in `setting_specs`, which `Settings::set` requires; a new entry has
// to be added to both lists.
const std::vector<std::string>& company_setting_keys() {
    static const std::vector<std::string> keys = {
        "app_env",       "ksef_base_url",     "ksef_nip",    "ksef_token",        "ksef_public_key_path",
        "ksef_symmetric_public_key_path",     "ksef_qr_base_url", "qs_write_mode", "qs_sql_executable",
        "qs_dbf_path",   "qs_dbf_backup_dir", "qs_queue_path", "qs_cdx_path"};
    return keys;
}

std::string setting_value_text(const SettingValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
            else if constexpr (std::is_same_v<T, long long>) return std::to_string(v);
            else {
                char buf[64];
                // Seventeen significant digits are enough to read back the same double.
                std::snprintf(buf, sizeof buf, "%.17g", v);
                std::string s = buf;
                // Keeps a decimal recognisable as one: 10.0 prints as "10" and becomes "10.0".
                // Text with an exponent is left alone, and the letter n covers "inf" and "nan".
                if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
                return s;
            }
        },
        value);
}

// Returns a copy made under the lock, so the caller's value stays valid when another thread
// replaces the settings.
SettingValue Settings::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) throw ConfigError("Nieznane ustawienie " + to_upper_ascii(key) + ".");
    return it->second;
}

bool Settings::has(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
}

std::string Settings::text(std::string_view key) const { return setting_value_text(get(key)); }

// Converts whatever type is stored: true gives 1, 5.9 is cut to 5, and text goes through the same
// parser as the settings sources. Only text can fail to convert here; an unknown key already fails
// in `get`.
long long Settings::whole(std::string_view key) const {
    SettingValue v = get(key);
    if (auto p = std::get_if<long long>(&v)) return *p;
    if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
    if (auto p = std::get_if<double>(&v)) return static_cast<long long>(*p);
    if (auto r = parse_whole(std::get<std::string>(v))) return *r;
    conversion_error(key, std::get<std::string>(v), SettingType::Whole);
}

// Whole numbers and Booleans are widened, so a setting stored as 20 reads as 20.0; text must pass
// `parse_decimal`.
double Settings::decimal(std::string_view key) const {
    SettingValue v = get(key);
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<long long>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<bool>(&v)) return *p ? 1.0 : 0.0;
    if (auto r = parse_decimal(std::get<std::string>(v))) return *r;
    conversion_error(key, std::get<std::string>(v), SettingType::Decimal);
}

// Any number other than zero is true; text must be one of the words known to `parse_bool`.
bool Settings::boolean(std::string_view key) const {
    SettingValue v = get(key);
    if (auto p = std::get_if<bool>(&v)) return *p;
    if (auto p = std::get_if<long long>(&v)) return *p != 0;
    if (auto p = std::get_if<double>(&v)) return *p != 0.0;
    if (auto r = parse_bool(std::get<std::string>(v))) return *r;
    conversion_error(key, std::get<std::string>(v), SettingType::Boolean);
}

// The key is checked but the value's type is not compared with the declared one; the typed getters
// convert when the value is read.
void Settings::set(std::string_view key, SettingValue value) {
    if (!find_spec(key)) throw ConfigError("Nieznane ustawienie " + to_upper_ascii(key) + ".");
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(value);
}

// The map is exchanged in one step under the lock. A single read sees the old or the new set, but
// two reads in a row may fall on either side of the exchange.
void Settings::replace_all(std::map<std::string, SettingValue, std::less<>> values) {
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
}

// Splits `.env` text into name and value pairs in file order. Repeated names are all returned, and
// the caller lets the last one win. Lines without "=" or without a name are skipped without an
// error.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    // Drops a UTF-8 byte order mark, which would otherwise become part of the first name.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // After the last line the position goes one past the end, which is what stops the loop;
        // stopping at the end itself would repeat an empty line forever.
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        std::string l = trim_ascii(line);
        if (l.empty() || l[0] == '#') continue;
        if (l.rfind("export ", 0) == 0) l = trim_ascii(std::string_view(l).substr(7));
        size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        std::string name = trim_ascii(std::string_view(l).substr(0, eq));
        std::string value = trim_ascii(std::string_view(l).substr(eq + 1));
        if (name.empty()) continue;
        // Handles a value whose quote is closed on the same line; text after the closing quote is
        // ignored. A quote that is never closed falls through to the unquoted rules and stays in
        // the value.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
            char q = value[0];
            size_t close = value.find(q, 1);
            if (q == '"') {
                // Double quotes: the escapes \\ \' \" \a \b \f \n \r \t \v; any other backslash
                // stays as written, so Windows paths keep their separators.
                std::string v;
                size_t i = 1;
                bool closed = false;
                for (; i < value.size(); ++i) {
                    char c = value[i];
                    if (c == '\\' && i + 1 < value.size()) {
                        static constexpr std::string_view kFrom = "\\'\"abfnrtv";
                        static constexpr std::string_view kTo = "\\'\"\a\b\f\n\r\t\v";
                        // The two tables are parallel: the position of the character in the first
                        // gives its replacement in the second, so they must keep the same order
                        // and length.
                        const size_t k = kFrom.find(value[i + 1]);
                        if (k == std::string_view::npos) {
                            // Only the backslash is added; the character after it is handled by
                            // the next pass. In "C:\qs" the pair \q is not an escape, so both
                            // characters remain.
                            v += c;
                        } else {
                            v += kTo[k];
                            ++i;
                        }
                    } else if (c == '"') {
                        closed = true;
                        break;
                    } else {
                        v += c;
                    }
                }
                if (closed) {
                    out.emplace_back(name, v);
                    continue;
                }
            } else if (close != std::string::npos) {
                // Single quotes take everything up to the next single quote literally, with no
                // escapes.
                out.emplace_back(name, value.substr(1, close - 1));
                continue;
            }
        }
        // Unquoted: an inline comment starts at " #".
        size_t hash = value.find(" #");
        // The hash sign needs a blank or tab before it to start a comment: "abc#1" stays whole,
        // while "abc #1" becomes "abc".
        if (hash == std::string::npos) hash = value.find("\t#");
        if (hash != std::string::npos) value = trim_ascii(std::string_view(value).substr(0, hash));
        out.emplace_back(name, value);
    }
    return out;
}

std::map<std::string, std::string> process_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        // Splits at the first "=", so the value may contain more of them. If a name occurs twice,
        // emplace keeps the first.
        env.emplace(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
    }
    return env;
}

std::map<std::string, SettingValue, std::less<>> build_settings_values(
    const std::map<std::string, std::string>& environment, const std::optional<std::filesystem::path>& env_file) {
    // Sources by lower-case name: the environment wins over `.env`, `.env` over the defaults.
    std::map<std::string, std::string> from_file, from_env;
    if (env_file) {
        std::error_code ec;
        // A missing file is not an error: the settings then come from the environment and the
        // defaults.
        if (std::filesystem::is_regular_file(*env_file, ec)) {
            std::string content = fs::read_file(*env_file);
            for (auto& [name, value] : parse_env_text(content)) from_file[to_lower_ascii(name)] = value;
        }
    }
    // Names differing only in case fall together here. The source map is sorted with capitals
    // first, so if both KSEF_NIP and ksef_nip are set, the lower-case one is written last and
    // wins.
    for (const auto& [name, value] : environment) from_env[to_lower_ascii(name)] = value;

    std::map<std::string, SettingValue, std::less<>> values;
    for (const auto& spec : setting_specs()) {
        auto e = from_env.find(spec.key);
        // Being present is enough: an empty variable still hides the `.env` value, and for a
        // number or Boolean it raises ConfigError.
        if (e != from_env.end()) {
            values[spec.key] = convert(spec, e->second);
            continue;
        }
        auto f = from_file.find(spec.key);
        if (f != from_file.end()) {
            values[spec.key] = convert(spec, f->second);
            continue;
        }
        values[spec.key] = spec.default_value;
        // The default address goes through `ksef_api_url`, so an override in
        // VELK_KSEF_API_URL_TEST applies even when ksef_base_url itself is not set.
        if (std::string_view(spec.key) == "ksef_base_url") values[spec.key] = ksef_api_url("test");
    }

    // A helper setting that names the direct-write program instead of the TRIVORAN one is reset.
    std::string helper = to_lower_ascii(std::get<std::string>(values["qs_helper_executable"]));
    // Case and separators are evened out in a copy, for comparison only:
    // "C:\App\DAZuruze\DAZuruze.exe" becomes "c:/app/dazuruze/dazuruze.exe" and matches the first
    // ending. A path that does not match keeps its original spelling.
    std::replace(helper.begin(), helper.end(), '\\', '/');
    auto ends_with = [&](std::string_view tail) {
        // The length is tested first because the subtraction is unsigned and would wrap for a path
        // shorter than the ending.
        return helper.size() >= tail.size() && helper.compare(helper.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends_with("dazuruze/dazuruze.exe") || ends_with("qswriter/dazuruze.exe"))
        values["qs_helper_executable"] = std::string("trivoran_test_v20/QS_KSEF_WRITE.exe");
    return values;
}

namespace {
// Kept outside `settings()` so that `rebuild_settings` can use up the same flag.
std::once_flag g_settings_once;
}

Settings& settings() {
    static Settings instance;
    // If a value cannot be converted, the exception leaves call_once with the flag unset, so the
    // next call tries the build again. The `.env` path is relative to the working directory.
    std::call_once(g_settings_once,
                   [] { instance.replace_all(build_settings_values(process_environment(), std::filesystem::path(".env"))); });
    return instance;
}

void rebuild_settings(const std::map<std::string, std::string>& environment,
                      const std::optional<std::filesystem::path>& env_file) {
    // Built before anything is changed: if a value is wrong, the exception leaves the current
    // settings and the flag as they were.
    auto values = build_settings_values(environment, env_file);
    // Make sure the one-time build does not run later and overwrite these values.
    std::call_once(g_settings_once, [] {});
    settings().replace_all(std::move(values));
}

// The folder set by `set_app_root` takes precedence; otherwise the program's own folder is asked
// for, after the lock has been released.
std::filesystem::path app_root() {
    {
        std::lock_guard lock(g_root_mutex);
        if (g_app_root) return *g_app_root;
    }
    return platform::program_dir();
}

// An empty path removes the setting, so `app_root` goes back to the program's folder.
void set_app_root(const std::filesystem::path& folder) {
    std::lock_guard lock(g_root_mutex);
    if (folder.empty()) g_app_root.reset();
    else g_app_root = folder;
}

std::filesystem::path prepare_data_folder() {
    const std::filesystem::path root = app_root();
    const std::filesystem::path data = root / "data";
    // Ends in PermissionError on every call, so the code after a failed check does not run. The
    // account name is added to the message only when it is known.
    const auto refuse = [&](const std::string& what) {
        const std::string user = platform::account_name();
        throw PermissionError(what + ". Folder programu " + root.string() +
                              " musi być zapisywalny dla użytkownika, który uruchamia program" +
                              (user.empty() ? std::string() : " (" + user + ")") +
                              ": zainstaluj program jako ten użytkownik albo oddaj mu ten folder.");
    };
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    if (ec) refuse(platform::system_error_sentence("Nie można utworzyć folderu danych", data, ec));
    // Creating an already existing folder succeeds even if it is read-only, so access is tested
    // separately. Adding files to a folder needs both the write and the search permission.
    if (::access(data.c_str(), W_OK | X_OK) != 0)
        refuse(platform::system_error_sentence("Nie można zapisywać w folderze danych", data,
                                               std::error_code(errno, std::generic_category())));
    return data;
}

// Case and blanks are ignored, so " PROD " gives "prod". Empty or unknown names give "test", so a
// misspelt name does not select the production addresses.
std::string normalize_environment(std::string_view environment) {
    std::string env = to_lower_ascii(trim_ascii(environment));
    if (env == "test" || env == "demo" || env == "prod") return env;
    return "test";
}

std::string ksef_api_url(std::string_view environment) {
    const auto& a = addresses_of(environment);
    return override_or("VELK_KSEF_API_URL_", environment, a.api);
}

// Uses a variable of its own, so the QR address can be overridden without touching the API address
// of the same environment.
std::string ksef_qr_url(std::string_view environment) {
    const auto& a = addresses_of(environment);
    return override_or("VELK_KSEF_QR_URL_", environment, a.qr);
}

}  // namespace velk
