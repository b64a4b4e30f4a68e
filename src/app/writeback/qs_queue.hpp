#pragma once
// The pending queue of register writes: a CSV file shared by every running copy of the
// program, changed only under a lock file beside it.
#include "common/json_text.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace velk {

inline constexpr std::array<const char*, 15> QUEUE_FIELDS = {
    "id",     "created_at", "updated_at", "status",   "attempts", "last_error", "invoice_id", "invoice_number",
    "seller_nip", "branch", "dbf_path",   "cdx_path", "xml_path", "trans_qs",   "nr_ksef"};

// Row states.
inline constexpr const char* QS_PENDING = "pending";
inline constexpr const char* QS_DONE = "done";
inline constexpr const char* QS_WAITING_LOCK = "waiting_lock";
inline constexpr const char* QS_WAITING_HELPER = "waiting_helper";
inline constexpr const char* QS_ERROR = "error";

// One queue row: column name -> text. A row read from the file carries the file's own header
// keys; a column a short line left without value holds null and is written back empty.
using QsQueueRow = Record;
// Result of one queue run: processed, success, failed, waiting, queue_path, results.
using QsQueueResult = Record;

// An id given as a whole number or as text; monostate for none.
using QsIdArgument = std::variant<std::monostate, long long, std::string>;

struct QsEnqueueRequest {
    std::optional<long long> invoice_id;
    std::string invoice_number;
    std::string seller_nip = "";
    std::string branch = "";
    std::string dbf_path = "";
    std::string cdx_path = "";
    std::string xml_path;
    std::string trans_qs;
    std::string nr_ksef;
    std::string error = "";
};

struct QsProcessOptions {
    std::optional<std::string> dbf_path;
    std::string encoding = "cp852";            // accepted, not used by the run
    std::string backup_dir = "data/qs_backups";  // accepted, not used by the run
    int max_items = 100;
    bool helper_enabled = false;
    std::string helper_executable = "trivoran_test_v20/QS_KSEF_WRITE.exe";
    std::optional<std::string> cdx_path = std::string();
    int helper_timeout_seconds = 20;
    std::string helper_protocol = "trivoran";
    QsIdArgument preferred_id = {};
    // When set, the run's register paths serve only rows that name no register of their own; a
    // row with its own QS.DBF is always written there (queues shared by several branches).
    bool run_paths_as_fallback = false;
};

// Timings and file operations of the queue. The defaults are the program's; tests shorten them
// and put failing operations in place of the real ones.
struct QsQueueTuning {
    double stale_after_seconds = 120.0;  // a lock file older than this is taken for abandoned
    double lock_poll_seconds = 0.2;
    double lock_refresh_seconds = 30.0;  // the holder renews its lock file this often; <= 0: never
    double replace_step_seconds = 0.15;  // sleep after replace try k is k times this
    int replace_tries = 8;
    // Atomic replace of `to` by `from`; empty: std::filesystem::rename.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> replace_file;
    // Rewrite of the queue file in place with the given bytes; empty: the real one.
    std::function<void(const std::filesystem::path& path, std::string_view bytes)> write_in_place;
    // Called when a caller has found the lock stale, just before it breaks it; empty: nothing.
    std::function<void()> before_stale_break;
    // Called each time a caller finds the lock taken and sleeps before looking again; empty: nothing.
    std::function<void()> before_lock_poll;
};
QsQueueTuning& qs_queue_tuning();

// The held queue lock; releasing it removes the lock file only while it is still this holder's.
class QsQueueLock {
public:
    QsQueueLock(QsQueueLock&&) noexcept;
    QsQueueLock& operator=(QsQueueLock&&) noexcept;
    ~QsQueueLock();
    const std::filesystem::path& lock_path() const;

private:
    friend class QsUpdateQueue;
    struct State;
    explicit QsQueueLock(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class QsUpdateQueue {
public:
    explicit QsUpdateQueue(std::filesystem::path queue_path = "data/qs_queue/pending.csv");

    const std::filesystem::path& queue_path() const { return queue_path_; }
    std::filesystem::path lock_path() const;

    // Waits for the lock file up to `timeout_seconds`; velk::PermissionError
    // "Kolejka QS jest używana przez inną instancję: <lock>" when it stays taken.
    QsQueueLock _queue_lock(double timeout_seconds = 15.0) const;
    // All rows in file order (no lock); empty when the file does not exist.
    std::vector<QsQueueRow> _read_rows() const;
    // Replaces the whole file by `rows`; the caller holds the lock.
    void _write_rows(const std::vector<QsQueueRow>& rows) const;
    // Local time, ISO 8601 to whole seconds, no zone.
    static std::string _now();
    static bool _is_temporary_access_error(const std::error_code& ec);

    // Adds a row, refreshes the row of the same key and number, or refuses another number for
    // a queued key (velk::ValueError "Konflikt QS: ...").
    QsQueueRow enqueue(const QsEnqueueRequest& request) const;
    QsQueueRow _enqueue_locked(const QsEnqueueRequest& request) const;

    // Tries the rows that are not done, up to max_items, and rewrites the file once.
    QsQueueResult process(const QsProcessOptions& options) const;

    // Queue state of an invoice (lower case), "" when no row stands for it. No lock.
    std::string status_for_invoice(const QsIdArgument& invoice_id, std::string_view trans_qs = "",
                                   std::string_view nr_ksef = "") const;

private:
    std::filesystem::path queue_path_;
};

namespace qs_queue_detail {
std::string format_csv(const std::vector<QsQueueRow>& rows);
std::vector<QsQueueRow> parse_csv(std::string_view text);
}  // namespace qs_queue_detail

}  // namespace velk
