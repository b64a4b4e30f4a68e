// One inbox pass: maintenance jobs, listing, working names, registration, sending and the
// outcome folders, with the retry states of files that failed through no fault of their own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/companies/branch_tools.hpp"
#include "app/sending/automation.hpp"
#include "app/sending/automation_support.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"
#include "common/fs.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

namespace velk {

using namespace automation;
using automation_support::notify;

namespace {

namespace stdfs = std::filesystem;

// Working files that a pass of this process is handling right now; the sweep of leftover
// working files never touches them.
std::mutex active_mutex;
std::set<std::string> active_working_files;

// Marks a working file with the time it was taken, so a leftover can be told from a file
// another running program is handling.
void touch(const stdfs::path& p) {
    std::error_code ec;
    stdfs::last_write_time(p, stdfs::file_time_type::clock::now(), ec);
}

// While a file is being handled, its working file is kept fresh from a helper thread once this
// pass has renamed it (keep_fresh), so a long send never looks like a leftover to the stale-file
// recovery of another running copy.
class ActiveWorkingFile {
public:
    ActiveWorkingFile(const stdfs::path& p, double refresh_seconds)
        : path_(p), key_(p.lexically_normal().string()), refresh_seconds_(refresh_seconds) {
        std::lock_guard lock(active_mutex);
        active_working_files.insert(key_);
    }
    ~ActiveWorkingFile() {
        stop_refresh();
        std::lock_guard lock(active_mutex);
        active_working_files.erase(key_);
    }
    ActiveWorkingFile(const ActiveWorkingFile&) = delete;
    ActiveWorkingFile& operator=(const ActiveWorkingFile&) = delete;

    // Called once the working file is ours.
    void keep_fresh() {
        if (refresh_seconds_ <= 0 || refresher_.joinable()) return;
        refresher_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!wake_.wait_for(lock, std::chrono::duration<double>(refresh_seconds_), [this] { return stopping_; }))
                if (owned_) touch(path_);
        });
    }
    // Called when the working file is moved on: from then on the name may be someone else's.
    void release() {
        std::lock_guard lock(mutex_);
        owned_ = false;
    }

private:
    void stop_refresh() {
        if (!refresher_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        refresher_.join();
    }

    stdfs::path path_;
    std::string key_;
    double refresh_seconds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool owned_ = true;
    std::thread refresher_;
};

bool is_active(const stdfs::path& p) {
    std::lock_guard lock(active_mutex);
    return active_working_files.count(p.lexically_normal().string()) > 0;
}

bool ends_with_ci(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) return false;
    return to_lower_ascii(name.substr(name.size() - suffix.size())) == suffix;
}

bool exists_now(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(p, ec));
}

// Moves a file under a free name in `folder` and returns where it now lies. Never replaces a
// file: a name taken between the choice and the rename is skipped for the next free one.
// Across volumes the file is copied (never over an existing file) and the source removed.
stdfs::path move_to_free(const stdfs::path& source, const stdfs::path& folder, const std::string& name,
                         bool keep_transaction_key) {
    platform::make_folders(folder);
    for (int tries = 0;; ++tries) {
        stdfs::path dest = keep_transaction_key ? unique_inbox_path(folder / name) : unique_path(folder / name);
        try {
            if (velk::fs::rename_no_replace(source, dest)) return dest;
        } catch (const OSError&) {
            std::error_code ec;
            if (!exists_now(source) || tries > 0) throw;
            if (!stdfs::copy_file(source, dest, stdfs::copy_options::none, ec)) throw;
            if (!stdfs::remove(source, ec) && ec) platform::throw_system_error("Nie można usunąć pliku", source, ec);
            return dest;
        }
        if (tries > 1000) throw OSError("Nie można znaleźć wolnej nazwy pliku w folderze " + folder.string());
    }
}

std::string file_name_of(const std::string& path_text) {
    auto pos = path_text.find_last_of("/\\");
    return pos == std::string::npos ? path_text : path_text.substr(pos + 1);
}

