#pragma once
// The program's one client of the KSeF REST API 2.0.
//
// A client is cheap and short-lived: constructing it applies the active company to the settings
// and names the company's (or pinned branch's) session folder; afterwards it keeps no KSeF state.
// Every operation is one blocking call that sends its own request(s) on a fresh connection and
// returns KSeF's JSON answer or a record of its own. Transport failures (no connection, name
// resolution, TLS, time-out) reach the caller as velk::http::HttpError unchanged.
//
// Request limits: an answer 429 closes its route (method and path shape) for the Retry-After
// KSeF gave, for the whole process (per KSeF address and company). The request waits that out
// through `sleeper` and is sent again, a bounded number of times; a wait longer than
// `max_rate_limit_wait_seconds` is not waited here and the request fails with the 429. No client
// sends to a closed route: a short remainder is waited, a long one fails the request unsent.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/companies/branch_tools.hpp"
#include "app/companies/company_context.hpp"
#include "common/crypto.hpp"
#include "common/crypto_cipher.hpp"
#include "platform/error.hpp"
#include "common/http.hpp"
#include "common/json_text.hpp"

namespace velk {

class KsefClientError : public Error {
public:
    using Error::Error;

    // An HTTP failure answer (status >= 400): the message reads "KSeF API error <status>: <text>"
    // and the fields carry what callers decide on, so nobody reads them out of the text.
    static KsefClientError from_response(const http::Response& response);
    // A request that was not sent because KSeF closed its route for `seconds` more (status 429).
    static KsefClientError rate_limited(const std::string& route, long long seconds);

    // HTTP status of a failure answer; 0 when the error did not come from an answer.
    long http_status() const { return http_status_; }
    // KSeF's own error code (exceptionCode, or the first code of a problem-details answer).
    std::optional<long long> ksef_code() const { return ksef_code_; }
    // Seconds KSeF asked to wait (Retry-After), when the answer carried a usable value.
    std::optional<long long> retry_after_seconds() const { return retry_after_; }

private:
    long http_status_ = 0;
    std::optional<long long> ksef_code_;
    std::optional<long long> retry_after_;
};

// A company's KSeF set-up that cannot work as it stands (a token that cannot be a KSeF token):
// trying again changes nothing until someone corrects it. Still a KsefClientError for callers
// that catch the client's errors.
class KsefConfigurationError : public KsefClientError {
public:
    using KsefClientError::KsefClientError;
};

// Paging of a metadata query, sent as KSeF's query parameters; unset members are not sent.
struct MetadataPaging {
    std::optional<long long> page_offset;
    std::optional<long long> page_size;
    std::optional<std::string> sort_order;  // "Asc" or "Desc"
};

class KsefClient {
public:
    static constexpr std::chrono::seconds kTimeout{30};
    static constexpr std::chrono::seconds kLongTimeout{60};

    // Applies the active company to the settings, then fixes base_url (argument, else the setting
    // ksef_base_url, trailing "/" removed) and the session folder, which it creates.
    explicit KsefClient(std::optional<std::string> base_url = std::nullopt);
    // Works for the company of `context` alone: the settings are not changed, and the company's
    // address, credentials, key files and folders come from the context; base_url is the
    // argument, else the context's address (trailing "/" removed).
    explicit KsefClient(CompanyContext context, std::optional<std::string> base_url = std::nullopt);

    // The company context of this client's calls: the one it was given, else the one the
    // settings give at the moment of the call.
    CompanyContext context() const;
    // For the length of one send: the context the send started with serves each of its
    // requests, instead of being read again from the settings and the database for each one.
    // Without effect on a client made with a fixed context. std::nullopt ends it.
    void pin_context(std::optional<CompanyContext> context) { pinned_context_ = std::move(context); }

    const std::string& base_url() const { return base_url_; }
    const std::filesystem::path& sessions_dir() const { return sessions_dir_; }
    // The company record apply_company_to_settings returned at construction.
    const Record& company() const { return company_; }

