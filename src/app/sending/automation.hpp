#pragma once
// The sending automation: one invoice's road to KSeF (authentication, online session, sending,
// status, UPO, register write-back, notices), one inbox pass over a company's or branch's
// folders, and the maintenance passes run at the start of every inbox pass.
//
// "Przepływ: auth → accessToken → sesja → wysyłka → status → UPO + obsługa inbox."
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/sending/automation_types.hpp"
#include "app/companies/company_context.hpp"
#include "app/companies/company_notifications.hpp"
#include "app/database/db.hpp"
#include "app/ksef/ksef_client.hpp"
#include "app/companies/online_config.hpp"
#include "app/register/invoice_register.hpp"
#include "platform/fs.hpp"

namespace velk {

// Options of one send, handed unchanged by the inbox pass and the batch send.
struct SendOptions {
    int poll_attempts = 8;
    double poll_interval_seconds = 5.0;
    bool download_upo = true;
    bool close_session_after_send = false;
    // KSeF cancelled the processing (a "try again" status): the invoice is sent again in a new
    // session this many times within the send; after that the send fails with a retry error.
    int resend_attempts = 1;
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
    // Each file's session is closed once its invoice is finished (status and UPO), as KSeF asks;
    // false leaves that to send.close_session_after_send.
    bool close_sessions = true;
};

class KsefAutomation {
public:
    // Works for the active company as the settings give it at each operation.
    explicit KsefAutomation(ProgressCallback progress_callback = nullptr);
    // Works for the company of `context` alone; its client takes the same value.
    explicit KsefAutomation(CompanyContext context, ProgressCallback progress_callback = nullptr);

    // The company context of the next piece of work (the client's).
    CompanyContext context() const { return client.context(); }

    KsefClient client;
    InvoiceService service;
    ProgressCallback progress_callback;
    OnlineBranchConfig online_config;

    // Waits between KSeF queries (invoice status, authentication status) and waits for KSeF's
    // Retry-After (the client's waits follow this one). Real sleeping by default; tests and
    // benchmarks put a zero wait here. May throw velk::Cancelled.
    Sleeper sleeper;
    // KSeF finishes an authentication asynchronously (code 100 before 200): the status is asked
    // up to this many times, this far apart, before the send gives up.
    int auth_poll_attempts = 10;
    double auth_poll_interval_seconds = 1.0;
    // A file left under its working name for longer than this (its pass was stopped or the
    // program ended mid-send) is taken up again by the next pass.
    double stale_working_file_seconds = 900.0;
    // While a file is handled its working file's time is renewed this often (0: never).
    double working_file_refresh_seconds = 60.0;

    // ---------------------------------------------------------------- operations
    InvoiceSendResult process_invoice(long long invoice_id, const SendOptions& options = {});
    // Sends, oldest first, up to `limit` invoices still to be sent; invoices KSeF accepted whose
    // UPO has not come (up to kUpoFetchesPerBatch of them) get their UPO fetched without counting
    // against the limit. {"count", "results": [{"invoice_id", "ok", "result" | "error"}]}
    Record process_all(int limit = 20, const SendOptions& options = {});
    static constexpr int kUpoFetchesPerBatch = 20;
    // {"count", "results": [DuplicateRecoveryItem]}
    Record recover_duplicate_invoices(const std::string& branch_code = "", bool download_upo = true, int limit = 20);
    // Finishes invoices that KSeF took but whose final answer (or UPO) this program never got:
    // sends left "sent" after the polling, sends parked after an error, accepted invoices
    // without a UPO. {"count", "results": [...]}
    Record recover_sent_invoices(const std::string& branch_code = "", bool download_upo = true, int limit = 20);
    InboxCycleResult process_inbox_once(const InboxOptions& options = {});
    Record retry_qs_queue(int max_items = 100);
    Record recover_missing_qs_entries(const std::string& branch_code = "", int max_items = 25);

