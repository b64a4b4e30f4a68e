#pragma once
// A fake KSeF API 2.0 server for tests and local trials.
//
// HTTPS on 127.0.0.1 with a test CA made at start, every route under /v2. It publishes its own
// RSA-2048 public-key certificates (one per usage plus an expired older one), issues challenges,
// decrypts the KSeF token and requires "token|timestampMs" of the challenge it issued, runs the
// authentication operation / status / redeem / refresh flow, unwraps the session key (only with the
// SymmetricKeyEncryption key), decrypts every invoice and checks both hashes and sizes, plays
// scripted invoice status sequences, serves UPOs, invoice downloads and paged metadata queries,
// lists a session's invoices with paging, answers 429 or any scripted response on demand, and
// records every request.
//
// Behaviour is set through the methods below at any time (thread-safe); by default nothing waits:
// authentication is complete at the first status query and every invoice is accepted (200) at its
// first status query.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_text.hpp"

namespace velk::test {

class TestCa;

struct FakeKsefOptions {
    // Port to listen on; 0 picks a free one.
    int port = 0;
    // Folder for the CA file; empty: a temporary folder removed with the server.
    std::filesystem::path data_dir;
    // KSeF tokens the fake accepts; empty: any non-empty token.
    std::vector<std::string> accepted_tokens;
    // How long an idle connection stays open for the next request, like a real server's
    // keep-alive; 0 closes it without notice as soon as no request follows at once.
    int keep_alive_seconds = 5;
};

// One request as the fake received it.
struct LoggedRequest {
    std::string method;
    std::string path;       // as received, e.g. "/v2/auth/challenge"
    std::string query;      // raw query string without "?" ("" when none)
    std::map<std::string, std::string> params;  // decoded query parameters
    std::multimap<std::string, std::string> headers;  // names lower-case
    std::string body;
    int status = 0;         // status the fake answered
    std::chrono::steady_clock::time_point at;  // when the fake received it

    std::string sub_path() const;  // path after "/v2"

    std::string header(const std::string& name) const;  // "" when absent
    Record json() const;    // body parsed as JSON (discarded value when it is not JSON)
};

// One step of an invoice's status sequence; each status query takes the next step, the last stays.
struct StatusStep {
    int code = 200;
    std::string description;            // "" = KSeF's usual text for the code
    std::vector<std::string> details;   // "" = none (440 gets KSeF's usual detail)
    Record extensions;                  // 440 without extensions gets originalKsefNumber/SessionReferenceNumber
};

// A response the fake gives instead of its own, for matching requests.
struct ScriptedResponse {
    std::string method = "*";   // "*" = any
    // Path after "/v2"; a trailing "*" matches any rest ("/sessions/*"), "*" alone matches all.
    std::string path = "*";
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    int times = 1;              // how many requests it answers; <= 0 = every one
    int delay_ms = 0;           // wait before answering
    bool omit_content_type = false;
};

// An invoice the fake holds (sent through a session, or added by a test).
struct FakeInvoice {
    std::string session_reference;
    std::string invoice_reference;
    std::string ksef_number;            // "" until accepted
    std::string xml;                    // decrypted (or added) content
    bool decrypted = false;
    bool offline_mode = false;
    std::string invoice_hash;           // Base64 SHA-256 of xml
    bool duplicate = false;             // answered 440 by the duplicate rule (set_duplicate_detection)
    Record metadata;                    // metadata entry served by /invoices/query/metadata
};

class FakeKsef {
public:
    explicit FakeKsef(FakeKsefOptions options = {});
    ~FakeKsef();
    FakeKsef(const FakeKsef&) = delete;
    FakeKsef& operator=(const FakeKsef&) = delete;

    // "https://127.0.0.1:PORT/v2"
    std::string base_url() const;
    int port() const;
    std::filesystem::path ca_file() const;
    const TestCa& ca() const;

    // ---- keys it publishes
    std::string token_cert_pem() const;
    std::string symmetric_cert_pem() const;
    std::string token_public_key_id() const;
    std::string symmetric_public_key_id() const;
    // The JSON answer of GET /security/public-key-certificates.
    Record public_key_certificates() const;
    // Replace that answer (tests of the choice rules); nullopt restores the fake's own list.
    void set_public_key_certificates_answer(std::optional<Record> answer);