    // ---------------------------------------------------------------- request limits
    // Waits for Retry-After; real sleeping by default. May throw velk::Cancelled.
    std::function<void(double seconds)> sleeper;
    // Told of every such wait before it starts: the route ("POST /sessions/online") and seconds.
    std::function<void(const std::string& route, double seconds)> on_rate_limit_wait;
    int rate_limit_retries = 3;
    double max_rate_limit_wait_seconds = 30.0;
    double default_retry_after_seconds = 5.0;  // a 429 without a usable Retry-After
    // Seconds until every route of this client's KSeF address and company that KSeF closed is
    // open again; 0 when none is closed.
    double rate_limit_wait_seconds() const;
    // Forgets every closed route of the process.
    static void forget_rate_limits();

    // ---------------------------------------------------------------- authentication
    Record get_auth_challenge() const;
    // TokenAuthResult: {"challenge", "auth_request_preview", "auth_response"}.
    Record authenticate_with_ksef_token() const;
    Record get_auth_status(const std::string& reference_number, const std::string& authentication_token) const;
    Record redeem_access_token(const std::string& authentication_token) const;
    Record refresh_access_token(const std::string& refresh_token) const;
    // Certificate login: a new challenge, the AuthTokenRequest signed as XAdES with the active
    // company's certificate, POST /auth/xades-signature. Returns KSeF's answer unchanged.
    Record authenticate_with_certificate() const;
    // The active company's login: the certificate login when its method is "certificate"
    // (KSeF's answer itself), the KSeF token login otherwise (TokenAuthResult).
    Record authenticate() const;

    // ---------------------------------------------------------------- public keys
    Record get_public_key_certificates() const;
    // PublicKeySaveResult: {"saved": [...], "important": ...}. Only keys valid now are taken.
    Record save_first_public_key_certificate() const;
    // True when the key file's stored metadata gives validity dates and now lies outside them
    // (the key has expired or is not valid yet): the key files must be downloaded again.
    bool stored_key_out_of_validity(const std::string& key_path) const;

    // ---------------------------------------------------------------- sessions
    Record open_online_session(const std::string& access_token) const;
    // `before_post`, when given, hears the invoice hash (Base64 SHA-256 of the file's bytes) of
    // the request once it is built and before it is sent; an error it raises ends the send with
    // nothing sent.
    Record send_invoice_xml(const std::string& access_token, const std::string& session_reference_number,
                            const std::string& xml_path, bool offline_mode = false,
                            const std::function<void(const std::string& invoice_hash)>& before_post = {}) const;
    Record close_online_session(const std::string& access_token, const std::string& session_reference_number) const;
    Record get_session_status(const std::string& access_token, const std::string& session_reference_number) const;
    Record get_invoice_status(const std::string& access_token, const std::string& session_reference_number,
                              const std::string& invoice_reference_number) const;
    // One page of the session's invoices (GET /sessions/{ref}/invoices): KSeF's answer
    // {"continuationToken", "invoices": [...]}; `continuation_token` "" asks for the first page.
    Record list_session_invoices(const std::string& access_token, const std::string& session_reference_number,
                                 const std::string& continuation_token = "", int page_size = 100) const;
    // The entry of the session's invoice list whose invoiceHash equals `invoice_hash` (each page
    // read until it is found or the list ends), none when the session holds no such invoice. A
    // list that does not end within kMaxSessionInvoicePages pages fails (KsefClientError).
    std::optional<Record> find_session_invoice(const std::string& access_token,
                                               const std::string& session_reference_number,
                                               const std::string& invoice_hash) const;
    static constexpr int kMaxSessionInvoicePages = 1000;

    // ---------------------------------------------------------------- UPO, download, query
    Record get_invoice_upo(const std::string& access_token, const std::string& session_reference_number,
                           const std::string& invoice_reference_number, const std::string& branch = kUnrecognisedBranch) const;
    Record get_invoice_upo_by_ksef_number(const std::string& access_token, const std::string& session_reference_number,
                                          const std::string& ksef_number,
                                          const std::string& branch = kUnrecognisedBranch) const;
    // {"ksef_number", "content" (bytes as a binary JSON value), "content_type", "size"}.
    Record download_invoice_by_ksef_number(const std::string& access_token, const std::string& ksef_number) const;
    Record query_invoice_metadata(const std::string& access_token, const Record& payload,
                                  const MetadataPaging& paging = {}) const;

