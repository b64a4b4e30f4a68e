// One invoice's send: guards, validation, authentication, session, sending, status polling,
// the duplicate answer, UPO, write-back hand-off and notices; batch sending and the recoveries
// of interrupted sends.
#include "app/sending/automation.hpp"

#include <chrono>
#include <thread>

#include "app/sending/automation_support.hpp"
#include "app/companies/branch_tools.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"
#include "app/register/xml_tools.hpp"
#include "common/fs.hpp"
#include "platform/fs.hpp"

namespace velk {

using namespace automation;
using automation_support::notify;
using automation_support::opt_text;

namespace {

// Stored in error_message next to the status "sent", by a send whose polling ran out and by
// recover_sent_invoices. It marks a wait, not a failure.
const char* const WAITING_MESSAGE =
    "Faktura wysłana, ale KSeF jeszcze nie zwrócił statusu końcowego. Uruchom później status/UPO.";

Record fields(std::initializer_list<std::pair<const char*, Record>> items) { return json_object(items); }

// The order of the arguments is the order of preference; the result is empty when all of them are.
std::string first_non_empty(std::initializer_list<std::string> values) {
    for (const auto& v : values)
        if (!v.empty()) return v;
    return {};
}

std::string number_or_id(const Record& invoice, long long invoice_id) {
    std::string number = text_of(invoice, "invoice_number");
    return number.empty() ? std::to_string(invoice_id) : number;
}

// Gives the UPO requests a branch even when the record has none yet.
std::string branch_or_default(const Record& invoice) {
    std::string b = text_of(invoice, "branch");
    return b.empty() ? std::string(kUnrecognisedBranch) : b;
}

}  // namespace

namespace {

// The default of the sleeper member. Waits go through that member, so replacing it replaces the
// polling waits and, through _bind_client_waits, the client's own. Zero or a negative time returns
// at once.
void real_sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

KsefAutomation::KsefAutomation(ProgressCallback cb)
    : client(), service(), progress_callback(std::move(cb)), online_config(), sleeper(real_sleep) {}

KsefAutomation::KsefAutomation(CompanyContext context, ProgressCallback cb)
    : client(std::move(context)), service(), progress_callback(std::move(cb)), online_config(), sleeper(real_sleep) {}

// While a registration is open, events are queued in order instead of reported, because what they
// describe may still be rolled back. Without a callback they are dropped, not queued.
void KsefAutomation::_emit(const std::string& name, const std::string& status, const Record& payload) {
    if (!progress_callback) return;
    if (holding_events_) {
        held_events_.push_back(HeldEvent{name, status, payload});
        return;
    }
    progress_callback(name, status, payload);
}

// Opens the registration and starts holding events. It stays open until _finish_registration,
// which the next _write_with_pending that has something to write calls.
void KsefAutomation::_begin_registration() {
    registration_.emplace();
    holding_events_ = true;
    held_events_.clear();
}

// Commits the open registration, then reports the held events in the order they came. If the
// commit fails, the events are discarded and the failure is thrown on. Without an open
// registration it only delivers what is held, so it can be called after any write.
void KsefAutomation::_finish_registration() {
    if (registration_) {
        try {
            registration_->commit();
            registration_.reset();
        } catch (...) {
            // Not stored: nothing of it is reported.
            holding_events_ = false;
            held_events_.clear();
            // Releasing the registration may throw as well; that second exception is swallowed so
            // that the rethrow below still carries the commit's failure.
            try {
                registration_.reset();
            } catch (...) {
            }
            throw;
        }
    }
    // Holding ends and the list is moved out before the first callback runs. An event emitted from
    // inside a callback is then reported directly instead of being added to the list being walked.
    holding_events_ = false;
    std::vector<HeldEvent> held = std::move(held_events_);
    held_events_.clear();
    for (const auto& e : held)
        if (progress_callback) progress_callback(e.name, e.status, e.payload);
}

// Meant for use while another exception is being handled: it still commits what the registration
// stored. Being noexcept, it has to swallow a failure here, since one that escaped would end the
// program.
void KsefAutomation::_finish_registration_after_failure() noexcept {
    try {
        _finish_registration();
    } catch (...) {
        // The failure being handled is the one reported.
    }
}

// The step enters the result's list at once, even when its event is still held back by an open
// registration.
void KsefAutomation::_step(std::vector<StepRecord>& steps, const std::string& name, const std::string& status,
                           const Record& payload) {
    steps.push_back(StepRecord{name, status, payload});
    _emit(name, status, payload);
}

// Runs the queued writes in the order they were added, then the given one, as one unit: if one
// throws, none is committed. With nothing queued and no write it returns at once and leaves an
// open registration open.
void KsefAutomation::_write_with_pending(const std::function<void()>& write) {
    if (pending_writes_.empty() && !write) return;
    // The queue is emptied before the writes run, so a write that throws is not repeated by the
    // next call, which is often the one that records the failure itself.
    std::vector<std::function<void()>> pending = std::move(pending_writes_);
    pending_writes_.clear();
    {
        JoinedWork work;
        for (const auto& w : pending) w();
        if (write) write();
        work.commit();
    }
    // Comes after the inner unit has been committed and closed, so the registration is committed
    // with these writes behind it and its events are reported last.
    _finish_registration();
}

// Reads the invoice again from the register, so callers must have written their changes first;
// otherwise the result would show the state before them.
InvoiceSendResult KsefAutomation::_result(long long invoice_id, std::vector<StepRecord>& steps,
                                          const std::string& status, std::optional<std::string> message,
                                          std::optional<std::string> session_reference,
                                          std::optional<std::string> invoice_reference, Record invoice_status,
                                          Record upo) {
    InvoiceSendResult r;
    r.invoice = service.get_invoice(invoice_id);
    r.automation_status = status;
    r.message = std::move(message);
    r.session_reference_number = std::move(session_reference);
    r.invoice_reference_number = std::move(invoice_reference);
    r.last_invoice_status = std::move(invoice_status);
    r.upo = std::move(upo);
    r.steps = steps;
    return r;
}

// Remembers the file just validated at registration, so that the send that follows need not
// validate it again. Any earlier note is dropped first, and none is made for another status or
// when the file cannot be stamped.
void KsefAutomation::_note_validated(const Record& invoice) {
    _just_validated.reset();
    if (text_of(invoice, "status") != "validated") return;
    ValidatedFile v;
    v.invoice_id = invoice.value("id", Record(0)).get<long long>();
    v.xml_path = text_of(invoice, "xml_path");
    v.xsd_path = settings().text("fa3_xsd_path");
    v.stamp = platform::file_stamp(v.xml_path);
    if (v.stamp.exists && !v.stamp.error) _just_validated = std::move(v);
}

// Checks that the XML exists and fits the schema before a send. The full validation is skipped
// only when the note from _note_validated matches on invoice, path, schema setting and file stamp;
// any difference falls through to it.
void KsefAutomation::_validate_invoice_ready(const Record& invoice) {
    std::string path = text_of(invoice, "xml_path");
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) throw AutomationError("Brak pliku XML faktury: " + path);
    // Checked at its registration a moment ago, the same file against the same schema setting.
    std::optional<ValidatedFile> noted = std::move(_just_validated);
    // Moving from an optional leaves it engaged, so it has to be reset for the note to serve just
    // one check.
    _just_validated.reset();
    if (noted && invoice.contains("id") && invoice["id"].is_number_integer() &&
        noted->invoice_id == invoice["id"].get<long long>() && noted->xml_path == path &&
        noted->xsd_path == settings().text("fa3_xsd_path")) {
        if (platform::file_stamp(path) == noted->stamp) return;
    }
    try {
        validate_against_xsd(path, settings().text("fa3_xsd_path"));
    } catch (const XmlValidationError& e) {
        throw AutomationError(std::string("Faktura nie przeszła walidacji FA(3): ") + e.what());
    }
}

void KsefAutomation::_ensure_public_keys(std::vector<StepRecord>& steps) { ensure_public_keys(context(), steps); }

// Reuses the two stored keys only if both paths are set, both files exist and both are within
// their validity. If one of these fails, the client fetches and saves them again. Either way one
// "public_keys" step is recorded.
void KsefAutomation::ensure_public_keys(const CompanyContext& ctx, std::vector<StepRecord>& steps) {
    const std::string& token_key = ctx.public_key_path;
    const std::string& symmetric_key = ctx.symmetric_public_key_path;
    std::error_code ec;
    // Present and within their validity: a key past it (KSeF rotated its keys) is downloaded again.
    if (!token_key.empty() && !symmetric_key.empty() && std::filesystem::is_regular_file(token_key, ec) &&
        std::filesystem::is_regular_file(symmetric_key, ec) && !client.stored_key_out_of_validity(token_key) &&
        !client.stored_key_out_of_validity(symmetric_key)) {
        _step(steps, "public_keys", "exists", fields({{"tokenKey", token_key}, {"symmetricKey", symmetric_key}}));
        return;
    }
    Record saved = client.save_first_public_key_certificate();
    _step(steps, "public_keys", "saved", saved);
}

// Starts the authentication, polls it until KSeF is done and redeems the token for an access
// token. With steps given, each answer is recorded as a step and its log row queued. With nullptr,
// as in the recoveries, nothing is logged and invoice_id is not used, so 0 may be passed.
std::string KsefAutomation::_authenticate(std::vector<StepRecord>* steps, long long invoice_id,
                                          const std::string& failure_prefix) {
    Record result = client.authenticate();  // token or certificate, as the company is set up
    // The answer may be wrapped in "auth_response" or come bare; both shapes are accepted.
    Record answer = (result.is_object() && result.contains("auth_response")) ? result["auth_response"] : result;
    std::string reference = required(answer, "referenceNumber",
                                     steps ? "Brak referenceNumber z /auth/ksef-token"
                                           : "Brak referenceNumber uwierzytelnienia");
    std::string auth_token = extract_token(answer, "authenticationToken");
    if (steps) {
        Record payload = fields({{"referenceNumber", reference}});
        // Queued, not written: _login writes these rows together with its own, and if the
        // authentication fails _record_send_failure writes them with the error.
        pending_writes_.push_back([this, invoice_id, payload] { service.log(invoice_id, "auth_ksef_token", "ok", payload); });
        _step(*steps, "auth_ksef_token", "ok", payload);
    }
    // KSeF finishes the authentication in the background: 100 while it runs, then 200 or a
    // failure code. Ask again a bounded number of times while it runs.
    const int attempts = std::max(1, auth_poll_attempts);
    // The first query goes out at once and waits come only between queries: with 3 attempts the
    // order is query, wait, query, wait, query. An authentication still running after the last one
    // is thrown like a failed one. At least one query is made, even if the setting is zero.
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) sleeper(auth_poll_interval_seconds);
        Record status = client.get_auth_status(reference, auth_token);
        if (steps) {
            std::string code = code_text(status_code(status));
            pending_writes_.push_back([this, invoice_id, code, status] { service.log(invoice_id, "auth_status", code, status); });
            _step(*steps, "auth_status", code, status);
        }
        AuthProgress progress = auth_progress(status);
        if (progress == AuthProgress::Done) break;
        if (progress == AuthProgress::Failed || attempt >= attempts)
            throw AutomationError(failure_prefix + to_text_form(status));
    }
    Record redeemed = client.redeem_access_token(auth_token);
    return extract_token(redeemed, "accessToken");
}

