#pragma once
// The sending automation: one invoice's road to KSeF (authentication, online session, sending,
// status, UPO, register write-back, notices), one inbox pass over a company's or branch's
// folders, and the maintenance passes run at the start of every inbox pass.
//
// "Przepływ: auth → accessToken → sesja → wysyłka → status → UPO + obsługa inbox."
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/automation_types.hpp"
#include "app/ksef_client.hpp"
#include "app/online_config.hpp"
#include "app/services.hpp"

namespace velk {

// Options of one send, handed unchanged by the inbox pass and the batch send.
struct SendOptions {
    int poll_attempts = 8;
    double poll_interval_seconds = 5.0;
    bool download_upo = true;
    bool close_session_after_send = false;
};

// Arguments of one inbox pass.
struct InboxOptions {
    std::string inbox_dir = "inbox";
    std::string processed_dir = "processed";
    std::string failed_dir = "failed";
    int limit = 10;
    bool validate = true;
    std::string branch_code;
    bool flat_branch_layout = false;
    SendOptions send;
};

class KsefAutomation {
public:
    explicit KsefAutomation(ProgressCallback progress_callback = nullptr);

    KsefClient client;
    InvoiceService service;
    ProgressCallback progress_callback;
    OnlineBranchConfig online_config;

    // Waits between KSeF queries (invoice status, authentication status). Real sleeping by
    // default; tests and benchmarks put a zero wait here. May throw velk::Cancelled.
    Sleeper sleeper;
    // KSeF finishes an authentication asynchronously (code 100 before 200): the status is asked
    // up to this many times, this far apart, before the send gives up.
    int auth_poll_attempts = 10;
    double auth_poll_interval_seconds = 1.0;
    // A file left under its working name for longer than this (its pass was stopped or the
    // program ended mid-send) is taken up again by the next pass.
    double stale_working_file_seconds = 900.0;

    // ---------------------------------------------------------------- operations
    InvoiceSendResult process_invoice(long long invoice_id, const SendOptions& options = {});
    // {"count", "results": [{"invoice_id", "ok", "result" | "error"}]}
    Record process_all(int limit = 20, const SendOptions& options = {});
    // {"count", "results": [DuplicateRecoveryItem]}
    Record recover_duplicate_invoices(const std::string& branch_code = "", bool download_upo = true, int limit = 20);
    // Finishes invoices that KSeF took but whose final answer (or UPO) this program never got:
    // sends left "sent" after the polling, sends parked after an error, accepted invoices
    // without a UPO. {"count", "results": [...]}
    Record recover_sent_invoices(const std::string& branch_code = "", bool download_upo = true, int limit = 20);
    InboxCycleResult process_inbox_once(const InboxOptions& options = {});
    Record retry_qs_queue(int max_items = 100);
    Record recover_missing_qs_entries(const std::string& branch_code = "", int max_items = 25);

    void _sync_qs_dbf(long long invoice_id, const Record& invoice, const std::string& ksef_number);
    static bool _qs_write_enabled();
    static std::pair<std::string, std::string> _qs_helper_selection();
    static std::string _operational_error_kind(const std::exception& error) {
        return automation::operational_error_kind(error);
    }
    void _discard_unsent_attempt(long long invoice_id);
    static std::filesystem::path _unique_path(const std::filesystem::path& path) {
        return automation::unique_path(path);
    }
    void _ensure_public_keys(std::vector<StepRecord>& steps);
    void _validate_invoice_ready(const Record& invoice);

    // Readers of KSeF answers (see automation_types.hpp).
    static std::optional<long long> _status_code(const Record& d) { return automation::status_code(d); }
    static std::string _status_description(const Record& d) { return automation::status_description(d); }
    static bool _looks_accepted(const std::optional<long long>& c, const std::string& d) {
        return automation::looks_accepted(c, d);
    }
    static bool _looks_rejected(const std::optional<long long>& c, const std::string& d) {
        return automation::looks_rejected(c, d);
    }
    static std::string _friendly_status(const Record& d) { return automation::friendly_status(d); }
    static std::string _extract_token(const Record& d, const std::string& k) { return automation::extract_token(d, k); }
    static std::string _required(const Record& d, const std::string& k, const std::string& m) {
        return automation::required(d, k, m);
    }
    static std::string _extract_ksef_number(const Record& p) { return automation::extract_ksef_number(p); }
    static std::optional<DuplicateOrigin> _duplicate_recovery_info(const Record& p) {
        return automation::duplicate_recovery_info(p);
    }

    void _emit(const std::string& name, const std::string& status, const Record& payload = nullptr);
    void _step(std::vector<StepRecord>& steps, const std::string& name, const std::string& status,
               const Record& payload = nullptr);

    // The step a failed send was at when it failed ("send_invoice" for a refusal of the invoice
    // at sending); read by the inbox pass right after the failure.
    const std::string& last_failed_step() const { return last_failed_step_; }

private:
    struct AcceptanceOutcome {
        std::string automation_status;
        Record upo;
    };
    InvoiceSendResult _result(long long invoice_id, std::vector<StepRecord>& steps, const std::string& status,
                              std::optional<std::string> message, std::optional<std::string> session_reference,
                              std::optional<std::string> invoice_reference, Record invoice_status,
                              Record upo = nullptr);
    // Authentication, its (polled) status and the access token. `steps` null: no step records
    // and no log rows (the recoveries).
    std::string _authenticate(std::vector<StepRecord>* steps, long long invoice_id, const std::string& failure_prefix);
    Record _query_invoice_status(long long invoice_id, const std::string& access_token,
                                 const std::string& session_reference, const std::string& invoice_reference);
    AcceptanceOutcome _complete_acceptance(std::vector<StepRecord>& steps, const Record& invoice,
                                           const std::string& access_token, const std::string& session_reference,
                                           const std::string& invoice_reference, const Record& last_status,
                                           const StatusDecision& decision, bool download_upo,
                                           bool close_session_after_send);
    void _reject(const Record& invoice, const Record& last_status, const std::string& message);
    void _notify_warning_safe(const std::string& event_type, const std::string& subject, const std::string& message,
                              std::optional<long long> invoice_id, const std::string& invoice_number,
                              const std::string& ksef_number, const std::string& event_key, const Record& extra);
    Record _run_queue_entry(const std::string& queue_path, const Record& entry, const std::string& protocol,
                            const std::string& executable, bool helper_enabled);
    void _recover_working_files(const std::vector<std::pair<std::string, std::filesystem::path>>& folders,
                                const std::filesystem::path& processed_dir, bool flat, InboxCycleResult& cycle);

    std::string last_failed_step_;
};

}  // namespace velk