    // ---------------------------------------------------------------- building blocks
    static http::Headers _bearer(const std::string& token, const std::string& label);
    static Record _json_or_raise(const http::Response& response);
    static Record _json_or_raise_any(const http::Response& response);
    static Record _get_required(const Record& data, const std::string& key);
    static long long _extract_timestamp_ms(const Record& challenge_response);
    static std::string _sha256_b64(const crypto::Bytes& data);
    static crypto::Bytes _encrypt_invoice_bytes(const crypto::Bytes& xml_bytes, const crypto::Bytes& key,
                                                const crypto::Bytes& iv);
    // Certificate info {"pem", "publicKeyId", "certificateId", "usage", "validFrom", "validTo"}.
    static Record _extract_certificate_info_for_usage(const Record& data, const std::string& usage);
    static Record _extract_certificate_info_for_usage(const Record& data, const std::string& usage,
                                                      std::chrono::system_clock::time_point now);

    crypto::Key _load_public_key(const std::optional<std::string>& key_path = std::nullopt) const;
    crypto::Bytes _encrypt_bytes_with_ksef_public_key(const crypto::Bytes& data,
                                                      const std::optional<std::string>& key_path = std::nullopt) const;
    std::string encrypt_ksef_token(const std::string& ksef_token, long long timestamp_ms) const;
    std::optional<std::string> _get_public_key_id_from_meta(const std::optional<std::string>& key_path = std::nullopt) const;

    std::filesystem::path _session_crypto_path(const std::string& reference_number) const;
    void _save_session_crypto(const std::string& reference_number, const crypto::Bytes& key, const crypto::Bytes& iv,
                              const std::optional<std::string>& public_key_id) const;
    struct SessionCrypto {
        crypto::Bytes key;
        crypto::Bytes iv;
    };
    SessionCrypto _load_session_crypto(const std::string& reference_number) const;

private:
    // Sends one request through the route's limit (see above).
    http::Response send_limited(const http::Request& request, const std::string& method, const std::string& path) const;
    std::string rate_scope() const;
    void wait_for_route(const std::string& key, const std::string& route, double seconds) const;
    Record authenticate_with_ksef_token_once() const;
    Record open_online_session_once(const std::string& access_token) const;
    // Downloads the key files again when the one at `key_path` is out of its validity.
    void refresh_key_if_out_of_validity(const std::string& key_path) const;
    // After KSeF refused the key at `key_path` (21470): stores KSeF's current keys when it
    // publishes another one for `usage`; false when a new download cannot help.
    bool replace_refused_keys(const std::string& key_path, const std::string& usage) const;
    Record save_public_keys_from(const Record& certificates) const;
    http::Response call(const std::string& method, const std::string& path, const http::Headers& headers,
                        const std::optional<Record>& json_body, std::chrono::seconds timeout,
                        const http::QueryParams& query = {}) const;
    Record fetch_upo(const std::string& access_token, const std::string& path, const std::string& session_reference,
                     const std::string& second_id, const std::string& branch) const;

    Record company_;
    std::optional<CompanyContext> fixed_context_;
    std::optional<CompanyContext> pinned_context_;
    std::string base_url_;
    std::filesystem::path sessions_dir_;
};

// Milliseconds since the epoch of an ISO 8601 date or date-time ("Z" or a missing offset = UTC;
// fraction digits after the sixth dropped). Throws velk::ValueError for text that does not read.
long long iso_datetime_to_ms(const std::string& text);
// Keeps the characters that are Unicode letters or digits, "-" or "_" (used for file names).
std::string keep_name_characters(const std::string& text);

}  // namespace velk