// Asks for the invoice's status and, on code 200, keeps the invoicing date. With defer_writes the
// date is queued, so that it is stored in the same write as the acceptance; without it, it is
// stored at once.
Record KsefAutomation::_query_invoice_status(long long invoice_id, const std::string& access_token,
                                             const std::string& session_reference,
                                             const std::string& invoice_reference, bool defer_writes) {
    Record answer = client.get_invoice_status(access_token, session_reference, invoice_reference);
    if (status_code(answer) == 200 && answer.is_object()) {
        std::string invoicing_date = text_of(answer, "invoicingDate");
        if (!invoicing_date.empty()) {
            if (defer_writes)
                pending_writes_.push_back(
                    [this, invoice_id, invoicing_date] { service.record_invoicing_date(invoice_id, invoicing_date); });
            else
                service.record_invoicing_date(invoice_id, invoicing_date);
        }
    }
    return answer;
}

// ---------------------------------------------------------------- one send, step by step

// What the steps of one send share.
struct KsefAutomation::SendRun {
    // One SendRun lives for one process_invoice call and is filled as the steps go: the guard sets
    // the company and any known references, _prepare_send the register paths, _login the token and
    // _submit the session and invoice references.
    long long invoice_id = 0;
    Record invoice;  // the record as the send last wrote it
    std::vector<StepRecord> steps;
    // Set before the work of a step begins, so that _record_send_failure can tell which one
    // failed.
    std::string current_step = "prepare";
    CompanyContext ctx;
    Record company;
    std::string environment;
    bool already_sent = false;  // KSeF holds it under its reference: never submitted again
    // Recorded as being sent ({"sessionReferenceNumber", "invoiceHash"}) by a send that stopped
    // before it recorded KSeF's answer: its session is asked before anything is sent.
    std::optional<Record> in_doubt;
    // KSeF's entry of the invoice in its session's list, when it was found there.
    std::optional<Record> found_status;
    RegisterPaths register_paths;
    std::string access_token;
    // Taken from the record, from the session in which the invoice was found, or from a newly
    // opened one; _await_final_answer polls with whichever pair of references is set.
    std::string session_reference;
    std::string invoice_reference;
};

