#pragma once
// Result records of the sending automation and the pure readers of KSeF answers it shares.
// Nothing here touches the database, the network or the settings, so every rule can be tested
// on plain values.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace velk {

// The sending automation's own failure; the message is shown to the user unchanged.
class AutomationError : public Error {
public:
    using Error::Error;
};

// Progress events leave the automation through this one callable: (event, status, payload).
using ProgressCallback = std::function<void(const std::string&, const std::string&, const Record&)>;

// Waits between KSeF queries go through this, so tests and benchmarks can make them zero.
// It may throw velk::Cancelled to stop the running operation.
using Sleeper = std::function<void(double seconds)>;

// One step of one send.
struct StepRecord {
    std::string step;
    std::string status;
    Record payload;  // null when the step has none

    Record to_json() const;
};

// What one send (process_invoice) returns.
struct InvoiceSendResult {
    Record invoice;                     // the invoice record read when the result was built
    std::string automation_status;      // accepted, upo_downloaded, rejected, sent_waiting, error
    std::optional<std::string> message;
    std::optional<std::string> session_reference_number;
    std::optional<std::string> invoice_reference_number;
    Record last_invoice_status;         // null when no status was asked
    Record upo;                         // null when no UPO was saved
    std::vector<StepRecord> steps;

    Record to_json() const;
};

// A record kept small: its CBOR form, deflated. Gives the record back exactly (keys in their
// order, every value), for results kept in numbers, such as one per file of a long pass.
class PackedRecord {
public:
    PackedRecord() = default;
    explicit PackedRecord(const Record& record);
    bool empty() const { return bytes_.empty(); }
    // The record; null when empty.
    Record unpack() const;

private:
    std::string bytes_;
    std::size_t size_ = 0;  // of the CBOR form
};

// One file of one inbox pass. The shapes differ in their keys; `kind` picks the shape. Refused:
// KSeF refused the invoice itself when it was sent, and the file went to the failed folder.
struct InboxFileResult {
    enum class Kind { Validation, Send, Parked, Retry, Refused };
    Kind kind = Kind::Retry;
    std::string file;    // bare destination name
    std::string branch;
    bool ok = false;
    long long invoice_id = 0;
    Record invoice;                  // Validation: the registered record
    std::optional<std::string> error;  // Validation (may be null), Parked, Retry
    std::string status;              // Parked: WAITING_KSEF_STATUS; Retry: the retry state
    std::string ksef_reference;      // Parked
    // Send: the send's InvoiceSendResult in its record form, packed: a long pass keeps one per
    // file, and the packed form is a small fraction of the record's own memory. send_result()
    // gives the record back; empty for the other shapes.
    PackedRecord packed_result;

    // One factory per shape.
    static InboxFileResult validation(std::string file, std::string branch, Record invoice,
                                      std::optional<std::string> error);
    static InboxFileResult sent(std::string file, std::string branch, bool ok, long long invoice_id,
                                const InvoiceSendResult& result);
    static InboxFileResult parked(std::string file, std::string branch, long long invoice_id,
                                  std::string ksef_reference, std::string error);
    static InboxFileResult retry(std::string file, std::string branch, std::string status, std::string error);
    static InboxFileResult refused(std::string file, std::string branch, long long invoice_id, std::string error);

    // The send's result record (InvoiceSendResult::to_json); null for the other shapes.
    Record send_result() const;
    Record to_json() const;
};

// What one inbox pass returns.
struct InboxCycleResult {
    std::vector<InboxFileResult> results;
    Record duplicate_recovery = Record::object();
    Record qs_recovery = Record::object();
    Record sent_recovery = Record::object();
    std::string inbox_dir;
    std::string processed_dir;
    std::string failed_dir;

    Record to_json() const;
};

// The first submission behind a complete KSeF duplicate answer (status 440).
struct DuplicateOrigin {
    std::string session_reference;
    std::string ksef_number;

    Record to_json() const;
};

// The decision taken on one invoice-status answer.
struct StatusDecision {
    std::optional<long long> code;
    std::string description;
    bool accepted = false;
    bool rejected = false;
    // KSeF stopped processing the invoice for reasons of its own (550, or 405 for a session
    // error): the invoice is not in KSeF and is to be sent again; never a rejection.
    bool try_again = false;
    std::optional<DuplicateOrigin> duplicate;
};