// A branch value as a folder name: one that would lead outside the outcome folders (stored
// before codes were checked) files the invoice under the unrecognised branch.
std::string folder_branch(const std::string& branch, const stdfs::path& root) {
    try {
        velk::fs::path_inside(root, branch);
        return branch;
    } catch (const ValueError&) {
        return kUnrecognisedBranch;
    }
}

Record payload_of(std::initializer_list<std::pair<const char*, Record>> items) { return json_object(items); }

const std::set<std::string> IN_FLIGHT = {"uploaded", "validated", "auth_ok", "session_opened"};

}  // namespace

void KsefAutomation::_recover_working_files(const std::vector<std::pair<std::string, stdfs::path>>& folders,
                                            const stdfs::path& processed_dir, bool flat, InboxCycleResult& cycle) {
    std::optional<std::vector<Record>> rows;  // the company's latest records, read once when needed
    const auto now = stdfs::file_time_type::clock::now();
    std::set<std::string> seen_dirs;
    for (const auto& folder : folders) {
        // Plain references: lambdas below use them, and C++20 lets only some compilers capture
        // structured bindings.
        const std::string& branch_value = folder.first;
        const stdfs::path& dir = folder.second;
        if (!seen_dirs.insert(dir.lexically_normal().string()).second) continue;
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) continue;
        std::vector<stdfs::path> leftovers;
        for (const auto& entry : it) {
            std::error_code fec;
            if (!entry.is_regular_file(fec)) continue;
            std::string name = entry.path().filename().string();
            if (!ends_with_ci(name, ".processing") || is_active(entry.path())) continue;
            auto written = stdfs::last_write_time(entry.path(), fec);
            if (fec) continue;
            double age = std::chrono::duration<double>(now - written).count();
            if (age < stale_working_file_seconds) continue;
            leftovers.push_back(entry.path());
        }
        std::sort(leftovers.begin(), leftovers.end());
        for (const stdfs::path& working : leftovers) {
            try {
                at_engine_edge([&] {
                    const std::string iname = inbox_name(velk::fs::readable_name(working.filename().string()));
                    const std::string content = velk::fs::read_file(working);
                    if (!rows) {
                        rows = service.list_recent_files(required_company_id(context()), 500);
                    }
                    std::optional<Record> reached;
                    std::vector<long long> unsent;
                    for (const Record& row : *rows) {
                        std::string xml_path = text_of(row, "xml_path");
                        if (file_name_of(xml_path) != iname) continue;
                        std::string stored;
                        try {
                            stored = velk::fs::read_file(xml_path);
                        } catch (const Error&) {
                            continue;
                        }
                        if (stored != content) continue;
                        // KSeF holds it, or may hold it (its send stopped before KSeF's answer was recorded).
                        const Record& doubt = row["send_in_doubt"];
                        if (!text_of(row, "ksef_reference").empty() ||
                            (doubt.is_number_integer() && doubt.get<long long>() != 0)) {
                            if (!reached) reached = row;
                        } else if (IN_FLIGHT.count(text_of(row, "status"))) {
                            unsent.push_back(row["id"].get<long long>());
                        }
                    }
                    if (reached) {
                        // KSeF has the invoice: park the file; the invoice's final answer is fetched by
                        // the recovery of sent invoices.
                        std::string branch = text_of(*reached, "branch");
                        if (branch.empty()) branch = branch_value;
                        branch = folder_branch(branch, processed_dir);
                        stdfs::path folder = flat ? processed_dir : velk::fs::path_inside(processed_dir, branch);
                        stdfs::path dest = move_to_free(working, folder, iname, false);
                        InboxFileResult entry = InboxFileResult::parked(
                            dest.filename().string(), branch, (*reached)["id"].get<long long>(),
                            text_of(*reached, "ksef_reference"),
                            "Przetwarzanie pliku zostało przerwane po przekazaniu faktury do KSeF.");
                        cycle.results.push_back(entry);
                        _emit("inbox_retry", "WAITING_KSEF_STATUS",
                              payload_of({{"file", entry.file}, {"invoice_id", entry.invoice_id}, {"error", *entry.error}}));
                    } else {
                        for (long long id : unsent) _discard_unsent_attempt(id);
                        stdfs::path dest = move_to_free(working, dir, iname, true);
                        _emit("inbox", "restored", dest.string());
                    }
                });
            } catch (const Error& e) {
                _emit("inbox", "warning",
                  payload_of({{"file", velk::fs::readable_name(working.string())}, {"error", e.what()}}));
            }
        }
    }
}