// Runs one send: guard, preparation, login, submission, waiting for the answer. The guard can end
// it early with a finished result. An Error from any of these steps is first written to the
// register and notified by _record_send_failure, then thrown on, so callers need not log it again.
InvoiceSendResult KsefAutomation::process_invoice(long long invoice_id, const SendOptions& options) {
    last_failed_step_.clear();
    _bind_client_waits();
    SendRun run;
    run.invoice_id = invoice_id;
    // Read outside the try block: if the record cannot be loaded there is nothing to mark as
    // failed, and the error goes straight to the caller.
    run.invoice = service.get_invoice(invoice_id);
    // Rows left queued by earlier work on this object must not be written under this send.
    pending_writes_.clear();
    // Takes the pin off on every way out, including a throw; otherwise later calls on the client
    // would still use this send's company. It is declared outside the try block, so the context is
    // still pinned while a failure is recorded.
    struct Unpin {
        KsefClient& client;
        ~Unpin() { client.pin_context(std::nullopt); }
    } unpin{client};
    try {
        InvoiceSendResult result = at_engine_edge([&]() -> InvoiceSendResult {
            run.ctx = context();
            client.pin_context(run.ctx);
            if (auto settled = _guard_repeat_send(run)) return std::move(*settled);
            _prepare_send(run);
            _login(run);
            _submit(run);
            return _await_final_answer(run, options);
        });
        // Writes rows still queued when the steps are over. It stands inside the try block, so
        // that a failure here is recorded like that of a step.
        at_engine_edge([&] { _write_with_pending(); });
        return result;
    } catch (const Error& error) {
        _record_send_failure(run, error);
        throw;
    }
}

// Decides whether the invoice may be sent at all. A returned result ends the send; nullopt lets it
// go on, with company, environment and the already_sent or in_doubt state filled in for the later
// steps.
std::optional<InvoiceSendResult> KsefAutomation::_guard_repeat_send(SendRun& run) {
    const long long invoice_id = run.invoice_id;
    const Record& invoice = run.invoice;
    run.company = required_company(run.ctx);
    run.environment = to_lower_ascii(text_of(run.company, "environment"));
    // A company without an environment counts as test, so the production lock below does not apply
    // to it.
    if (run.environment.empty()) run.environment = "test";

    // A record that already carries a KSeF number is never sent again.
    if (!text_of(invoice, "ksef_number").empty()) {
        return _result(invoice_id, run.steps, "accepted", std::string("Faktura już przyjęta — pominięto ponowną wysyłkę"),
                       opt_text(invoice, "ksef_session_reference"), opt_text(invoice, "ksef_reference"), nullptr);
    }

    // Nor is a document that KSeF already accepted under another record.
    if (std::optional<Record> previous = service.find_prior_accepted(invoice, run.environment)) {
        // The comparison only changes the wording of the message. An unreadable file counts as
        // different, and the send is blocked in both cases.
        bool identical = false;
        try {
            identical = at_engine_edge([&] {
                return velk::fs::read_file(text_of(*previous, "xml_path")) ==
                       velk::fs::read_file(text_of(invoice, "xml_path"));
            });
        } catch (const Error&) {
            identical = false;
        }
        std::string message = "Dokument już przyjęty przez KSeF: " + text_of(*previous, "ksef_number") +
                              (identical ? "; identyczny XML — pominięto wysyłkę"
                                         : "; XML różny lub niedostępny — wymaga porównania");
        service.update_invoice(invoice_id, fields({{"status", "error"}, {"error_message", message}}));
        service.log(invoice_id, "duplicate_send_blocked", "warning",
                    fields({{"original_invoice_id", (*previous)["id"]}, {"identical", identical}, {"message", message}}));
        return _result(invoice_id, run.steps, "error", message, std::nullopt, std::nullopt, nullptr);
    }

    // KSeF already holds an invoice that carries its reference (a send that ended without a
    // final answer): it is never submitted again; its status is asked in its own session.
    run.invoice_reference = text_of(invoice, "ksef_reference");
    run.session_reference = text_of(invoice, "ksef_session_reference");
    run.already_sent = !run.invoice_reference.empty();
    if (run.already_sent && run.session_reference.empty())
        throw AutomationError("Faktura została już wysłana do KSeF (numer referencyjny " + run.invoice_reference +
                              "), ale brak numeru sesji — nie można sprawdzić jej statusu.");
    // Looked up only without an invoice reference: once KSeF's reference is stored, the status can
    // be asked directly and there is no doubt to settle.
    if (!run.already_sent) run.in_doubt = service.send_in_doubt(required_company_id(run.ctx), invoice_id);

    // Comes after the checks above, so that an invoice already accepted gets its answer even while
    // production sending is locked.
    if (run.environment == "prod" && !production_send_allowed(run.company))
        throw AutomationError(
            "PRODUKCJA ZABLOKOWANA: przed pierwszą wysyłką dla tej firmy odblokuj środowisko PROD w oknie "
            "Zarządzaj firmami / tokenami.");
    return std::nullopt;
}

// Validates the file, settles branch and register, and stores both the branch and the validated
// state before any call to KSeF is made.
void KsefAutomation::_prepare_send(SendRun& run) {
    const long long invoice_id = run.invoice_id;
    _step(run.steps, "load_invoice", "ok", fields({{"invoice_id", invoice_id}, {"status", run.invoice["status"]}}));

    run.current_step = "validate";
    // KSeF has checked what it holds; an invoice it may hold is checked once its session says no.
    const bool keep_status = run.already_sent || run.in_doubt;
    if (!keep_status) _validate_invoice_ready(run.invoice);

    // Branch of the invoice and, for a recognised branch, its register.
    const std::string number = text_of(run.invoice, "invoice_number");
    // The branch code comes from the online configuration when the number matches an entry there,
    // and from detect_branch otherwise. Without an entry, register_paths_for gets an empty one.
    std::optional<Record> entry = automation_support::resolve_branch(online_config, number);
    const std::string branch = entry ? to_lower_ascii(text_of(*entry, "code")) : detect_branch(number);
    run.register_paths = register_paths_for(run.ctx, entry);
    // One write: the branch, and for an invoice not yet sent its validated state.
    _write_with_pending([&] {
        run.invoice = service.update_invoice(
            invoice_id, keep_status
                            ? fields({{"branch", branch}})
                            : fields({{"branch", branch}, {"status", "validated"}, {"error_message", nullptr}}));
        if (!keep_status) service.log(invoice_id, "automation_validate", "validated", nullptr);
    });
    _step(run.steps, "validate", "ok", fields({{"file", run.invoice["xml_path"]}}));
}

