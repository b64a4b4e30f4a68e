/*
 * Runs one sending pass over the companies from the automation list, one after another, under a
 * process-wide work lock. Each company is made active, its folders and credentials are checked,
 * and its inbox is handed to a fresh KsefAutomation, once for the company or once per branch.
 * Outcomes become records that go two ways: to the progress callback as events, and into a status
 * file rewritten as the pass advances. A failure in one branch or company becomes an error record
 * and the pass goes on, while a cancellation ends it. The company active beforehand is restored in
 * both cases, before the summary is built or the exception leaves.
 */
#include "app/sending/multicompany_automation.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "app/sending/automation.hpp"
#include "app/companies/branch_tools.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"
#include "common/fs.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

namespace velk {

namespace {

namespace stdfs = std::filesystem;

// A path map with every folder as text.
Record paths_as_text(const Record& paths) {
    Record out = Record::object();
    for (const auto& [key, value] : paths.items()) out[key] = value.is_string() ? value : Record(text_of(paths, key));
    return out;
}

// True when the text names a folder that exists now (an unmounted share or a typo does not).
bool folder_exists(const std::string& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    // The error_code overload answers false for a path that cannot be queried instead of throwing,
    // so an unreachable share is reported as a waiting folder and not as an error.
    return stdfs::is_directory(stdfs::path(folder), ec);
}

// The credential the company's login needs, when it is missing: "Brak tokena KSeF" or
// "Brak certyfikatu KSeF"; none when it is there.
struct CredentialCheck {
    // Any value other than "certificate" is handled as a token login.
    std::string method;
    std::optional<std::string> missing;
};

// Only the presence of the credential is checked: a certificate path made of blanks counts as
// missing, but the file it names is not opened here. The caller decides what a missing credential
// means: company mode reports it as waiting, branch mode throws.
CredentialCheck check_credentials(const Record& company) {
    CredentialCheck out;
    out.method = company_auth_method(company);
    if (out.method == "certificate") {
        if (unicode::trim(text_of(company, "certificate_path")).empty()) out.missing = "Brak certyfikatu KSeF";
    } else if (company_token(company).empty()) {
        out.missing = "Brak tokena KSeF";
    }
    return out;
}

// Reads a count of any JSON type without throwing on bad text: 3.9 gives 3, "12" gives 12, and
// "abc", a number in text too large for long long, null or an object gives 0.
long long whole_count(const Record& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number()) return static_cast<long long>(value.get<double>());
    if (value.is_string()) {
        try {
            return std::stoll(value.get<std::string>());
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

// Counts the file records whose "retry" is truthy. Records without the key, and entries that are
// not objects, are passed over: of three files with retry true, false and absent, the result is 1.
long long retry_count_of(const Record& results) {
    long long n = 0;
    for (const auto& item : results)
        if (item.is_object() && item.contains("retry") && truthy(item["retry"])) ++n;
    return n;
}

// Wall-clock time without an offset, in whole seconds. Two such stamps cannot be subtracted
// reliably across a clock change.
std::string local_iso_now() { return time::local_text(time::now(), "%Y-%m-%dT%H:%M:%S"); }

// The company's working folders, created only under TALVERON folders that exist: restoring the
// previously active company must never bring a missing or unmounted folder back as an empty one.
void ensure_existing_dirs(const Record& company) {
    // A folder set on the company itself takes priority: the branches are then not looked at, even
    // when that folder is unavailable. Only a company without one has its branches checked, each
    // on its own.
    const std::string own = unicode::trim(text_of(company, "talveron_dir"));
    if (!own.empty()) {
        if (folder_exists(own)) ensure_company_dirs(company);
        return;
    }
    for (const auto& branch : list_company_branches(company["id"].get<long long>(), true)) {
        if (folder_exists(unicode::trim(text_of(branch, "talveron_dir"))))
            ensure_company_dirs(company, text_of(branch, "code"));
    }
}

}  // namespace

MultiCompanyAutomation::MultiCompanyAutomation(ProgressCallback cb) : progress_callback(std::move(cb)) {}

void MultiCompanyAutomation::_emit(const std::string& name, const std::string& status, const Record& payload) {
    // Calling an empty std::function would throw, so a pass without a listener simply emits
    // nothing. The callback runs synchronously, on the thread and under the lock of the pass, so a
    // slow one delays the pass and an exception from it travels into the code that emitted.
    if (progress_callback) progress_callback(name, status, payload);
}

void MultiCompanyAutomation::_write_status(const Record& status) {
    fs::write_file_atomic(STATUS_FILE, fs::with_platform_line_ends(to_indented(status)));
}

Record MultiCompanyAutomation::process_all_companies_once(const MultiCompanyCycleOptions& options) {
    // Held until the function returns, restore included, because the pass keeps switching the
    // active company, and other work taking the same lock must not run halfway through such a
    // switch.
    std::lock_guard work(company_work_lock());

    const std::vector<Record> companies = list_automation_companies();
    // Must be read before the loop, whose first activation replaces the active company.
    const std::optional<Record> previous = get_active_company(false);

    const std::string started_at = local_iso_now();
    Record results = Record::array();
    // Captures the results by reference, so each call takes in the companies finished up to that
    // moment. companies_total is the full list from the start, which lets a reader work out
    // progress: 2 entries of 5 means three are still to come.
    auto running_status = [&] {
        return Record{{"running", true},
                      {"started_at", started_at},
                      {"finished_at", nullptr},
                      {"companies_total", companies.size()},
                      {"companies", results}};
    };
    _write_status(running_status());

    InboxOptions inbox_base;
    inbox_base.limit = options.limit_per_company;
    inbox_base.validate = options.validate;
    inbox_base.send.poll_attempts = options.poll_attempts;
    inbox_base.send.poll_interval_seconds = options.poll_interval_seconds;
    inbox_base.send.download_upo = options.download_upo;

    // Each call builds a new automation and works on its own copy of the base options, so the
    // branch code and flat layout set for one branch cannot leak into the next run. An empty
    // branch code leaves both at their defaults, which is how company mode calls it.
    auto run_inbox = [&](const Record& paths, const std::string& branch_code) {
        KsefAutomation automation(progress_callback);
        // The optional hook runs before any inbox work, so whatever it sets on the automation
        // covers the whole run.
        if (prepare_automation) prepare_automation(automation);
        InboxOptions o = inbox_base;
        o.inbox_dir = text_of(paths, "inbox");
        o.processed_dir = text_of(paths, "processed");
        o.failed_dir = text_of(paths, "failed");
        if (!branch_code.empty()) {
            o.branch_code = branch_code;
            o.flat_branch_layout = true;
        }
        return automation.process_inbox_once(o).to_json();
    };

    // Keeps the exception that ended the loop, so the previous company can be restored first and
    // the exception rethrown afterwards.
    std::exception_ptr failure;
    try {
        for (const Record& listed : companies) {
            const long long company_id = listed["id"].get<long long>();
            const std::string name = text_of(listed, "name");
            const std::string nip = text_of(listed, "nip");
            std::string environment = text_of(listed, "environment");
            if (environment.empty()) environment = "test";
            const Record head{{"company_id", company_id}, {"name", name}, {"nip", nip}, {"environment", environment}};
            _emit("company_start", "running", head);

            bool write_after = true;
            // From here on an ordinary exception costs only this company. One thrown above, while
            // reading the listed record or emitting company_start, ends the pass.
            try {
                // Activation only: folders are created below, for what is actually served, once
                // the TALVERON folder it lives in has been found.
                const Record company = set_active_company(company_id, false);
                const std::vector<Record> branches = list_company_branches(company_id, true);
                bool branch_mode = false;
                // One branch with a folder of its own switches the whole company to branch mode.
                // The company's own folder is then not used, and its other branches without a
                // folder are reported as waiting: with folders on A and none on B, A is served and
                // B waits.
                for (const auto& b : branches)
                    if (!unicode::trim(text_of(b, "talveron_dir")).empty()) branch_mode = true;

                if (branch_mode) {
                    long long count = 0, retries = 0;
                    bool any_failed = false, any_waiting = false;
                    Record joined = Record::array();
                    Record branch_results = Record::array();
                    for (const Record& branch : branches) {
                        const std::string code = normal_branch_code(text_of(branch, "code"));
                        std::string branch_name = unicode::trim(text_of(branch, "name"));
                        if (branch_name.empty()) branch_name = code;
                        const std::string folder = unicode::trim(text_of(branch, "talveron_dir"));
                        const Record context{{"company_id", company_id}, {"company_name", name}, {"nip", nip},
                                             {"environment", environment}, {"code", code}, {"name", branch_name}};
                        // Lays the branch result over the context, so the event carries the
                        // company's data as well, while the record stored under "branches" stays
                        // without it. Where both have a key, the result's value wins.
                        auto branch_done = [&](const Record& result) {
                            Record payload = context;
                            for (const auto& [key, value] : result.items()) payload[key] = value;
                            _emit("branch_done", text_of(result, "status"), payload);
                        };
                        _emit("branch_start", "running", context);

                        if (!folder_exists(folder)) {
                            any_waiting = true;
                            Record waiting{{"code", code},
                                           {"name", branch_name},
                                           {"status", "waiting_configuration"},
                                           {"reason", folder.empty()
                                                          ? std::string("Brak głównego katalogu danych roboczych oddziału")
                                                          : "Katalog niedostępny: " + folder},
                                           {"count", 0},
                                           {"results", Record::array()}};
                            branch_results.push_back(waiting);
                            branch_done(waiting);
                            continue;
                        }

                        try {
                            Record paths, inbox;
                            {
                                // The branch context lives to the end of this inner block, so it
                                // covers applying the settings, creating the folders and the whole
                                // inbox run, and it is released before the results are assembled,
                                // also when something throws. It must be in place before
                                // run_inbox, so keep that call inside the block.
                                auto pin = company_branch_context(code);
                                apply_company_to_settings(company);
                                paths = ensure_company_dirs(company, code);
                                const CredentialCheck credentials = check_credentials(company);
                                // Unlike in company mode, a missing credential here is thrown, so
                                // the branch ends with status "error" and not
                                // "waiting_configuration". The folders already exist by then.
                                if (credentials.missing) throw AutomationError(*credentials.missing);
                                inbox = run_inbox(paths, code);
                            }
                            Record files = inbox.contains("results") && inbox["results"].is_array()
                                               ? inbox["results"]
                                               : Record::array();
                            const std::string lower_code = unicode::to_lower(code);
                            // Fills in the branch only where the file record has none, because the
                            // joined list below mixes files of several branches and would
                            // otherwise not tell them apart.
                            for (auto& item : files)
                                if (item.is_object() && text_of(item, "branch").empty()) item["branch"] = lower_code;
                            const long long branch_count = whole_count(inbox.value("count", Record(0)));
                            const long long branch_retries = retry_count_of(files);
                            count += branch_count;
                            retries += branch_retries;
                            for (const auto& item : files) joined.push_back(item);
                            Record served{{"code", code},
                                          {"name", branch_name},
                                          {"status", branch_retries > 0 ? "waiting" : "ok"},
                                          {"count", branch_count},
                                          {"retry_count", branch_retries},
                                          {"results", files},
                                          {"paths", paths_as_text(paths)}};
                            branch_results.push_back(served);
                            branch_done(served);
                        } catch (const Cancelled&) {
                            // Rethrown ahead of the general handler, so a cancellation ends the
                            // whole pass instead of being recorded as this branch's error and
                            // followed by the next branch.
                            throw;
                        } catch (const std::exception& e) {
                            any_failed = true;
                            // The inbox record is assigned only when the run returns, so a run
                            // that throws midway reports count 0 and no results, even if it had
                            // already handled some files.
                            Record failed{{"code", code},
                                          {"name", branch_name},
                                          {"status", "error"},
                                          {"error", user_error_text(e)},
                                          {"count", 0},
                                          {"results", Record::array()}};
                            branch_results.push_back(failed);
                            branch_done(failed);
                        }
                    }
                    Record result = head;
                    // The most serious branch outcome names the company: error, then missing
                    // configuration, then retries. If one branch has 2 retries and another has no
                    // folder, the status is "waiting_configuration" while retry_count is still 2.
                    result["status"] = any_failed    ? "error"
                                       : any_waiting ? "waiting_configuration"
                                       : retries > 0 ? "waiting"
                                                     : "ok";
                    result["count"] = count;
                    result["retry_count"] = retries;
                    result["results"] = joined;
                    result["branches"] = branch_results;
                    results.push_back(result);
                    // The event status tells only failed from not failed; a waiting company is
                    // announced as "ok", and the finer state is in the payload's own status.
                    _emit("company_done", any_failed ? "error" : "ok", result);
                    write_after = false;
                    _write_status(running_status());
                    continue;
                }

                // Company mode: the company's own TALVERON folder must be there before anything
                // is created in it.
                const std::string folder = unicode::trim(text_of(company, "talveron_dir"));
                if (!folder_exists(folder)) {
                    Record waiting = head;
                    waiting["status"] = "waiting_configuration";
                    waiting["reason"] = folder.empty() ? std::string("Brak katalogu TALVERON")
                                                       : "Katalog TALVERON nie istnieje lub jest niedostępny: " + folder;
                    waiting["count"] = 0;
                    waiting["results"] = Record::array();
                    waiting["paths"] = Record::object();
                    results.push_back(waiting);
                    _emit("company_wait", "WAITING_CONFIGURATION", waiting);
                    write_after = false;
                    _write_status(running_status());
                    continue;
                }

                // Folders are created before the credentials are checked, so a company that still
                // lacks a token or certificate already has its inbox, and its waiting record can
                // show the paths.
                const Record paths = paths_as_text(ensure_company_dirs(company));
                const CredentialCheck credentials = check_credentials(company);
                if (credentials.missing) {
                    Record waiting = head;
                    waiting["auth_method"] = credentials.method;
                    waiting["status"] = "waiting_configuration";
                    waiting["reason"] = *credentials.missing;
                    waiting["count"] = 0;
                    waiting["results"] = Record::array();
                    waiting["paths"] = paths;
                    results.push_back(waiting);
                    _emit("company_wait", "WAITING_CONFIGURATION", waiting);
                    write_after = false;
                    _write_status(running_status());
                    continue;
                }

                Record inbox = run_inbox(paths, "");
                Record files = inbox.contains("results") && inbox["results"].is_array() ? inbox["results"]
                                                                                        : Record::array();
                const long long retries = retry_count_of(files);
                Record served = head;
                served["status"] = retries > 0 ? "waiting" : "ok";
                // Passed on as the inbox gave it; the summary turns it into a number with
                // whole_count.
                served["count"] = inbox.value("count", Record(0));
                served["retry_count"] = retries;
                served["results"] = files;
                served["paths"] = paths;
                results.push_back(served);
                _emit("company_done", "ok", served);
            } catch (const Cancelled&) {
                throw;
            } catch (const std::exception& e) {
                Record failed = head;
                failed["status"] = "error";
                failed["error"] = user_error_text(e);
                failed["count"] = 0;
                failed["results"] = Record::array();
                results.push_back(failed);
                _emit("company_done", "error", failed);
                write_after = true;
            }
            // Reached by a company served as a whole and by one that failed. The waiting and
            // branch-mode paths write the status themselves and continue.
            if (write_after) _write_status(running_status());
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // Without a previous company, or with a null id, the last one activated by the loop stays
    // active.
    if (previous && previous->contains("id") && !(*previous)["id"].is_null()) {
        try {
            const Record restored = set_active_company((*previous)["id"].get<long long>(), false);
            ensure_existing_dirs(restored);
        } catch (const Cancelled&) {
            // If the loop already failed, its exception is the one to report, so a cancellation
            // during the restore is dropped in its favour.
            if (!failure) throw;
        } catch (const std::exception& e) {
            // A failed restore is only a warning and does not spoil the results of the pass. The
            // payload is a bare text here, not an object as in the other events, so listeners must
            // not look for keys in it.
            _emit("restore_active_company", "warning", Record(user_error_text(e)));
        }
    }
    // The pass has written its journal and statuses: the write-ahead log goes back into the
    // database file now, briefly (readers of other threads may keep it for the next pass).
    checkpoint_database(std::chrono::milliseconds(200));
    // The summary and automation_cycle_done below follow only a pass that went through the whole
    // list.
    if (failure) std::rethrow_exception(failure);

    const std::string finished_at = local_iso_now();
    long long ok = 0, errors = 0, skipped = 0, waiting = 0, files = 0;
    for (const auto& r : results) {
        const std::string status = text_of(r, "status");
        if (status == "error") ++errors;
        else if (status == "waiting_configuration") ++skipped;
        else if (status == "waiting") ++waiting;
        files += whole_count(r.value("count", Record(0)));
    }
    const long long total = static_cast<long long>(companies.size());
    // Companies with files to retry count as ok and also as waiting, so the four counters can add
    // up to more than the total. Of 5 companies with one error, one waiting for configuration and
    // one with retries, ok is 5 - 1 - 1 = 3 and waiting is 1.
    ok = total - errors - skipped;
    Record summary{{"running", false},
                   {"started_at", started_at},
                   {"finished_at", finished_at},
                   {"companies_total", total},
                   {"companies_ok", ok},
                   {"companies_error", errors},
                   {"companies_skipped", skipped},
                   {"companies_waiting", waiting},
                   {"files_processed", files},
                   {"companies", results}};
    _write_status(summary);
    // Skipped companies do not affect this status: a pass in which every company waits for
    // configuration still ends as "ok", with the number in companies_skipped.
    _emit("automation_cycle_done", errors > 0 ? "error" : (waiting > 0 ? "waiting" : "ok"), summary);
    return summary;
}

}  // namespace velk