// ---------------------------------------------------------------- one inbox file, step by step

// One file of the pass: where it was listed, its working name, and how far it got.
struct KsefAutomation::InboxFile {
    stdfs::path inbox_path;
    stdfs::path working;
    std::string branch;        // the listed folder's branch, then the registered one
    long long invoice_id = 0;  // the record registered for it, 0 before
    bool renamed = false;      // the file at the inbox path is ours only until we rename it
    ActiveWorkingFile* active = nullptr;  // keeps the working file fresh while it is handled
};

// The pass's outcome folders.
struct KsefAutomation::InboxFolders {
    stdfs::path processed;
    stdfs::path failed;
    bool flat = false;

    stdfs::path processed_for(const std::string& branch) const {
        return flat ? processed : velk::fs::path_inside(processed, branch);
    }
    stdfs::path failed_for(const std::string& branch) const { return flat ? failed : velk::fs::path_inside(failed, branch); }
};

InboxFileResult KsefAutomation::_take_inbox_file(InboxFile& file, const InboxOptions& options,
                                                 const InboxFolders& folders) {
    if (!velk::fs::rename_no_replace(file.inbox_path, file.working))
        throw OSError("Plik o nazwie roboczej już istnieje: " + file.working.string());
    file.renamed = true;
    touch(file.working);
    if (file.active) file.active->keep_fresh();
    _emit("inbox", "found", file.working.string());

    const std::string iname = inbox_name(file.working.filename().string());
    _begin_registration();
    try {
        return _register_and_send(file, options, folders, iname);
    } catch (...) {
        _finish_registration_after_failure();
        throw;
    }
}

InboxFileResult KsefAutomation::_register_and_send(InboxFile& file, const InboxOptions& options,
                                                   const InboxFolders& folders, const std::string& iname) {
    Record record = service.save_uploaded_xml(iname, velk::fs::read_file(file.working), options.validate, file.branch);
    file.branch = text_of(record, "branch");
    if (file.branch.empty()) file.branch = kUnrecognisedBranch;
    file.branch = folder_branch(file.branch, folders.processed);
    file.invoice_id = record["id"].get<long long>();
    _note_validated(record);
    _emit("inbox_upload", "ok",
          payload_of({{"invoice_id", file.invoice_id},
                      {"invoice_number", record.value("invoice_number", Record(nullptr))},
                      {"status", record.value("status", Record(nullptr))}}));

    const std::string status = text_of(record, "status");
    // A registration without validation ("uploaded") is sent too: the send checks the file
    // against the schema itself before anything reaches KSeF.
    const bool ready = status == "validated" || (status == "uploaded" && !options.validate);
    if (!ready) {
        _finish_registration();
        return _refuse_invalid_file(file, record, folders);
    }
    return _send_inbox_file(file, options, folders);
}

InboxFileResult KsefAutomation::_refuse_invalid_file(InboxFile& file, const Record& record,
                                                     const InboxFolders& folders) {
    const std::string iname = inbox_name(file.working.filename().string());
    if (file.active) file.active->release();
    stdfs::path dest = move_to_free(file.working, folders.failed_for(file.branch), iname, false);
    InboxFileResult entry = InboxFileResult::validation(dest.filename().string(), file.branch, record,
                                                        automation_support::opt_text(record, "error_message"));
    _emit("inbox_validation", "failed", record.value("error_message", Record(nullptr)));
    const std::string number = text_of(record, "invoice_number");
    const std::string error_message = text_of(record, "error_message");
    CompanyNotice notice;
    notice.subject = "KSeF — błąd XML " + (number.empty() ? entry.file : number);
    notice.message = error_message.empty() ? std::string("XML nie przeszedł walidacji FA(3).") : error_message;
    notice.invoice_id = file.invoice_id;
    notice.invoice_number = number;
    notice.event_key = "validation|" + std::to_string(file.invoice_id) + "|" + error_message;
    notice.extra = payload_of({{"file", entry.file}, {"branch", file.branch}});
    _notify_warning_safe("validation_error", notice);
    return entry;
}