// Makes sure the public keys are there, then authenticates. The access token it leaves in run is
// used for submission, polling, UPO and closing the session, also when the invoice is sent again
// after a cancellation.
void KsefAutomation::_login(SendRun& run) {
    run.current_step = "public_keys";
    ensure_public_keys(run.ctx, run.steps);

    run.current_step = "auth";
    run.access_token = _authenticate(&run.steps, run.invoice_id, "Uwierzytelnienie nie zakończyło się sukcesem. Status: ");
    // The authentication's answers, its status and the redeemed token: one write.
    _write_with_pending([&] {
        // An invoice that was sent, or may have been, keeps its status here too.
        if (!run.already_sent && !run.in_doubt)
            service.update_invoice(run.invoice_id, fields({{"status", "auth_ok"}, {"error_message", nullptr}}));
        service.log(run.invoice_id, "redeem_access_token", "ok", fields({{"hasAccessToken", !run.access_token.empty()}}));
    });
    _step(run.steps, "redeem_access_token", "ok");
}

// Has three ways through. An invoice with a reference is only logged as already sent. One in doubt
// is looked up in its old session and sent only if it is not there. Any other opens a session and
// is sent. Afterwards run holds the session and invoice references that _await_final_answer polls
// with.
void KsefAutomation::_submit(SendRun& run) {
    const long long invoice_id = run.invoice_id;
    if (run.already_sent) {
        Record payload = fields({{"invoiceReferenceNumber", run.invoice_reference},
                                 {"sessionReferenceNumber", run.session_reference}});
        _write_with_pending([&] { service.log(invoice_id, "send_invoice", "already_sent", payload); });
        _step(run.steps, "send_invoice", "already_sent", payload);
        return;
    }
    if (run.in_doubt) {
        if (_find_in_session(run)) return;
        // _prepare_send left out the validation for an invoice in doubt, so it is made up for
        // here, before the file is sent after all.
        run.current_step = "validate";
        _validate_invoice_ready(run.invoice);
    }

    run.current_step = "open_online_session";
    Record opened = client.open_online_session(run.access_token);
    Record session_answer = (opened.is_object() && opened.contains("session")) ? opened["session"] : opened;
    run.session_reference = required(session_answer, "referenceNumber", "Brak referenceNumber sesji online");
    Record opened_payload = fields({{"sessionReferenceNumber", run.session_reference}});
    _write_with_pending([&] {
        // The session is stored before its status is asked, so a failure from here on leaves its
        // reference on the record.
        service.update_invoice(invoice_id, fields({{"status", "session_opened"},
                                                   {"ksef_session_reference", run.session_reference},
                                                   {"error_message", nullptr}}));
        service.log(invoice_id, "open_online_session", "ok", opened_payload);
    });
    _step(run.steps, "open_online_session", "ok", opened_payload);

    run.current_step = "session_status";
    Record session_status = client.get_session_status(run.access_token, run.session_reference);
    auto session_code = status_code(session_status);
    // Its row is written with the send's (or the failure's) write.
    pending_writes_.push_back([this, invoice_id, code = code_text(session_code), session_status] {
        service.log(invoice_id, "session_status", code, session_status);
    });
    _step(run.steps, "session_status", code_text(session_code), session_status);
    // Only a code of 400 or more stops the send: 100 or 200 goes on, 415 throws. An answer without
    // a code goes on as well.
    if (session_code && *session_code >= 400)
        throw AutomationError("Sesja nie pozwala na wysyłkę. Status sesji: " + to_text_form(session_status));

    run.current_step = "send_invoice";
    // Before the invoice leaves, the register records that it is being sent in this session and
    // with which hash: a send that stops before KSeF's answer is recorded is then asked about in
    // its session, never sent blindly again. Nothing is sent when that record cannot be written.
    auto record_sending = [&](const std::string& invoice_hash) {
        Record mark = fields({{"sessionReferenceNumber", run.session_reference}, {"invoiceHash", invoice_hash}});
        try {
            _write_with_pending([&] { service.log(invoice_id, "send_invoice", "sending", mark); });
        } catch (const DbError& e) {
            throw DbError("Faktury nie wysłano do KSeF: nie można zapisać w rejestrze, że jest wysyłana. " +
                              std::string(e.what()),
                          e.code());
        }
    };
    Record sent;
    try {
        sent = client.send_invoice_xml(run.access_token, run.session_reference, text_of(run.invoice, "xml_path"), false,
                                       record_sending);
    } catch (const KsefClientError& e) {
        // KSeF answered and did not take the invoice (or the request was never let out): it is
        // not being sent any more.
        if (e.http_status() >= 400 && e.http_status() < 500) _withdraw_sending(invoice_id, run.session_reference);
        throw;
    }
    Record send_answer = (sent.is_object() && sent.contains("send_response")) ? sent["send_response"] : sent;
    run.invoice_reference = required(send_answer, "referenceNumber", "Brak referenceNumber faktury po wysyłce");
    Record sent_payload = fields({{"invoiceReferenceNumber", run.invoice_reference}});
    // The reference and the "sent" row are stored together. If this write is lost, the "sending"
    // row remains, and the next send finds the invoice through _find_in_session.
    _write_with_pending([&] {
        service.mark_sent(required_company_id(run.ctx), invoice_id, run.invoice_reference);
        service.log(invoice_id, "send_invoice", "sent", sent_payload);
    });
    _step(run.steps, "send_invoice", "sent", sent_payload);
}

// Looks for an invoice in doubt in the session it was being sent in, by its hash. True means KSeF
// has it: the references are stored and the send goes on to the status. False means the mark has
// been withdrawn and _submit must send it.
bool KsefAutomation::_find_in_session(SendRun& run) {
    const long long invoice_id = run.invoice_id;
    const std::string session = text_of(*run.in_doubt, "sessionReferenceNumber");
    const std::string hash = text_of(*run.in_doubt, "invoiceHash");
    // The doubt is settled once per send; session and hash were copied out just before, because
    // this destroys the record that held them.
    run.in_doubt.reset();
    run.current_step = "session_invoices";
    std::optional<Record> entry;
    if (!session.empty() && !hash.empty()) entry = client.find_session_invoice(run.access_token, session, hash);
    const std::string reference = entry ? text_of(*entry, "referenceNumber") : std::string();
    if (reference.empty()) {
        _withdraw_sending(invoice_id, session);
        Record payload = fields({{"sessionReferenceNumber", session}, {"invoiceHash", hash}});
        _step(run.steps, "send_invoice", "not_in_session", payload);
        return false;
    }
    // KSeF took it: its reference, status and number come from the session's list.
    Record payload = fields({{"invoiceReferenceNumber", reference}, {"sessionReferenceNumber", session}});
    // The record may lack the session's number if the earlier send stopped early, so it is stored
    // together with the reference; a reference without a session would make the next send fail in
    // the guard.
    _write_with_pending([&] {
        service.update_invoice(invoice_id, fields({{"ksef_session_reference", session}}));
        service.mark_sent(required_company_id(run.ctx), invoice_id, reference);
        service.log(invoice_id, "send_invoice", "found_in_session", payload);
    });
    _step(run.steps, "send_invoice", "found_in_session", payload);
    run.session_reference = session;
    run.invoice_reference = reference;
    run.already_sent = true;
    // Passes the entry on to _await_final_answer, which takes it as the first status answer.
    run.found_status = std::move(entry);
    return true;
}