    // Register write-back of one accepted invoice into the register of its branch (the branch's
    // paths over the context's).
    void _sync_qs_dbf(long long invoice_id, const Record& invoice, const std::string& ksef_number);
    // The same into the register `register_paths` names, for the company of `context`.
    void sync_register(const CompanyContext& context, long long invoice_id, const Record& invoice,
                       const std::string& ksef_number, const RegisterPaths& register_paths);
    static bool _qs_write_enabled();
    static bool qs_write_enabled(const CompanyContext& context);
    static std::pair<std::string, std::string> _qs_helper_selection();
    // Helper protocol and program for writing into `register_paths` of the company of `context`.
    static std::pair<std::string, std::string> qs_helper_selection(const CompanyContext& context,
                                                                   const RegisterPaths& register_paths);
    // The register of an invoice's branch entry: the entry's paths over the context's.
    static RegisterPaths register_paths_for(const CompanyContext& context, const std::optional<Record>& branch_entry);
    void _discard_unsent_attempt(long long invoice_id);
    void _ensure_public_keys(std::vector<StepRecord>& steps);
    void ensure_public_keys(const CompanyContext& context, std::vector<StepRecord>& steps);
    void _validate_invoice_ready(const Record& invoice);
    // Notes an invoice its registration has just checked against the schema: its send in the same
    // pass does not check the same, unchanged file again.
    void _note_validated(const Record& invoice);
    struct ValidatedFile {
        long long invoice_id = 0;
        std::string xml_path;
        std::string xsd_path;
        platform::FileStamp stamp;
    };
    std::optional<ValidatedFile> _just_validated;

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
    // `defer_writes`: the invoicing date is written with the send's next write (_write_with_pending).
    Record _query_invoice_status(long long invoice_id, const std::string& access_token,
                                 const std::string& session_reference, const std::string& invoice_reference,
                                 bool defer_writes = false);
    // Writes of a send that wait for its next write: an answer's action-log row joins the
    // commit of the step it belongs to, in the order they were made.
    std::vector<std::function<void()>> pending_writes_;
    // The pending writes, then `write`, in one transaction with one commit (which also commits
    // an open registration, see below).
    void _write_with_pending(const std::function<void()>& write = {});
    // An inbox file's registration is committed together with the first step of its send (or
    // alone, when no send follows): the events of that stretch are held back until the commit,
    // so that none reports what is not yet stored, and are then passed on in their order.
    std::optional<JoinedWork> registration_;
    struct HeldEvent {
        std::string name;
        std::string status;
        Record payload;
    };
    std::vector<HeldEvent> held_events_;
    bool holding_events_ = false;
    void _begin_registration();
    void _finish_registration();
    // After a failure: what was written so far is kept, as if each write had committed alone.
    void _finish_registration_after_failure() noexcept;
    AcceptanceOutcome _complete_acceptance(const CompanyContext& context, const RegisterPaths& register_paths,
                                           std::vector<StepRecord>& steps, const Record& invoice,
                                           const std::string& access_token, const std::string& session_reference,
                                           const std::string& invoice_reference, const Record& last_status,
                                           const StatusDecision& decision, bool download_upo,
                                           bool close_session_after_send);
    void _reject(const Record& invoice, const Record& last_status, const std::string& message);
    // The UPO of an invoice KSeF accepted (it has its KSeF number) that has none yet, by its
    // number in its session; `access_token` is obtained when empty and kept for the next call.
    InvoiceSendResult _fetch_missing_upo(const Record& invoice, std::string& access_token);
    // Closes the session; a failure is only the "close_session"/"warning" row.
    void _close_session_quietly(long long invoice_id, std::vector<StepRecord>& steps, const std::string& access_token,
                                const std::string& session_reference);
    // KSeF cancelled the processing of the sent invoice: the send is forgotten (the invoice is
    // not in KSeF), so the invoice is sent again.
    void _forget_cancelled_send(long long invoice_id, std::vector<StepRecord>& steps, const Record& last_status,
                                const std::string& session_reference, const std::string& invoice_reference);
    // The client waits through this automation's sleeper and reports its waits as events.
    void _bind_client_waits();
    // The company notice; a failure to send it is only a warning event.
    void _notify_warning_safe(const std::string& event_type, const CompanyNotice& notice);

    // The steps of one send (process_invoice), in their order.
    struct SendRun;
    // A send that must not reach KSeF again ends here with its result; refusals are raised.
    std::optional<InvoiceSendResult> _guard_repeat_send(SendRun& run);
    void _prepare_send(SendRun& run);
    void _login(SendRun& run);
    void _submit(SendRun& run);
    // An invoice recorded as being sent: looked up by its hash in the session it was sent in.
    // Found: recorded as sent under KSeF's reference (true); not found: no longer being sent (false).
    bool _find_in_session(SendRun& run);
    // The invoice is no longer being sent in that session (KSeF did not take it).
    void _withdraw_sending(long long invoice_id, const std::string& session_reference);
    InvoiceSendResult _await_final_answer(SendRun& run, const SendOptions& options);
    void _record_send_failure(SendRun& run, const Error& error);
    Record _run_queue_entry(const CompanyContext& context, const RegisterPaths& register_paths, const Record& entry,
                            const std::string& protocol, const std::string& executable, bool helper_enabled);
    // The register of an invoice's branch (as the branch settings recognise its number).
    RegisterPaths invoice_register(const CompanyContext& context, const Record& invoice);
    // The steps of one inbox file (process_inbox_once), in their order.
    struct InboxFile;
    struct InboxFolders;
    InboxFileResult _take_inbox_file(InboxFile& file, const InboxOptions& options, const InboxFolders& folders);
    InboxFileResult _register_and_send(InboxFile& file, const InboxOptions& options, const InboxFolders& folders,
                                       const std::string& inbox_name);
    InboxFileResult _refuse_invalid_file(InboxFile& file, const Record& record, const InboxFolders& folders);
    InboxFileResult _send_inbox_file(InboxFile& file, const InboxOptions& options, const InboxFolders& folders);
    // A failed file: parked, refused or back to the inbox (classify_inbox_failure decides).
    InboxFileResult _inbox_failure(InboxFile& file, const Error& error, const InboxFolders& folders);
    void _recover_working_files(const std::vector<std::pair<std::string, std::filesystem::path>>& folders,
                                const std::filesystem::path& processed_dir, bool flat, InboxCycleResult& cycle);

    std::string last_failed_step_;
};

}  // namespace velk