InboxFileResult KsefAutomation::_send_inbox_file(InboxFile& file, const InboxOptions& options,
                                                 const InboxFolders& folders) {
    InvoiceSendResult result = process_invoice(file.invoice_id, options.send);
    _finish_registration();  // a send settled without writing (e.g. already accepted)
    const std::string invoice_status = text_of(result.invoice, "status");
    const std::string automation_status = result.automation_status;
    const bool rejected = invoice_status == "rejected" || automation_status == "rejected";
    const bool ok = !rejected && (invoice_status == "accepted" || invoice_status == "upo_downloaded" ||
                                  automation_status == "accepted" || automation_status == "upo_downloaded" ||
                                  automation_status == "sent_waiting");
    const std::string iname = inbox_name(file.working.filename().string());
    stdfs::path folder = rejected ? folders.failed_for(file.branch) : folders.processed_for(file.branch);
    if (file.active) file.active->release();
    stdfs::path dest = move_to_free(file.working, folder, iname, false);
    InboxFileResult entry = InboxFileResult::sent(dest.filename().string(), file.branch, ok, file.invoice_id, result);
    _emit("inbox_process", invoice_status.empty() ? automation_status : invoice_status,
          payload_of({{"file", entry.file}, {"invoice_id", file.invoice_id}}));
    return entry;
}

InboxFileResult KsefAutomation::_inbox_failure(InboxFile& file, const Error& error, const InboxFolders& folders) {
    const std::string message = error.what();
    if (file.active) file.active->release();
    // Once renamed, a file at the inbox path is a newer one that this pass never took: when our
    // working file is gone, there is nothing of ours left to move.
    // Before the rename, a file at the working name belongs to another running copy that took
    // this file first: it is never touched here.
    std::optional<stdfs::path> current;
    if (file.renamed) {
        if (exists_now(file.working)) current = file.working;
    } else {
        current = file.inbox_path;
    }
    const bool have_current = current && exists_now(*current);
    std::string ksef_reference;
    bool in_doubt = false;
    if (file.invoice_id != 0) {
        try {
            ksef_reference = at_engine_edge([&] { return text_of(service.get_invoice(file.invoice_id), "ksef_reference"); });
        } catch (const Error&) {
            ksef_reference.clear();
        }
        try {
            in_doubt = at_engine_edge(
                [&] { return service.send_in_doubt(required_company_id(context()), file.invoice_id).has_value(); });
        } catch (const Error&) {
            // Unreadable now: taken as not being sent; the discard below still keeps an invoice
            // that is.
            in_doubt = false;
        }
    }
    const std::string clean_name = inbox_name((current ? *current : file.inbox_path).filename().string());
    switch (classify_inbox_failure(file.invoice_id, ksef_reference, last_failed_step_, error, in_doubt)) {
        case InboxFailure::Parked: {
            stdfs::path folder = folders.processed_for(file.branch);
            platform::make_folders(folder);
            std::string dest_name = unique_path(folder / clean_name).filename().string();
            if (have_current) dest_name = move_to_free(*current, folder, clean_name, false).filename().string();
            _emit("inbox_retry", "WAITING_KSEF_STATUS",
                  payload_of({{"file", dest_name}, {"invoice_id", file.invoice_id}, {"error", message}}));
            return InboxFileResult::parked(dest_name, file.branch, file.invoice_id, ksef_reference, message);
        }
        case InboxFailure::Refused: {
            std::string dest_name = clean_name;
            if (have_current)
                dest_name = move_to_free(*current, folders.failed_for(file.branch), clean_name, false).filename().string();
            _emit("inbox_process", "error", payload_of({{"file", dest_name}, {"invoice_id", file.invoice_id}}));
            return InboxFileResult::refused(dest_name, file.branch, file.invoice_id, message);
        }
        case InboxFailure::Retry:
            break;
    }
    const std::string state = operational_error_kind(error);
    std::string file_name = file.inbox_path.filename().string();
    if (have_current && *current != file.inbox_path) {
        stdfs::path dest = file.inbox_path;
        if (exists_now(dest)) dest = unique_inbox_path(dest);
        if (!velk::fs::rename_no_replace(*current, dest))
            dest = move_to_free(*current, dest.parent_path(), file.inbox_path.filename().string(), true);
        file_name = dest.filename().string();
    }
    if (file.invoice_id != 0) _discard_unsent_attempt(file.invoice_id);
    _emit("inbox_retry", state, payload_of({{"file", file_name}, {"retry", true}, {"error", message}}));
    return InboxFileResult::retry(file_name, file.branch, state, message);
}