// Logs a "not_sent" row for the session as the counterpart of its "sending" row, together with
// whatever rows are still queued.
void KsefAutomation::_withdraw_sending(long long invoice_id, const std::string& session_reference) {
    _write_with_pending([&] {
        service.log(invoice_id, "send_invoice", "not_sent", fields({{"sessionReferenceNumber", session_reference}}));
    });
}

// Polls until KSeF accepts, rejects or cancels the invoice, or the attempts run out. The outer
// loop repeats the submission after a cancellation, the inner one polls a single submission. With
// resend_attempts 1, a first cancellation sends the invoice again and a second one throws.
InvoiceSendResult KsefAutomation::_await_final_answer(SendRun& run, const SendOptions& options) {
    const long long invoice_id = run.invoice_id;
    // Status polling: no wait before the first query, none after the last.
    Record last_status = nullptr;
    StatusDecision decision;
    for (int resend = 0;; ++resend) {
        run.current_step = "invoice_status";
        int first_attempt = 1;
        // Can hold only on the first pass, as the entry is used up here.
        if (run.found_status) {
            // The session's list already gave the invoice's status: a final one is not asked again.
            last_status = std::move(*run.found_status);
            run.found_status.reset();
            decision = decide_invoice_status(last_status);
            std::string code = code_text(decision.code);
            if (status_code(last_status) == 200) {
                std::string invoicing_date = text_of(last_status, "invoicingDate");
                if (!invoicing_date.empty())
                    pending_writes_.push_back(
                        [this, invoice_id, invoicing_date] { service.record_invoicing_date(invoice_id, invoicing_date); });
            }
            pending_writes_.push_back(
                [this, invoice_id, code, last_status] { service.log(invoice_id, "invoice_status", code, last_status); });
            if (!decision.accepted) _write_with_pending();
            _step(run.steps, "invoice_status_in_session", code, last_status);
            // The entry from the list counts as the first attempt. With 5 attempts, a final status
            // starts the loop at 6, so it does not run; an unfinished one starts it at 2, which
            // waits first and leaves four queries.
            first_attempt = (decision.accepted || decision.rejected || decision.try_again) ? options.poll_attempts + 1 : 2;
        }
        for (int attempt = first_attempt; attempt <= options.poll_attempts; ++attempt) {
            if (attempt > 1) sleeper(options.poll_interval_seconds);
            last_status =
                _query_invoice_status(invoice_id, run.access_token, run.session_reference, run.invoice_reference, true);
            decision = decide_invoice_status(last_status);
            std::string code = code_text(decision.code);
            // An acceptance's answer is written with the acceptance; any other at once.
            pending_writes_.push_back(
                [this, invoice_id, code, last_status] { service.log(invoice_id, "invoice_status", code, last_status); });
            // An acceptance stays queued, so that _complete_acceptance stores the answer and the
            // accepted status in one write. Any other answer is stored now, as polling may go on
            // for long.
            if (!decision.accepted) _write_with_pending();
            _step(run.steps, "invoice_status_attempt_" + std::to_string(attempt), code, last_status);
            if (decision.accepted || decision.rejected || decision.try_again) break;
        }
        if (!decision.try_again) break;
        // KSeF cancelled the processing: the invoice is not in KSeF, so sending it again cannot
        // duplicate it (were it there, KSeF answers 440 and the duplicate road takes it).
        _forget_cancelled_send(invoice_id, run.steps, last_status, run.session_reference, run.invoice_reference);
        if (options.close_session_after_send)
            _close_session_quietly(invoice_id, run.steps, run.access_token, run.session_reference);
        if (resend >= options.resend_attempts)
            throw AutomationError("KSeF anulował przetwarzanie faktury — zostanie wysłana ponownie w następnym przebiegu. " +
                                  friendly_status(last_status));
        // Without clearing these, _submit would take the invoice for already sent and only log it.
        // The access token is kept, so there is no second login.
        run.already_sent = false;
        run.session_reference.clear();
        run.invoice_reference.clear();
        _submit(run);
    }

    if (decision.accepted) {
        run.current_step = "acceptance";
        AcceptanceOutcome outcome =
            _complete_acceptance(run.ctx, run.register_paths, run.steps, run.invoice, run.access_token,
                                 run.session_reference, run.invoice_reference, last_status, decision,
                                 options.download_upo, options.close_session_after_send);
        return _result(invoice_id, run.steps, outcome.automation_status, std::nullopt, run.session_reference,
                       run.invoice_reference, last_status, outcome.upo);
    }
    if (decision.rejected) {
        std::string message = friendly_status(last_status);
        _reject(run.invoice, last_status, message);
        if (options.close_session_after_send)
            _close_session_quietly(invoice_id, run.steps, run.access_token, run.session_reference);
        return _result(invoice_id, run.steps, "rejected", message, run.session_reference, run.invoice_reference,
                       last_status);
    }
    // Polling ran out without a final answer. The record keeps its references, so
    // recover_sent_invoices or another send can ask again without submitting it a second time.
    service.update_invoice(invoice_id, fields({{"status", "sent"}, {"error_message", WAITING_MESSAGE}}));
    return _result(invoice_id, run.steps, "sent_waiting", std::string(WAITING_MESSAGE), run.session_reference,
                   run.invoice_reference, last_status);
}

// Marks the invoice as failed, logs the error, adds the step and notifies the company.
// process_invoice calls it from its catch block and then rethrows the original error.
void KsefAutomation::_record_send_failure(SendRun& run, const Error& error) {
    const long long invoice_id = run.invoice_id;
    // Set before the register is touched, so that it is known even if the writes below fail.
    last_failed_step_ = run.current_step;
    const std::string message = error.what();
    // The rows of the answers the failed step had received go first, in the same write.
    _write_with_pending([&] {
        service.update_invoice(invoice_id, fields({{"status", "error"}, {"error_message", message}}));
        service.log(invoice_id, "automation_error", "error", message);
    });
    _step(run.steps, "automation_error", "error", message);
    // The key leaves out the invoice id: a file retried on every cycle gets a new record each
    // time, and the company must not receive the same error again for each of them.
    const std::string number = text_of(run.invoice, "invoice_number");
    // Without an invoice number the file name stands in for it, without its folder, so the key
    // does not depend on where the file lies.
    const std::string document =
        number.empty() ? std::filesystem::path(text_of(run.invoice, "xml_path")).filename().string() : number;
    CompanyNotice notice;
    notice.subject = "KSeF — błąd obsługi faktury " + number_or_id(run.invoice, invoice_id);
    notice.message = message;
    notice.invoice_id = invoice_id;
    notice.invoice_number = number;
    notice.event_key = "send_error|" + document + "|" + message;
    _notify_warning_safe("send_error", notice);
}

