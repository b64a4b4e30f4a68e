// Secrets at rest: the installation's key file and the Fernet tokens of company secrets.
#include "app/company_profiles.hpp"
#include "app/config.hpp"
#include "app/db.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "platform/platform.hpp"

#include <cctype>

namespace velk {
namespace {

// The casts keep bytes above 0x7F from reaching isspace as negative values, which would be
// undefined behaviour. Text of white space alone gives "".
std::string trim_ascii(std::string s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the sequence length: 0xC5 >> 5 is 6, so two bytes. A
        // stray continuation byte such as 0x80 fits no pattern and gives 0, which is rejected.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Well-formed bits are not enough: C0 AF decodes to 0x2F, which fits in one byte, so this
        // overlong form is refused, as are surrogates and values past 0x10FFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Whether any company holds a stored secret (a token made under the current key).
bool stored_secrets_exist() {
    try {
        auto db = get_connection();
        auto row = db.query_one(
            "SELECT COUNT(*) AS n FROM companies WHERE COALESCE(token_ciphertext, '') <> '' "
            "OR COALESCE(certificate_password_ciphertext, '') <> '' OR COALESCE(license_api_key_ciphertext, '') <> ''");
        return row && row->at("n").get<long long>() > 0;
    } catch (const DbError&) {
        return false;  // no database or an older one without these columns: nothing is protected
    }
}

// The key text; nullopt when the file is missing and `create` is false.
std::optional<std::string> load_key(bool create) {
    const auto path = key_path();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (!std::filesystem::exists(path, ec)) {
        if (!create) return std::nullopt;
        // Checked before a key is made: tokens encrypted under the lost key could not be read with
        // a new one.
        if (stored_secrets_exist())
            throw ValueError(
                "Brak pliku klucza sekretów " + path.string() +
                ", a w bazie są zapisane zaszyfrowane sekrety firm. Przywróć ten plik (np. z kopii zapasowej); "
                "nowy klucz nie zostanie utworzony, bo zapisane tokeny i hasła stałyby się nieczytelne.");
        // Exclusive first creation: a caller that loses the race reads the winner's key.
        if (fs::create_exclusive(path, crypto::fernet_generate_key(), true)) platform::set_owner_only(path);
    }
    return trim_ascii(fs::read_file(path));
}

// No value, a null or an empty object all mean the active company. The result refers to either the
// argument or `holder`, so both must outlive its use.
const Record& pick_company(const std::optional<Record>& company, std::optional<Record>& holder) {
    if (company && !company->is_null() && !(company->is_object() && company->empty())) return *company;
    holder = get_active_company(true);
    return *holder;
}

std::string secret_column(const std::optional<Record>& company, const char* column) {
    std::optional<Record> holder;
    const Record& c = pick_company(company, holder);
    if (!c.is_object() || !c.contains(column)) return "";
    return decrypt_secret(c.at(column));
}

}  // namespace

// A relative path: the key is looked for under the process's current directory.
std::filesystem::path key_path() { return std::filesystem::path("data") / "company_profiles.key"; }

std::string encrypt_secret(std::string_view value) {
    if (value.empty()) return "";
    // With `create` true, load_key returns a text or throws, never nullopt, so the dereference
    // holds.
    std::string key = *load_key(true);
    try {
        return crypto::fernet_encrypt(key, value);
    } catch (const crypto::FernetKeyError& e) {
        throw ValueError("Plik klucza sekretów " + key_path().string() + " nie zawiera poprawnego klucza: " + e.what());
    }
}

// A missing key file, an invalid key, a rejected token and plain text that is not UTF-8 all give
// "", so callers cannot tell them from a secret that was never set. Reading never creates a key,
// unlike encrypt_secret.
std::string decrypt_secret(std::string_view value) {
    if (value.empty()) return "";
    auto key = load_key(false);
    if (!key) return "";
    try {
        std::string plain = crypto::fernet_decrypt(*key, value);
        return valid_utf8(plain) ? plain : "";
    } catch (const crypto::FernetKeyError&) {
        return "";
    } catch (const crypto::FernetInvalidToken&) {
        return "";
    }
}

std::string decrypt_secret(const Record& value) {
    if (!value.is_string()) return "";
    return decrypt_secret(value.get_ref<const std::string&>());
}

std::string company_token(const std::optional<Record>& company) { return secret_column(company, "token_ciphertext"); }

std::string company_certificate_password(const std::optional<Record>& company) {
    return secret_column(company, "certificate_password_ciphertext");
}

// The company's own key comes first. The settings' key also steps in when the own one is stored
// but cannot be decrypted, since both cases arrive here as "".
std::string company_license_api_key(const std::optional<Record>& company) {
    std::string own = secret_column(company, "license_api_key_ciphertext");
    if (!own.empty()) return own;
    try {
        return settings().text("license_api_key");
    } catch (const ConfigError&) {
        return "";
    }
}

}  // namespace velk