    // ---- behaviour
    // Authentication status answers 100 this many times before its final code.
    void set_auth_pending_polls(int count);
    // Status sequence for every invoice without a rule of its own.
    void set_invoice_status_script(std::vector<StatusStep> steps);
    // Status sequence for invoices whose decrypted XML contains `marker` (first matching rule wins).
    // `times` > 0: the rule serves only that many sends, later sends of such an invoice follow the
    // next matching rule or the default sequence.
    void add_invoice_status_rule(std::string marker, std::vector<StatusStep> steps, int times = 0);
    // The next `count` requests (matching `path`, as in ScriptedResponse) get 429 with Retry-After.
    void throttle(int count, int retry_after_seconds, std::string path = "*");
    void script(ScriptedResponse response);
    // The fake's own answers to matching requests (path as in ScriptedResponse) come this late.
    void delay_answers(std::string path, int delay_ms);
    // KSeF's production request limits (x-rate-limits of its OpenAPI: per second, minute and hour,
    // sliding windows, one counter per endpoint). A request over a limit is answered 429 with
    // Retry-After (whole seconds until the window has room) and is not counted.
    void set_production_rate_limits(bool on);
    // Key rotation: new KsefTokenEncryption and SymmetricKeyEncryption keys become the current
    // ones. Planned: the old keys stay listed with their validity ended a moment ago. Emergency:
    // the old keys disappear from the list. Either way the old keys are refused with 21470.
    void rotate_public_keys(bool emergency);
    // Requests matching `path` (as in ScriptedResponse) are handled at once (an invoice sent is
    // stored), but their answers are held back until release_answers(), as when an answer is lost
    // on its way. wait_for_held_answers: true once `count` answers are held.
    void hold_answers(std::string path);
    bool wait_for_held_answers(int count, std::chrono::milliseconds timeout);
    void release_answers();
    // KSeF's duplicate rule (seller NIP, RodzajFaktury, P_2): an invoice sent again after KSeF
    // accepted it gets status 440 naming the original. Off by default.
    void set_duplicate_detection(bool on);
    // Content type of UPO answers (default "application/xml").
    void set_upo_content_type(std::string content_type);
    // Adds an invoice to the repository (download and metadata query); returns its KSeF number.
    std::string add_invoice(const std::string& xml, Record metadata = Record::object(), std::string seller_nip = "");

    // ---- inspection
    std::vector<LoggedRequest> requests() const;
    // How many answers carried that HTTP status.
    int answers_with_status(int status) const;
    // Requests with that method (or "*") whose path after "/v2" equals `path` or, with a trailing
    // "*", starts with it.
    std::vector<LoggedRequest> requests_to(const std::string& method, const std::string& path) const;
    void clear_requests();
    // The next `answers` answers carry "Connection: close", so the client must open a new
    // connection for its following request.
    void close_connections(int answers);
    std::vector<FakeInvoice> invoices() const;
    // The session's AES key and IV as the fake unwrapped them.
    std::optional<std::pair<crypto::Bytes, crypto::Bytes>> session_key(const std::string& session_reference) const;

    // ---- building blocks shared by every login road (token, XAdES)
    struct Challenge {
        std::string challenge;
        long long timestamp_ms = 0;
        bool used = false;
    };
    // Marks the challenge used and returns it; nullopt when unknown or used already.
    std::optional<Challenge> consume_challenge(const std::string& challenge);
    // Starts an authentication operation and returns KSeF's 202 answer (referenceNumber,
    // authenticationToken). `final_code` 200 lets it finish successfully after the pending polls.
    Record start_auth_operation(const std::string& method, const Record& context_identifier, int final_code,
                                std::string description = "", std::vector<std::string> details = {});

    // KSeF number in KSeF's format for the NIP and today's date (CRC-8 checksum included).
    static std::string make_ksef_number(const std::string& nip);
    static bool valid_ksef_number(const std::string& number);

    // ---- purchase-invoice downloads: the metadata query as the real service answers it
    struct SeededInvoice {
        std::string ksef_number;
        std::string invoice_number;
        std::chrono::sys_seconds invoicing_date;  // also its acquisition and permanent-storage date
    };
    // Adds `count` purchase invoices of `buyer_nip` (its Podmiot2) from other sellers, sorted by
    // date. Eight of them stand at instants that catch a wrong Europe/Warsaw offset (both sides
    // of both daylight-saving switches, the last hour of 31 January, the first hour of 1 July and
    // the last of 31 July); the others spread over `span_days` days from 1 January of `year`.
    // Seeding turns the real metadata rules on.
    std::vector<SeededInvoice> seed_purchase_invoices(const std::string& buyer_nip, int count, int year = 2025,
                                                      int span_days = 364);
    // Real metadata rules: subjectType and dateRange required and checked (from required, at most
    // 3 months, offsets read, a value without offset is Warsaw time, `to` defaults to now),
    // filtering by the subject (the logged-in NIP as seller or buyer) and by the date type,
    // sorting by that date. Off by default, so the plain paging of older tests stays.
    void set_real_metadata_rules(bool on);
    // At most this many records per filter set (0 = no cap); the page that reaches the cap says
    // isTruncated, as KSeF does at its 10 000 records.
    void set_metadata_record_cap(int cap);
    // Every access token issued so far stops working (401); refresh tokens stay valid.
    void expire_access_tokens();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::test