// Does what follows an acceptance, for a send and for recover_sent_invoices alike: stores it,
// fetches the UPO, updates the register, closes the session if asked and notifies. The acceptance
// is stored first, so that a failure in a later stage cannot lose it.
KsefAutomation::AcceptanceOutcome KsefAutomation::_complete_acceptance(
    const CompanyContext& ctx, const RegisterPaths& register_paths, std::vector<StepRecord>& steps,
    const Record& invoice, const std::string& access_token, const std::string& session_reference, const std::string& invoice_reference, const Record& last_status,
    const StatusDecision& decision, bool download_upo, bool close_session_after_send) {
    const long long invoice_id = invoice["id"].get<long long>();
    const auto& duplicate = decision.duplicate;
    // For a duplicate the number is that of the invoice KSeF accepted earlier, not one from the
    // present answer.
    std::string ksef_number = duplicate ? duplicate->ksef_number : extract_ksef_number(last_status);
    Record current;
    Record duplicate_record;
    if (duplicate)
        duplicate_record = fields({{"originalSessionReferenceNumber", duplicate->session_reference},
                                   {"originalKsefNumber", duplicate->ksef_number},
                                   {"duplicateInvoiceReferenceNumber", invoice_reference},
                                   {"duplicateSessionReferenceNumber", session_reference}});
    // The answer that accepted it (when still to be written), the acceptance and its row: one write.
    _write_with_pending([&] {
        // A duplicate stores the session of the original, because _fetch_missing_upo later asks
        // for the UPO with the session found on the record.
        current = service.update_invoice(
            invoice_id, fields({{"status", "accepted"},
                                {"ksef_number", ksef_number},
                                {"ksef_session_reference", duplicate ? duplicate->session_reference : session_reference},
                                {"error_message", nullptr}}));
        if (duplicate) service.log(invoice_id, "duplicate_440_recovery", "accepted", duplicate_record);
    });
    if (duplicate) _step(steps, "duplicate_440_recovery", "accepted", duplicate_record);

    Record upo = nullptr;
    if (download_upo) {
        try {
            at_engine_edge([&] {
                std::string branch = branch_or_default(invoice);
                upo = duplicate ? client.get_invoice_upo_by_ksef_number(access_token, duplicate->session_reference,
                                                                        duplicate->ksef_number, branch)
                                : client.get_invoice_upo(access_token, session_reference, invoice_reference, branch);
            });
        } catch (const Error& e) {
            // KSeF has the invoice: a UPO that cannot be fetched now never undoes the acceptance;
            // a later pass fetches it.
            const char* action = duplicate ? "download_upo_recovered_440" : "download_upo";
            service.log(invoice_id, action, "waiting", std::string(e.what()));
            _step(steps, action, "waiting", std::string(e.what()));
            upo = nullptr;
        }
    }
    // An empty answer counts as no UPO, which leaves the status at "accepted" so that process_all
    // picks the invoice up again.
    const bool have_upo = upo.is_object() && !upo.empty();
    if (have_upo) {
        std::string upo_path = text_of(upo, "saved_to");
        // The number in the UPO comes first, then the one in the status answer, then the one
        // already stored; the first that is not empty wins.
        ksef_number = first_non_empty({extract_ksef_number(upo), extract_ksef_number(last_status),
                                       text_of(current, "ksef_number")});
        Record payload = fields({{"saved_to", upo_path}});
        _write_with_pending([&] {
            current = service.update_invoice(invoice_id, fields({{"status", "upo_downloaded"},
                                                       {"ksef_number", ksef_number},
                                                       {"upo_path", upo_path},
                                                       {"error_message", nullptr}}));
            service.log(invoice_id, "download_upo", "ok", payload);
        });
        _step(steps, "download_upo", "ok", payload);
    }

    std::string register_number = first_non_empty(
        {text_of(current, "ksef_number"), extract_ksef_number(last_status), ksef_number});
    // Runs with or without a UPO, as acceptance alone is enough for an entry in the register.
    sync_register(ctx, invoice_id, invoice, register_number, register_paths);

    // Comes after the UPO request, which still refers to this session. For a duplicate it is the
    // session of this send that gets closed, not the original's.
    if (close_session_after_send) _close_session_quietly(invoice_id, steps, access_token, session_reference);

    CompanyNotice notice;
    notice.subject = "KSeF — wysłano fakturę " + number_or_id(invoice, invoice_id);
    notice.message = "Faktura została pomyślnie przyjęta przez KSeF.";
    if (have_upo) notice.message += " UPO zostało pobrane.";
    notice.invoice_id = invoice_id;
    notice.invoice_number = text_of(invoice, "invoice_number");
    notice.ksef_number = first_non_empty({text_of(current, "ksef_number"), extract_ksef_number(last_status)});
    notice.extra = fields({{"sessionReferenceNumber", session_reference},
                           {"invoiceReferenceNumber", invoice_reference},
                           {"upo", have_upo}});
    _notify_warning_safe("success", notice);
    return {have_upo ? "upo_downloaded" : "accepted", have_upo ? upo : Record(nullptr)};
}

// Logging the success belongs to the same guarded block, so a failure to write that row also ends
// as a warning.
void KsefAutomation::_close_session_quietly(long long invoice_id, std::vector<StepRecord>& steps,
                                            const std::string& access_token, const std::string& session_reference) {
    try {
        at_engine_edge([&] {
            Record closed = client.close_online_session(access_token, session_reference);
            service.log(invoice_id, "close_session", "ok", closed);
            _step(steps, "close_session", "ok", closed);
        });
    } catch (const Error& e) {
        // The invoice's outcome is settled: a session that cannot be closed (KSeF refused, or
        // the connection broke) is only a warning, never an error of the invoice.
        service.log(invoice_id, "close_session", "warning", std::string(e.what()));
        _step(steps, "close_session", "warning", std::string(e.what()));
    }
}

// Clears the references of a cancelled send. If they stayed, _guard_repeat_send would treat the
// invoice as already sent, and it would be asked about under a dead reference instead of being
// submitted again.
void KsefAutomation::_forget_cancelled_send(long long invoice_id, std::vector<StepRecord>& steps,
                                            const Record& last_status, const std::string& session_reference,
                                            const std::string& invoice_reference) {
    const std::string message = "KSeF anulował przetwarzanie faktury — zostanie wysłana ponownie. " +
                                friendly_status(last_status);
    service.update_invoice(invoice_id, fields({{"status", "error"},
                                               {"ksef_reference", nullptr},
                                               {"ksef_session_reference", nullptr},
                                               {"sent_at", nullptr},
                                               {"error_message", message}}));
    // The old references survive in this log row after they are gone from the record; the code is
    // null if the answer had none.
    Record payload = fields({{"code", status_code(last_status) ? Record(*status_code(last_status)) : Record(nullptr)},
                             {"sessionReferenceNumber", session_reference},
                             {"invoiceReferenceNumber", invoice_reference}});
    service.log(invoice_id, "send_again", "try_again", payload);
    _step(steps, "send_again", "try_again", payload);
}