InboxCycleResult KsefAutomation::process_inbox_once(const InboxOptions& given) {
    // One running copy at a time works on the inboxes, the register write-back and the notices.
    std::lock_guard work(company_work_lock());
    _bind_client_waits();
    InboxOptions options = given;
    if (options.close_sessions) options.send.close_session_after_send = true;
    InboxCycleResult cycle;
    const stdfs::path inbox_dir(options.inbox_dir), processed_dir(options.processed_dir),
        failed_dir(options.failed_dir);
    cycle.inbox_dir = options.inbox_dir;
    cycle.processed_dir = options.processed_dir;
    cycle.failed_dir = options.failed_dir;

    bool retry_each_cycle = true;
    try {
        retry_each_cycle = settings().boolean("qs_queue_retry_each_cycle");
    } catch (const Error&) {
    }
    if (retry_each_cycle) {
        try {
            at_engine_edge([&] {
                retry_qs_queue(25);
            });
        } catch (const Error& e) {
            _emit("qs_dbf_queue_retry", "warning", std::string(e.what()));
        }
    }

    platform::make_folders(inbox_dir);
    platform::make_folders(processed_dir);
    platform::make_folders(failed_dir);

    const CompanyContext ctx = context();
    std::string pass_branch = options.branch_code.empty() ? ctx.branch_code : options.branch_code;
    pass_branch = to_lower_ascii(trim(pass_branch));

    // Maintenance before the files: a step that fails is reported and the pass goes on.
    auto guarded = [this](const char* step, auto&& run) {
        try {
            at_engine_edge([&] { run(); });
        } catch (const Error& e) {
            _emit(step, "warning", std::string(e.what()));
        }
    };
    guarded("qs_recovery", [&] { cycle.qs_recovery = recover_missing_qs_entries(pass_branch, 25); });
    guarded("duplicate_recovery",
            [&] { cycle.duplicate_recovery = recover_duplicate_invoices(pass_branch, options.send.download_upo); });
    guarded("sent_recovery",
            [&] { cycle.sent_recovery = recover_sent_invoices(pass_branch, options.send.download_upo); });

    std::vector<std::string> codes;
    if (!pass_branch.empty())
        codes.push_back(pass_branch);
    else
        codes = automation_support::folder_codes(online_config);
    // A branch code names one folder inside each of the company's folders and nothing else; a
    // code that would lead elsewhere is reported and its folders left alone.
    std::erase_if(codes, [&](const std::string& code) {
        try {
            for (const stdfs::path& root : {inbox_dir, processed_dir, failed_dir}) velk::fs::path_inside(root, code);
            return false;
        } catch (const ValueError& e) {
            _emit("inbox", "warning", payload_of({{"branch", velk::fs::readable_name(code)}, {"error", std::string(e.what())}}));
            return true;
        }
    });

    Record paths = company_paths(required_company(ctx), ctx.branch_code);

    const bool flat = options.flat_branch_layout;
    if (!flat) {
        for (const auto& code : codes) {
            platform::make_folders(velk::fs::path_inside(inbox_dir, code));
            platform::make_folders(velk::fs::path_inside(processed_dir, code));
            platform::make_folders(velk::fs::path_inside(failed_dir, code));
            platform::make_folders(velk::fs::path_inside(stdfs::path(text_of(paths, "upo")), code));
            platform::make_folders(velk::fs::path_inside(stdfs::path(text_of(paths, "pdf")), code));
        }
    }

    // The folders the listing looks into, each with the branch value its files start with.
    std::vector<std::pair<std::string, stdfs::path>> folders;
    if (flat && !pass_branch.empty()) {
        folders.push_back({pass_branch, inbox_dir});
    } else {
        for (const auto& code : codes) folders.push_back({code, velk::fs::path_inside(inbox_dir, code)});
        folders.push_back({kUnrecognisedBranch, inbox_dir});
    }

    guarded("inbox_recovery", [&] { _recover_working_files(folders, processed_dir, flat, cycle); });

    // Each listed file as its branch value and its path in text form: a path object keeps every
    // component apart, several times the memory of the text, for each file of a large inbox.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [branch_value, dir] : folders) {
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (auto entry = stdfs::begin(it); entry != stdfs::end(it); entry.increment(ec)) {
            if (ec) break;
            std::error_code fec;
            if (!entry->is_regular_file(fec)) continue;
            if (!ends_with_ci(entry->path().filename().string(), ".xml")) continue;
            stdfs::path listed = entry->path();
            const std::string raw = listed.filename().string();
            if (const std::string name = velk::fs::readable_name(raw); name != raw) {
                // A name in another encoding (Windows-1250 from the ERP) is given its readable
                // form first, so only UTF-8 reaches the register queue, the database and messages.
                try {
                    stdfs::path renamed = unique_inbox_path(dir / name);
                    if (!velk::fs::rename_no_replace(listed, renamed)) continue;
                    _emit("inbox", "renamed", payload_of({{"file", renamed.filename().string()}}));
                    listed = renamed;
                } catch (const Error& e) {
                    _emit("inbox", "warning", payload_of({{"file", name}, {"error", std::string(e.what())}}));
                    continue;
                }
            }
            pairs.push_back({branch_value, listed.string()});
        }
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    if (options.limit <= 0)
        pairs.clear();
    else if (pairs.size() > static_cast<size_t>(options.limit))
        pairs.resize(static_cast<size_t>(options.limit));

    const InboxFolders outcome_folders{processed_dir, failed_dir, flat};
    for (size_t index = 0; index < pairs.size(); ++index) {
        // KSeF closed a route for longer than a pass waits: the files left keep their place for
        // a later pass, which does not call that route before KSeF's time.
        const double closed_for = client.rate_limit_wait_seconds();
        if (closed_for > client.max_rate_limit_wait_seconds) {
            _emit("inbox_rate_limit", "waiting",
                  payload_of({{"retry_after_seconds", static_cast<long long>(std::ceil(closed_for))},
                              {"files_left", pairs.size() - index}}));
            break;
        }
        const auto& [listed_branch, inbox_path] = pairs[index];
        InboxFile file;
        file.inbox_path = inbox_path;
        file.working = inbox_path;
        file.working += ".processing";
        file.branch = listed_branch;
        ActiveWorkingFile active(file.working, working_file_refresh_seconds);
        file.active = &active;
        last_failed_step_.clear();
        try {
            cycle.results.push_back(at_engine_edge([&] { return _take_inbox_file(file, options, outcome_folders); }));
        } catch (const Error& error) {
            cycle.results.push_back(_inbox_failure(file, error, outcome_folders));
        }
        // One file's work is over: what it allocated goes back to the system rather than staying
        // in the allocator's free lists, so a long pass keeps a flat footprint.
        platform::release_free_memory();
    }
    return cycle;
}

}  // namespace velk