namespace automation {

// The ASCII forms of common/text.
inline std::string trim(std::string_view s) { return text::trim_ascii(s); }
using text::to_lower_ascii;

// A value the way messages quote it: a text unchanged, anything else in its text form.
std::string plain_text_form(const Record& value);

// "None" for no code, else the code in decimal.
std::string code_text(const std::optional<long long>& code);

std::optional<long long> status_code(const Record& data);
std::string status_description(const Record& data);
bool looks_accepted(const std::optional<long long>& code, const std::string& description);
bool looks_rejected(const std::optional<long long>& code, const std::string& description);
std::string friendly_status(const Record& data);
std::string extract_token(const Record& data, const std::string& key);
std::string required(const Record& data, const std::string& key, const std::string& message);
std::string extract_ksef_number(const Record& payload);
std::optional<DuplicateOrigin> duplicate_recovery_info(const Record& payload);

// Invoice status codes by which KSeF asks for the invoice to be sent again: 550 "Operacja została
// anulowana przez system ... Spróbuj ponownie" and 405 "Przetwarzanie anulowane z powodu błędu
// sesji".
bool is_try_again_status(const std::optional<long long>& code);

// The decision of one status query: acceptance (200, or a complete 440), rejection, a request to
// send again, or none of them.
StatusDecision decide_invoice_status(const Record& answer);

// Authentication-status answer: finished (200), still running (below 200 or missing while
// polling is allowed), or failed.
enum class AuthProgress { Done, Pending, Failed };
AuthProgress auth_progress(const Record& answer);

// Retry state of an error that is not the invoice's fault. A KSeF set-up that cannot work
// (KsefConfigurationError) is WAITING_CONFIGURATION; a KSeF answer decides by its HTTP
// status (401 and 403: WAITING_CONFIGURATION, anything else: WAITING_RETRY); the engine's own
// error kinds decide whether a failure is of the connection kind; a transport kind or system
// code, else the words of the message, pick the waiting state.
std::string operational_error_kind(const std::exception& error);
std::string operational_error_kind_of_text(const std::string& message, bool connection_kind);

// True for an HTTP status by which KSeF refused the invoice itself: a 4xx other than 401, 403,
// 408 and 429.
bool is_ksef_refusal_status(long http_status);
// True for a KSeF API error (KsefClientError from an answer) that refuses the invoice itself.
bool is_ksef_refusal(const std::exception& error);

// Readers of the text form "KSeF API error <status>: ...", for texts kept from earlier runs
// (log rows, messages); live errors are classified by their fields above.
std::optional<int> ksef_api_error_code(const std::string& message);
bool is_ksef_refusal(const std::string& message);

// What becomes of an inbox file whose handling failed: parked as done (KSeF holds the invoice
// under its reference, or may hold it: `send_in_doubt`, its send stopped unanswered), refused
// (KSeF refused the invoice itself at sending), or back to the inbox for a later pass.
enum class InboxFailure { Parked, Refused, Retry };
InboxFailure classify_inbox_failure(long long invoice_id, const std::string& ksef_reference,
                                    const std::string& failed_step, const std::exception& error,
                                    bool send_in_doubt = false);

// The free name for a path: the path itself when nothing is there, else <stem>_<n><suffix>.
std::filesystem::path unique_path(const std::filesystem::path& path);

// The free name for a file going back into the inbox. The transaction key (the text after the
// last underscore of the stem) must stay the same, so the counter goes before it:
// FV_12.xml -> FV_1_12.xml -> FV_2_12.xml. A name without an underscore falls back to unique_path.
std::filesystem::path unique_inbox_path(const std::filesystem::path& path);

// Inbox name of a working file: every ".processing" removed.
std::string inbox_name(const std::string& working_name);

// The write-back mode table: write-back on, helper run allowed and the fixed protocol for
// the mode ("" when it is chosen by the helper selection).
struct QsModeRule {
    bool write_enabled = false;
    bool helper_always_allowed = false;
    std::string protocol;  // "direct_dbf", "trivoran", or "" (legacy: chosen later)
};
QsModeRule qs_mode_rule(const std::string& mode, bool dbf_update_enabled);

}  // namespace automation
}  // namespace velk