// Gives the client this object's sleeper and a progress report for rate-limit waits. Both are
// copies, so a sleeper or callback changed later takes effect at the next call. These reports do
// not go through _emit and are therefore not held back by an open registration.
void KsefAutomation::_bind_client_waits() {
    client.sleeper = sleeper;
    ProgressCallback callback = progress_callback;
    client.on_rate_limit_wait = [callback](const std::string& route, double seconds) {
        if (callback) callback("ksef_rate_limit", "wait", fields({{"route", route}, {"retry_after_seconds", seconds}}));
    };
}

// Stores KSeF's rejection and notifies the company, for a send and for recover_sent_invoices
// alike. The notice is of the "send_error" kind and carries KSeF's whole answer as extra data.
void KsefAutomation::_reject(const Record& invoice, const Record& last_status, const std::string& message) {
    const long long invoice_id = invoice["id"].get<long long>();
    service.update_invoice(invoice_id, fields({{"status", "rejected"}, {"error_message", message}}));
    CompanyNotice notice;
    notice.subject = "KSeF — odrzucono fakturę " + number_or_id(invoice, invoice_id);
    notice.message = message;
    notice.invoice_id = invoice_id;
    notice.invoice_number = text_of(invoice, "invoice_number");
    if (!last_status.is_null()) notice.extra = last_status;
    _notify_warning_safe("send_error", notice);
}

// A notice that cannot be delivered becomes a progress event and nothing more, so it never changes
// the outcome of the invoice.
void KsefAutomation::_notify_warning_safe(const std::string& event_type, const CompanyNotice& notice) {
    try {
        at_engine_edge([&] { notify(event_type, notice); });
    } catch (const Error& e) {
        _emit("email_notification", "warning", std::string(e.what()));
    }
}

// ---------------------------------------------------------------- batch send and recoveries

Record KsefAutomation::process_all(int limit, const SendOptions& options) {
    // Sends and UPO fetches are counted separately. With a limit of 2 and the list UPO, send,
    // send, send, the first three are handled and the last is left for a later batch.
    std::vector<Record> invoices = service.list_processable_invoices();
    Record results = Record::array();
    // Zero or a negative limit does nothing at all, not even UPO fetches.
    if (limit <= 0) return fields({{"count", 0}, {"results", results}});
    int sends = 0;
    int upo_fetches = 0;
    std::string upo_access_token;  // shared by this batch's UPO fetches
    for (const Record& invoice : invoices) {
        const long long id = invoice["id"].get<long long>();
        // KSeF accepted it and only its UPO is missing: the UPO is fetched, and the invoice does
        // not use up the batch's limit, so such invoices never hold back those still to be sent.
        const bool waits_for_upo = text_of(invoice, "status") == "accepted" && !text_of(invoice, "ksef_number").empty();
        // Skips instead of stopping: once one kind has reached its limit, invoices of the other
        // kind may still follow in the list.
        if (waits_for_upo ? (!options.download_upo || upo_fetches >= kUpoFetchesPerBatch) : sends >= limit) continue;
        // Counted before the attempt, so a failing invoice uses up its share too and a run of
        // failures cannot stretch the batch.
        ++(waits_for_upo ? upo_fetches : sends);
        Record item = Record::object();
        item["invoice_id"] = id;
        try {
            at_engine_edge([&] {
                InvoiceSendResult r = waits_for_upo ? _fetch_missing_upo(invoice, upo_access_token)
                                                    : process_invoice(id, options);
                item["ok"] = true;
                item["result"] = r.to_json();
            });
        } catch (const Error& e) {
            // Only a UPO failure is logged here, because process_invoice has already recorded its
            // own.
            if (waits_for_upo) service.log(id, "download_upo", "waiting", std::string(e.what()));
            item["ok"] = false;
            item["error"] = e.what();
        }
        results.push_back(std::move(item));
    }
    return fields({{"count", results.size()}, {"results", results}});
}

// Turns stored duplicate answers into acceptances without asking KSeF for the status again: the
// original's number and session are read from the logged payload. A UPO is fetched only when
// wanted and not yet on the record. One failing row is reported as a warning and the others go on.
Record KsefAutomation::recover_duplicate_invoices(const std::string& branch_code, bool download_upo, int limit) {
    _bind_client_waits();
    const CompanyContext ctx = context();
    const long long company_id = required_company_id(ctx);
    const std::string branch = to_lower_ascii(trim(branch_code));
    const std::vector<Record> rows = service.list_with_duplicate_answer(company_id, branch, limit);
    Record items = Record::array();
    std::string access_token;
    for (const Record& row : rows) {
        try {
            at_engine_edge([&] {
                std::string payload_text = text_of(row, "duplicate_payload");
                Record payload = payload_text.empty() ? Record::object() : parse_json(payload_text);
                auto origin = duplicate_recovery_info(payload);
                // Leaves only the lambda: a row whose payload names no original is passed over and
                // does not count in the result.
                if (!origin) return;
                const long long invoice_id = row["id"].get<long long>();
                service.update_invoice(invoice_id, fields({{"status", "accepted"},
                                                           {"ksef_number", origin->ksef_number},
                                                           {"ksef_session_reference", origin->session_reference},
                                                           {"error_message", nullptr}}));
                service.log(invoice_id, "duplicate_440_recovery", "accepted", origin->to_json());
                sync_register(ctx, invoice_id, row, origin->ksef_number, invoice_register(ctx, row));
                std::string upo_path = text_of(row, "upo_path");
                std::string upo_warning;
                if (download_upo && upo_path.empty()) {
                    try {
                        at_engine_edge([&] {
                            // Logs in when the first UPO is needed and shares the token with the
                            // later rows. If the login fails the token stays empty, and the next
                            // row tries again.
                            if (access_token.empty())
                                access_token =
                                    _authenticate(nullptr, 0, "Uwierzytelnienie odzyskiwania UPO nie powiodło się: ");
                            Record upo = client.get_invoice_upo_by_ksef_number(access_token, origin->session_reference,
                                                                               origin->ksef_number, branch_or_default(row));
                            upo_path = text_of(upo, "saved_to");
                            service.update_invoice(invoice_id, fields({{"status", "upo_downloaded"}, {"upo_path", upo_path}}));
                            service.log(invoice_id, "download_upo_recovered_440", "ok", fields({{"saved_to", upo_path}}));
                        });
                    } catch (const Error& e) {
                        // The acceptance is already stored, so a failed UPO only marks the item as
                        // "waiting_upo" and the row still counts as recovered.
                        upo_warning = e.what();
                        service.log(invoice_id, "download_upo_recovered_440", "waiting", upo_warning);
                    }
                }
                Record item = fields({{"invoice_id", invoice_id},
                                      {"invoice_number", text_of(row, "invoice_number")},
                                      {"ksef_number", origin->ksef_number},
                                      {"session_reference", origin->session_reference},
                                      {"upo_path", upo_path},
                                      {"upo_warning", upo_warning}});
                items.push_back(item);
                _emit("duplicate_440_recovery", upo_warning.empty() ? "ok" : "waiting_upo", item);
            });
        } catch (const Error& e) {
            _emit("duplicate_440_recovery", "warning",
                  fields({{"invoice_id", row.contains("id") ? row["id"] : Record(nullptr)}, {"error", e.what()}}));
        }
    }
    return fields({{"count", items.size()}, {"results", items}});
}

