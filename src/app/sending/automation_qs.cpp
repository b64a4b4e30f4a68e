// Register write-back hand-off, the queue retry and the recovery of lost queue entries.
#include <map>
#include <set>

#include "app/sending/automation.hpp"
#include "app/sending/automation_support.hpp"
#include "app/companies/branch_tools.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"
#include "app/writeback/qs_dbf.hpp"
#include "app/writeback/qs_helper.hpp"
#include "app/writeback/qs_mode.hpp"
#include "app/writeback/qs_queue.hpp"

namespace velk {

using namespace automation;

namespace {

// Carries an invoice's KSeF number to the register by way of a queue. sync_register stores an
// entry and runs it at once through _run_queue_entry; retry_qs_queue runs stored entries that are
// not done; recover_missing_qs_entries starts from the invoices instead and feeds those without an
// entry back into sync_register. The state they share is the queue at register_queue_path, so an
// entry must be stored before its helper runs, and a later pass can pick up what an earlier one
// left. QUEUE_STATES holds the statuses that recovery takes as proof of a stored entry, "error"
// among them.
const std::set<std::string> QUEUE_STATES = {"pending", "done", "error", "waiting_lock", "waiting_helper"};

// The fallback applies when the settings reader throws Error, so each call site states its own
// default: false for qs_dbf_update_enabled, true for qs_queue_enabled. Exceptions of other types
// pass through.
bool setting_flag(const char* key, bool fallback) {
    try {
        return settings().boolean(key);
    } catch (const Error&) {
        return fallback;
    }
}

// The fallback replaces a failed read only; a value that reads as empty text is returned empty,
// which is why the SQL branch below tests for it.
std::string setting_text(const char* key, const std::string& fallback = "") {
    try {
        return settings().text(key);
    } catch (const Error&) {
        return fallback;
    }
}

// Takes ids and counters as a number or as text, so 17 and " 17 " both give 17. Null, fractions
// and text that does not parse give 0, which callers read as no id or a zero count.
long long id_of(const Record& value) {
    try {
        if (value.is_number_integer()) return value.get<long long>();
        if (value.is_string()) {
            return text::parse_whole(trim(value.get<std::string>())).value_or(0);
        }
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace

// Applies the rule to the context built from the settings; the queue passes call the overload with
// the context they already hold.
bool KsefAutomation::_qs_write_enabled() { return qs_write_enabled(company_context_from_settings()); }

// The qs_dbf_update_enabled setting matters in mode "legacy" alone: "dbf" and "sql" write whatever
// it says, and any other mode stays off even when it is true.
bool KsefAutomation::qs_write_enabled(const CompanyContext& context) {
    return qs_mode_rule(context.register_write_mode, setting_flag("qs_dbf_update_enabled", false)).write_enabled;
}

std::pair<std::string, std::string> KsefAutomation::_qs_helper_selection() {
    const CompanyContext context = company_context_from_settings();
    return qs_helper_selection(context, context.register_paths);
}

// The two paths are replaced independently: an entry that names only qs_dbf_path keeps the
// company's cdx_path. Without a branch entry the company's paths come back unchanged.
RegisterPaths KsefAutomation::register_paths_for(const CompanyContext& context,
                                                 const std::optional<Record>& branch_entry) {
    RegisterPaths paths = context.register_paths;
    if (branch_entry) {
        std::string dbf = text_of(*branch_entry, "qs_dbf_path");
        std::string cdx = text_of(*branch_entry, "qs_cdx_path");
        if (!dbf.empty()) paths.dbf_path = dbf;
        if (!cdx.empty()) paths.cdx_path = cdx;
    }
    return paths;
}

// Gives the pair of protocol and executable that _run_queue_entry hands to the queue. The write
// mode is tested first, so the branch code and the register paths influence the choice only when
// the mode is neither "sql" nor "dbf".
std::pair<std::string, std::string> KsefAutomation::qs_helper_selection(const CompanyContext& context,
                                                                        const RegisterPaths& register_paths) {
    const std::string& mode = context.register_write_mode;
    if (mode == "sql") {
        // SQL mode has no default executable: a blank setting throws here instead of falling back
        // to a helper meant for another mode.
        std::string executable = trim(setting_text("qs_sql_executable"));
        if (executable.empty()) throw ValueError("Dla SQL wskaż helper firmy QS_KSEF_WRITE.exe obok właściwego trvapp.ini");
        std::filesystem::path located = QsHarbourHelper::resolve_executable(executable);
        // With an error code passed in, is_regular_file answers false instead of throwing, so an
        // unreachable directory ends in the same ValueError as a missing file.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(located, ec) ||
            !std::filesystem::is_regular_file(located.parent_path() / "trvapp.ini", ec))
            throw ValueError("Brak helpera SQL lub trvapp.ini w jego katalogu");
        return {"trivoran", located.string()};
    }
    // The configured path is returned without a look at the disk, unlike the SQL helper above.
    if (mode == "dbf") return {"direct_dbf", setting_text("qs_dbf_helper_executable", "dazuruze/DAZuruze.exe")};
    QsHelperChoice choice;
    choice.branch_code = context.branch_code;
    choice.dbf_path = register_paths.dbf_path;
    choice.cdx_path = register_paths.cdx_path;
    choice.direct_executable = setting_text("qs_dbf_helper_executable", "dazuruze/DAZuruze.exe");
    choice.trivoran_executable = setting_text("qs_helper_executable", "trivoran_test_v20/QS_KSEF_WRITE.exe");
    return select_qs_helper(choice);
}

// Runs one queue entry through the helper. The entry is written into the register its own
// paths name; `register_paths` stand in only for an entry that has none.
Record KsefAutomation::_run_queue_entry(const CompanyContext& context, const RegisterPaths& register_paths,
                                        const Record& entry, const std::string& protocol,
                                        const std::string& executable, bool helper_enabled) {
    QsProcessOptions run;
    // The fallback register serves only entries that name none of their own. The queue applies
    // this to whichever entry it runs: another running copy may have finished the preferred one.
    run.dbf_path = register_paths.dbf_path;
    run.cdx_path = register_paths.cdx_path;
    run.run_paths_as_fallback = true;
    run.encoding = setting_text("qs_dbf_encoding", "cp852");
    run.backup_dir = context.register_backup_dir;
    // One entry per run: sync_register reads the counters as the outcome of a single entry, and
    // retry_qs_queue checks its limit between runs, so a larger number here would let it
    // overshoot.
    run.max_items = 1;
    run.helper_enabled = helper_enabled;
    run.helper_executable = executable;
    run.helper_protocol = protocol;
    // This default stays in force when the setting cannot be read.
    long long timeout = 20;
    try {
        timeout = settings().whole("qs_helper_timeout_seconds");
    } catch (const Error&) {
    }
    run.helper_timeout_seconds = static_cast<int>(timeout);
    run.preferred_id = text_of(entry, "id");
    return QsUpdateQueue(context.register_queue_path).process(run);
}

namespace {

// In modes "dbf" and "sql" the qs_helper_enabled setting is ignored, so turning it off stops
// helper runs in the remaining modes only.
bool helper_run_allowed(const CompanyContext& context) {
    const std::string& mode = context.register_write_mode;
    return (mode == "dbf" || mode == "sql") ? true : setting_flag("qs_helper_enabled", true);
}

}  // namespace

// The context is fetched once and serves both the register lookup and the write, so the two cannot
// refer to different companies.
void KsefAutomation::_sync_qs_dbf(long long invoice_id, const Record& invoice, const std::string& ksef_number) {
    const CompanyContext ctx = context();
    sync_register(ctx, invoice_id, invoice, ksef_number, invoice_register(ctx, invoice));
}

// An Error raised on the way is logged and emitted as a warning and goes no further, so a normal
// return does not prove that anything was stored or written. A caller that needs certainty must
// ask the queue, as recover_missing_qs_entries does.
void KsefAutomation::sync_register(const CompanyContext& ctx, long long invoice_id, const Record& invoice,
                                   const std::string& ksef_number, const RegisterPaths& register_paths) {
    if (!qs_write_enabled(ctx) || !setting_flag("qs_queue_enabled", true)) return;
    // The entry carries the number as nr_ksef, so without one nothing is enqueued and the invoice
    // only gets a "waiting" line in its log.
    if (ksef_number.empty()) {
        service.log(invoice_id, "qs_dbf_queue", "waiting", std::string("KSeF nie zwrócił jeszcze numeru KSeF."));
        return;
    }
    try {
        at_engine_edge([&] {
            std::string xml_path = text_of(invoice, "xml_path");
            // A file name without a transaction key throws here, before the enqueue, so such an
            // invoice leaves no entry behind.
            std::string trans_qs = extract_trans_qs_from_filename(std::string_view(xml_path));
            const std::string& queue_path = ctx.register_queue_path;
            QsEnqueueRequest request;
            request.invoice_id = invoice_id;
            request.invoice_number = text_of(invoice, "invoice_number");
            request.seller_nip = text_of(invoice, "seller_nip");
            std::string branch = text_of(invoice, "branch");
            request.branch = branch.empty() ? kUnrecognisedBranch : branch;
            request.dbf_path = register_paths.dbf_path;
            request.cdx_path = register_paths.cdx_path;
            request.xml_path = xml_path;
            request.trans_qs = trans_qs;
            request.nr_ksef = ksef_number;
            QsQueueRow row = QsUpdateQueue(queue_path).enqueue(request);

            // Enqueuing can hand back an entry that is already done. It is reported with the
            // idempotent mark and the helper is not started, so the register is not written a
            // second time.
            if (to_lower_ascii(trim(text_of(row, "status"))) == "done") {
                Record copy = row;
                copy["idempotent"] = true;
                service.log(invoice_id, "qs_dbf_queue", "ok", copy);
                _emit("qs_dbf_queue", "ok", copy);
                return;
            }
            service.log(invoice_id, "qs_dbf_queue", "pending", row);
            _emit("qs_dbf_queue", "pending", row);

            // The helper is chosen after the entry is stored: if the set-up is wrong and this
            // throws, the entry remains for retry_qs_queue.
            auto [protocol, executable] = qs_helper_selection(ctx, register_paths);
            Record run = _run_queue_entry(ctx, register_paths, row, protocol, executable, helper_run_allowed(ctx));
            // Success outranks waiting: one success gives "ok", none but one waiting gives
            // "waiting". Missing counters read as 0, and with neither counter above 0 the status
            // is "error".
            std::string status = id_of(run.value("success", Record(0))) > 0   ? "ok"
                                 : id_of(run.value("waiting", Record(0))) > 0 ? "waiting"
                                                                               : "error";
            service.log(invoice_id, "qs_dbf_queue_retry", status, run);
            _emit("qs_dbf_queue_retry", status, run);
        });
    } catch (const Error& e) {
        service.log(invoice_id, "qs_dbf_queue", "warning", std::string(e.what()));
        _emit("qs_dbf_queue", "warning", std::string(e.what()));
    }
}

// Runs stored entries until max_items are processed. Unlike sync_register it catches nothing, so a
// failing helper selection or queue read reaches the caller before any entry has run.
Record KsefAutomation::retry_qs_queue(int max_items) {
    const CompanyContext ctx = context();
    if (!qs_write_enabled(ctx) || !setting_flag("qs_queue_enabled", true)) {
        Record r = Record::object();
        r["processed"] = 0;
        r["success"] = 0;
        r["failed"] = 0;
        r["disabled"] = true;
        return r;
    }
    auto [protocol, executable] = qs_helper_selection(ctx, ctx.register_paths);
    const std::string& queue_path = ctx.register_queue_path;
    const bool allowed = helper_run_allowed(ctx);

    // Each waiting entry runs on its own, so that it reaches the register its own paths name
    // (entries of several branches can share one queue).
    std::vector<QsQueueRow> rows = QsUpdateQueue(queue_path)._read_rows();
    Record summary = Record::object();
    long long processed = 0, success = 0, failed = 0, waiting = 0;
    Record results = Record::array();
    for (const QsQueueRow& row : rows) {
        // The limit counts what the queue reports as processed, not the rows passed over: with
        // max_items 2, five done rows followed by three pending ones still give two runs.
        if (processed >= max_items) break;
        if (to_lower_ascii(trim(text_of(row, "status"))) == "done") continue;
        Record run = _run_queue_entry(ctx, ctx.register_paths, row, protocol, executable, allowed);
        // The counters come from the queue's answer and not from the row, because the entry that
        // ran may be a different one from the row that was asked for.
        processed += id_of(run.value("processed", Record(0)));
        success += id_of(run.value("success", Record(0)));
        failed += id_of(run.value("failed", Record(0)));
        waiting += id_of(run.value("waiting", Record(0)));
        if (run.contains("results") && run["results"].is_array())
            for (const auto& item : run["results"]) results.push_back(item);
        if (id_of(run.value("processed", Record(0))) == 0) break;  // nothing left that is not done
    }
    summary["processed"] = processed;
    summary["success"] = success;
    summary["failed"] = failed;
    summary["waiting"] = waiting;
    summary["queue_path"] = QsUpdateQueue(queue_path).queue_path().string();
    summary["results"] = results;

    // The pass emits one summary, but each finished entry is also logged under its own invoice, in
    // the shape of a one-entry summary. Results without a usable invoice id have no log to go to
    // and are skipped.
    for (const auto& item : results) {
        if (to_lower_ascii(text_of(item, "status")) != "done") continue;
        long long invoice_id = id_of(item.value("invoice_id", Record(nullptr)));
        if (invoice_id == 0) continue;
        Record one = Record::object();
        one["processed"] = 1;
        one["success"] = 1;
        one["failed"] = 0;
        one["waiting"] = 0;
        one["results"] = Record::array({item});
        service.log(invoice_id, "qs_dbf_queue_retry", "ok", one);
    }
    _emit("qs_dbf_queue_retry", waiting > 0 ? "waiting" : "ok", summary);
    return summary;
}

// Invoices already queued are skipped; the others go through sync_register and are then looked up
// in the queue. With max_items 2 and a list of one unusable file name, one queued invoice and two
// fresh ones, processed ends at 3 while attempts reaches 2 and stops the loop.
Record KsefAutomation::recover_missing_qs_entries(const std::string& branch_code, int max_items) {
    const CompanyContext ctx = context();
    if (!qs_write_enabled(ctx)) {
        Record r = Record::object();
        r["processed"] = 0;
        r["disabled"] = true;
        return r;
    }
    const long long company_id = required_company_id(ctx);
    const std::string branch = to_lower_ascii(trim(branch_code));
    // Invoices with a KSeF number and no confirmed hand-off, oldest first. Invoices whose file
    // name can never give a transaction key are marked once and left out, and invoices whose
    // entry still waits in the queue are passed over without taking a place, so neither keeps
    // newer invoices out of the pass.
    const std::vector<Record> listed = service.list_without_register_write(company_id, branch, 500);
    QsUpdateQueue queue(ctx.register_queue_path);

    // One snapshot of the queue for the skip test; the check after a hand-off reads it anew.
    std::set<std::string> queued_ids;
    // A second key beside the invoice id: an entry stored without an id is still recognised by its
    // transaction key and KSeF number.
    std::set<std::pair<std::string, std::string>> queued_pairs;
    for (const auto& row : queue._read_rows()) {
        // A row with any other status does not count as queued, so its invoice is handed over
        // again.
        if (!QUEUE_STATES.count(to_lower_ascii(trim(text_of(row, "status"))))) continue;
        std::string id = trim(text_of(row, "invoice_id"));
        if (!id.empty()) queued_ids.insert(id);
        queued_pairs.insert({text_of(row, "trans_qs"), text_of(row, "nr_ksef")});
    }

    long long processed = 0, recovered = 0, attempts = 0;
    Record warnings = Record::array();
    for (const Record& invoice : listed) {
        // Zero or a negative max_items still allows one hand-off.
        if (attempts >= std::max(1, max_items)) break;
        const long long invoice_id = id_of(invoice.value("id", Record(nullptr)));
        const std::string ksef_number = text_of(invoice, "ksef_number");
        bool counted = false;
        try {
            at_engine_edge([&] {
                std::string trans_qs;
                try {
                    trans_qs = extract_trans_qs_from_filename(std::string_view(text_of(invoice, "xml_path")));
                } catch (const QsDbfError& e) {
                    ++processed;
                    // The stored file's name never changes: this invoice can never be handed over.
                    service.log(invoice_id, "qs_queue_recovered", "unrecoverable", std::string(e.what()));
                    // Rethrown so that the outer catch also lists the invoice among the warnings
                    // of this pass.
                    throw;
                }
                // The return leaves only the lambda: the loop goes on with the next invoice and
                // neither counter has moved.
                if (queued_ids.count(std::to_string(invoice_id)) || queued_pairs.count({trans_qs, ksef_number})) return;
                ++processed;
                ++attempts;
                sync_register(ctx, invoice_id, invoice, ksef_number, invoice_register(ctx, invoice));
                // sync_register keeps its errors to itself, so the stored entry is the proof of
                // success. Status "error" passes too: the entry exists and retry_qs_queue will
                // take it up.
                std::string state = queue.status_for_invoice(QsIdArgument(invoice_id), trans_qs, ksef_number);
                if (!QUEUE_STATES.count(state))
                    throw PermissionError("Nie udało się trwale zapisać odtworzonego zadania w kolejce QS.");
                ++recovered;
                counted = true;
                Record payload = Record::object();
                payload["reason"] = "missing_queue_entry";
                payload["trans_qs"] = trans_qs;
                payload["queue_status"] = state;
                service.log(invoice_id, "qs_queue_recovered", "ok", payload);
            });
        } catch (const Error& e) {
            (void)counted;
            // One failing invoice becomes a warning and the loop continues, so it does not hold
            // back those after it.
            Record warning = Record::object();
            warning["invoice_id"] = invoice_id;
            warning["error"] = e.what();
            warnings.push_back(warning);
            _emit("qs_queue_recovered", "warning", warning);
        }
    }
    Record result = Record::object();
    result["processed"] = processed;
    result["recovered"] = recovered;
    result["warnings"] = warnings;
    // A pass that found nothing to do emits no event.
    if (processed > 0) _emit("qs_queue_recovered", warnings.empty() ? "ok" : "warning", result);
    return result;
}

}  // namespace velk
