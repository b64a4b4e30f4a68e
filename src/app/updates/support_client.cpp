#include "app/updates/support_client.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/settings/installation_id.hpp"
#include "app/updates/service_config_client.hpp"
#include "common/canonical_json.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/text.hpp"
#include "platform/socket.hpp"
#include "platform/platform.hpp"

#include <cstdlib>
#include <filesystem>

namespace velk {
namespace {

constexpr const char* kHidden = "[UKRYTO]";

std::string value_text(const Record& value) {
    if (value.is_null() || !truthy(value)) return {};
    if (value.is_string()) return value.get<std::string>();
    return to_text_form(value);
}

// ------------------------------------------------------------------ secrets the program holds
struct HeldSecrets {
    HeldSecretValues values;
    bool complete = true;  // false when a source that holds secrets could not be read
};

// The credentials of the proxies the HTTP client takes from the environment.
void add_proxy_credentials(HeldSecrets& held) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        const char* raw = std::getenv(name);
        if (!raw) continue;
        std::string address = raw;
        if (auto scheme = address.find("://"); scheme != std::string::npos) address = address.substr(scheme + 3);
        address = address.substr(0, address.find('/'));
        const auto at = address.rfind('@');
        if (at == std::string::npos) continue;
        const std::string user_info = address.substr(0, at);
        held.values.add(user_info);
        if (auto colon = user_info.find(':'); colon != std::string::npos) {
            held.values.add(user_info.substr(colon + 1));
            held.values.add(text::percent_decode(user_info.substr(colon + 1)));
        }
    }
}

// A company's stored secret, decrypted. One that is stored but does not decrypt (the key file
// missing, replaced or broken) cannot be looked for: the gathering is incomplete.
std::string stored_secret(const Record& company, const char* column, HeldSecrets& held) {
    if (!company.contains(column) || !company.at(column).is_string()) return {};
    const std::string& stored = company.at(column).get_ref<const std::string&>();
    if (stored.empty()) return {};
    std::string plain = decrypt_secret(stored);
    if (plain.empty()) held.complete = false;
    return plain;
}

// Every secret the program holds: each company's KSeF token, certificate password and service
// key (decrypted), the settings' KSeF token, service key and SMTP password, the proxies'
// credentials and the HTTP API's token. A source that exists but cannot be read leaves the
// gathering incomplete.
HeldSecrets held_secrets() {
    HeldSecrets held;
    add_proxy_credentials(held);
    try {
        const Settings& s = settings();
        held.values.add_ksef_token(s.text("ksef_token"));
        held.values.add(s.text("license_api_key"));
        held.values.add(s.text("smtp_password"));
    } catch (const std::exception&) {
        held.complete = false;
    }
    try {
        for (const Record& company : list_companies(false)) {
            held.values.add_ksef_token(stored_secret(company, "token_ciphertext", held));
            held.values.add(stored_secret(company, "certificate_password_ciphertext", held));
            held.values.add(stored_secret(company, "license_api_key_ciphertext", held));
        }
    } catch (const std::exception&) {
        held.complete = false;
    }
    try {
        const std::filesystem::path token = app_root() / "data" / "api_token";
        std::error_code ec;
        if (std::filesystem::exists(token, ec)) held.values.add(fs::read_file(token));
        else if (ec) held.complete = false;
    } catch (const std::exception&) {
        held.complete = false;
    }
    return held;
}

// Every text of a value, at any depth, without the held secrets.
void hide_held(Record& value, const HeldSecretValues& held) {
    if (value.is_string()) {
        value = hide_held_values(value.get_ref<const std::string&>(), held);
    } else if (value.is_structured()) {
        for (Record& item : value) hide_held(item, held);
    }
}

}  // namespace

std::string sanitize_diagnostic_text(const Record& value, std::size_t limit) { return mask_secrets(value_text(value), limit); }

Record send_support_report(const Record& payload, const std::string& api_key) {
    Record report = payload.is_object() ? payload : Record::object();
    report.erase("xml");
    report.erase("xml_content");
    // The secrets the program holds, by value, from every text of the report; the free texts
    // are masked whole, up to what is sent.
    const HeldSecrets held = held_secrets();
    auto free_text = [&](const char* key, std::size_t limit) -> Record {
        // A secret that could not be read cannot be looked for: the free texts, where one could
        // stand, do not leave.
        if (!held.complete) return kHidden;
        return mask_secrets(report.contains(key) ? value_text(report[key]) : std::string(), limit, &held.values);
    };
    const Record log_text = free_text("log_text", SUPPORT_LOG_LIMIT);
    const Record error_message = free_text("error_message", SUPPORT_ERROR_LIMIT);
    // The user's own note may quote a token or a password as well.
    const bool note = report.contains("user_note");
    const Record user_note = note ? free_text("user_note", SUPPORT_LOG_LIMIT) : Record();
    report["log_text"] = log_text;
    report["error_message"] = error_message;
    if (note) report["user_note"] = user_note;
    // Every other text of the report (the free texts are already bounded and masked).
    hide_held(report, held.values);
    report["installation_id"] = installation_id();
    report["computer_name"] = platform::host_name();

    // Trusted as the HTTP client trusts by default (SSL_CERT_FILE, else the system's store).
    http::Request request =
        service_server::request("POST", SUPPORT_REPORTS_PATH, api_key, service_server::Trust::default_store);
    request.body = report.dump(-1, ' ', false, Record::error_handler_t::replace);
    request.content_type = "application/json";
    http::Response response;
    try {
        response = http::send(request);
    } catch (const http::HttpBodyTooLargeError&) {
        throw SupportReportError("Serwer zgłoszeń: zbyt duża odpowiedź.");
    }
    if (response.status < 200 || response.status > 299)
        throw SupportReportError("Serwer zgłoszeń: " + service_server::refusal_detail(response));
    return json::parse_exact(json::decode_json_bytes(response.body));
}

}  // namespace velk