// Fetches the UPO of an accepted invoice by its KSeF number. access_token is filled on first use
// and kept by the caller for its next invoices. A failed fetch throws before the record is
// touched, so the invoice stays "accepted" and can be tried again.
InvoiceSendResult KsefAutomation::_fetch_missing_upo(const Record& invoice, std::string& access_token) {
    const long long invoice_id = invoice["id"].get<long long>();
    if (access_token.empty())
        access_token = _authenticate(nullptr, 0, "Uwierzytelnienie odzyskiwania UPO nie powiodło się: ");
    const std::string session_reference = text_of(invoice, "ksef_session_reference");
    Record upo = client.get_invoice_upo_by_ksef_number(access_token, session_reference, text_of(invoice, "ksef_number"),
                                                       branch_or_default(invoice));
    std::string upo_path = text_of(upo, "saved_to");
    service.update_invoice(invoice_id,
                           fields({{"status", "upo_downloaded"}, {"upo_path", upo_path}, {"error_message", nullptr}}));
    Record payload = fields({{"saved_to", upo_path}});
    service.log(invoice_id, "download_upo", "ok", payload);
    // Built directly instead of through _step, so this step appears in the result but is not
    // reported as a progress event.
    std::vector<StepRecord> steps{StepRecord{"download_upo", "ok", payload}};
    return _result(invoice_id, steps, "upo_downloaded", std::nullopt, opt_text(invoice, "ksef_session_reference"),
                   opt_text(invoice, "ksef_reference"), nullptr, upo);
}

// Brings interrupted sends to an end, by what the record holds. Without an invoice reference the
// whole send runs again, with a KSeF number only the UPO is fetched, and otherwise the status is
// asked once and acted upon. There is no polling here: an answer that is not final leaves the
// invoice waiting for the next pass.
Record KsefAutomation::recover_sent_invoices(const std::string& branch_code, bool download_upo, int limit) {
    _bind_client_waits();
    const CompanyContext ctx = context();
    const long long company_id = required_company_id(ctx);
    const std::string branch = to_lower_ascii(trim(branch_code));
    // Sends KSeF took without a final answer here, and accepted invoices still without their UPO.
    // Answers of the duplicate kind belong to the duplicate recovery.
    const std::vector<Record> rows = service.list_sent_without_final_answer(company_id, branch, download_upo, limit);
    Record items = Record::array();
    std::string access_token;
    for (const Record& row : rows) {
        const long long invoice_id = row["id"].get<long long>();
        try {
            at_engine_edge([&] {
                const std::string session_reference = text_of(row, "ksef_session_reference");
                const std::string invoice_reference = text_of(row, "ksef_reference");
                std::string outcome;
                if (invoice_reference.empty()) {
                    // Its send stopped before KSeF's answer was recorded: the send asks its session
                    // first and sends it only when KSeF does not have it.
                    SendOptions resend;
                    resend.download_upo = download_upo;
                    resend.close_session_after_send = true;
                    outcome = process_invoice(invoice_id, resend).automation_status;
                } else if (!text_of(row, "ksef_number").empty()) {
                    outcome = _fetch_missing_upo(row, access_token).automation_status;
                } else {
                    if (access_token.empty())
                        access_token = _authenticate(nullptr, 0, "Uwierzytelnienie odzyskiwania statusu nie powiodło się: ");
                    Record answer = _query_invoice_status(invoice_id, access_token, session_reference, invoice_reference);
                    StatusDecision decision = decide_invoice_status(answer);
                    service.log(invoice_id, "invoice_status", code_text(decision.code), answer);
                    if (decision.accepted) {
                        std::vector<StepRecord> steps;
                        // The last argument leaves the session open, unlike the resends in this
                        // method, which close the one they open.
                        outcome = _complete_acceptance(ctx, invoice_register(ctx, row), steps, row, access_token, session_reference, invoice_reference,
                                                       answer, decision, download_upo, false)
                                      .automation_status;
                    } else if (decision.rejected) {
                        _reject(row, answer, friendly_status(answer));
                        outcome = "rejected";
                    } else if (decision.try_again) {
                        // KSeF cancelled the processing: the invoice is sent again now.
                        std::vector<StepRecord> steps;
                        // Must come before process_invoice, which reads the record afresh and
                        // would otherwise find the old reference and not submit the invoice.
                        _forget_cancelled_send(invoice_id, steps, answer, session_reference, invoice_reference);
                        SendOptions resend;
                        resend.download_upo = download_upo;
                        resend.close_session_after_send = true;
                        outcome = process_invoice(invoice_id, resend).automation_status;
                    } else {
                        service.update_invoice(invoice_id, fields({{"status", "sent"}, {"error_message", WAITING_MESSAGE}}));
                        outcome = "sent_waiting";
                    }
                }
                Record item = fields({{"invoice_id", invoice_id},
                                      {"invoice_number", text_of(row, "invoice_number")},
                                      {"automation_status", outcome}});
                items.push_back(item);
                _emit("sent_status_recovery", outcome, item);
            });
        } catch (const Error& e) {
            // Keeps one failing row from stopping the rest: it is logged and reported, but does
            // not count in the result.
            service.log(invoice_id, "sent_status_recovery", "warning", std::string(e.what()));
            _emit("sent_status_recovery", "warning", fields({{"invoice_id", invoice_id}, {"error", e.what()}}));
        }
    }
    return fields({{"count", items.size()}, {"results", items}});
}

// Finds the register by the invoice number, as _prepare_send does, for the recoveries that do not
// go through a send.
RegisterPaths KsefAutomation::invoice_register(const CompanyContext& ctx, const Record& invoice) {
    return register_paths_for(ctx, automation_support::resolve_branch(online_config, text_of(invoice, "invoice_number")));
}

// A clean-up that fails is only reported as a warning event, so it cannot stop the work it belongs
// to.
void KsefAutomation::_discard_unsent_attempt(long long invoice_id) {
    try {
        at_engine_edge([&] {
            service.discard_unsent_attempt(required_company_id(context()), invoice_id);
        });
    } catch (const Error& e) {
        _emit("retry_cleanup", "warning", std::string(e.what()));
    }
}

}  // namespace velk
