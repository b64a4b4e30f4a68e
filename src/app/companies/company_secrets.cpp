// Secrets at rest: the installation's key file and the Fernet tokens of company secrets.
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "platform/platform.hpp"

#include <cctype>

namespace velk {
namespace {

using text::trim_ascii;

using unicode::is_valid_utf8;

// Whether any company holds a stored secret (a token made under the current key).
bool stored_secrets_exist() {
    try {
        auto db = get_connection();
        // COALESCE makes a NULL column count as empty, so a company is counted only when at least
        // one of the three ciphertexts has text.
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
    // The two callers differ: encrypt_secret passes true and gets a key or an exception, while
    // decrypt_secret passes false and gets nullopt when there is no file.
    const auto path = key_path();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (!std::filesystem::exists(path, ec)) {
        if (!create) return std::nullopt;
        if (stored_secrets_exist())
            throw ValueError(
                "Brak pliku klucza sekretów " + path.string() +
                ", a w bazie są zapisane zaszyfrowane sekrety firm. Przywróć ten plik (np. z kopii zapasowej); "
                "nowy klucz nie zostanie utworzony, bo zapisane tokeny i hasła stałyby się nieczytelne.");
        // Exclusive first creation: a caller that loses the race reads the winner's key.
        if (fs::create_exclusive(path, crypto::fernet_generate_key(), true)) platform::set_owner_only(path);
    }
    // The key is read back from the file even right after creation, so the winner and the loser of
    // the creation race use the same text. Trimming drops whitespace around the key, such as a
    // final newline.
    return trim_ascii(fs::read_file(path));
}

// Null and {} count as no company given. The result refers either to the argument or to `holder`,
// so the caller must keep both alive while using it. Passing true makes a missing active company a
// CompanySetupError, so `holder` has a value when it is dereferenced.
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

std::filesystem::path key_path() { return std::filesystem::path("data") / "company_profiles.key"; }

std::string encrypt_secret(std::string_view value) {
    // An empty secret stays empty, so clearing one neither needs nor creates a key file.
    if (value.empty()) return "";
    std::string key = *load_key(true);
    try {
        return crypto::fernet_encrypt(key, value);
    } catch (const crypto::FernetKeyError& e) {
        throw ValueError("Plik klucza sekretów " + key_path().string() + " nie zawiera poprawnego klucza: " + e.what());
    }
}

std::string decrypt_secret(std::string_view value) {
    if (value.empty()) return "";
    // Reading does not create a key: a new one could not open tokens made under another.
    auto key = load_key(false);
    if (!key) return "";
    try {
        std::string plain = crypto::fernet_decrypt(*key, value);
        // Decrypted bytes that are not valid UTF-8 count as unreadable, with the same "" as a
        // wrong key or a damaged token. Callers therefore cannot tell an unreadable secret from an
        // absent one.
        return is_valid_utf8(plain) ? plain : "";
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

std::string company_license_api_key(const std::optional<Record>& company) {
    std::string own = secret_column(company, "license_api_key_ciphertext");
    // A company key that is absent or cannot be decrypted falls through to the key in the
    // settings.
    if (!own.empty()) return own;
    try {
        return settings().text("license_api_key");
    } catch (const ConfigError&) {
        return "";
    }
}

}  // namespace velk
