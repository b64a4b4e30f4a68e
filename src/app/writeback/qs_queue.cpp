/*
 * Keeps number writes waiting in a CSV file that several processes share, and works them off
 * through the helper programs. A change takes the lock file, reads the rows, alters them in memory
 * and rewrites the whole file through a temporary file and a rename. Taking the lock also repairs
 * what an interrupted writer left behind, so it has to come before the rows are read. Status
 * queries read without the lock. When a helper call fails, process records it in the row as
 * waiting or error and goes on, so the row can be tried again.
 */
#include "app/writeback/qs_queue.hpp"
#include "platform/system_error.hpp"

#include "app/settings/engine_errors.hpp"

#include "app/writeback/qs_helper.hpp"
#include "app/writeback/qs_mode.hpp"
#include "common/codepages.hpp"
#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace velk {

namespace stdfs = std::filesystem;

// One set of values serves the whole process. Reads take no mutex, so changes belong before other
// threads start using the queue.
QsQueueTuning& qs_queue_tuning() {
    static QsQueueTuning tuning;
    return tuning;
}

namespace {

// A pause of zero or less returns at once, so tuning values of 0 switch waiting off.
void sleep_seconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

using text::trim_ascii;

// Text of a row's column: "" when the column is missing or holds no value.
std::string cell(const QsQueueRow& row, const char* key) { return text_of(row, key); }

// A whole number as text ("7", " +7 ", "-3"); none for anything else.
std::optional<long long> whole_number(std::string_view text) {
    std::string t = trim_ascii(text);
    if (t.empty()) return std::nullopt;
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    // A lone sign is no number. Eighteen digits fit into a long long, whose largest value has
    // nineteen, and leave room for the "+ 1" that callers add.
    if (i == t.size() || t.size() - i > 18) return std::nullopt;
    return text::parse_whole(t);
}

// Refused access gets an exception type of its own, so callers can tell it from other disk
// failures. Since the function does not return, callers may end on it without a return value.
[[noreturn]] void raise_fs(const std::string& what, const std::error_code& ec) {
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        throw SystemPermissionError(what + ": " + platform::system_error_text(ec), ec);
    throw SystemCallError(what + ": " + platform::system_error_text(ec), ec);
}

// Creates the file only when nothing stands at the path and writes `content`. False when it
// existed; other failures throw.
bool create_file_exclusive(const stdfs::path& path, std::string_view content) {
    // Creation fails when the name is taken, and the lock rests on that: of two processes trying
    // at once, one gets true. The content is not forced to disk, as lock and waiting files matter
    // only while their processes run.
    const platform::WriteOutcome written = platform::write_new_file(path, content, false, {}, /*to_disk=*/false);
    if (written) return true;
    // A taken name is an ordinary answer only for the create step; a failure while writing throws
    // even though the file was created.
    if (written.step == platform::WriteOutcome::create) {
        if (written.error == std::errc::file_exists) return false;
        raise_fs("Nie można utworzyć pliku " + path.string(), written.error);
    }
    raise_fs("Nie można zapisać pliku " + path.string(), written.error);
}

// Success needs the write, the flush and the close, because a full disk may show up at any of the
// three. Throws filesystem_error with the system code, which the caller turns into its own
// message.
void write_bytes(const stdfs::path& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw stdfs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
    // The code is saved before fclose, which may overwrite errno.
    int err = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) throw stdfs::filesystem_error("write", path, std::error_code(err, std::generic_category()));
}

// The bytes are forced to disk before returning, since the caller deletes the ".prev" copy right
// afterwards.
void real_write_in_place(const stdfs::path& path, std::string_view bytes) {
    write_bytes(path, bytes);
    platform::sync_file_to_disk(path);
}

// A missing or unreadable file gives "", which equals no real holder text, so such a lock is taken
// neither for our own nor for that of a dead holder.
std::string read_lock_content(const stdfs::path& path) {
    try {
        return fs::read_file(path);
    } catch (const Error&) {
        return {};
    }
}


using unicode::is_valid_utf8;

}  // namespace

// ------------------------------------------------------------------------------------ CSV

namespace qs_queue_detail {

namespace {
// Quotes are put around a value that contains a comma, a quote or a line break, and inner quotes
// are doubled: a"b is stored as "a""b". Other values go out as they are.
void append_field(std::string& out, const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}
}  // namespace

// Writes a UTF-8 byte order mark, a header line and the rows with CRLF ends. Columns follow
// QUEUE_FIELDS; a missing one becomes an empty field, and keys outside that list are not saved.
std::string format_csv(const std::vector<QsQueueRow>& rows) {
    std::string out = "\xEF\xBB\xBF";
    for (size_t i = 0; i < QUEUE_FIELDS.size(); ++i) {
        if (i) out += ',';
        out += QUEUE_FIELDS[i];
    }
    out += "\r\n";
    for (const auto& row : rows) {
        for (size_t i = 0; i < QUEUE_FIELDS.size(); ++i) {
            if (i) out += ',';
            append_field(out, cell(row, QUEUE_FIELDS[i]));
        }
        out += "\r\n";
    }
    return out;
}

std::vector<QsQueueRow> parse_csv(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    std::string field;
    bool in_quotes = false;
    bool field_started = false;  // anything seen on this line
    auto end_field = [&] {
        fields.push_back(std::move(field));
        field.clear();
    };
    auto end_record = [&] {
        // A blank line has seen no character and adds no record, while a line holding just ","
        // counts and gives two empty fields.
        if (field_started) {
            end_field();
            records.push_back(std::move(fields));
        }
        fields.clear();
        field.clear();
        field_started = false;
    };
    bool at_field_start = true;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                // Inside quotes a doubled quote is one literal quote; a single one closes the
                // quoted part.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        // Reached outside quotes only, so a line break within a quoted error text stays in its
        // field and does not split the row.
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_record();
            at_field_start = true;
            continue;
        }
        field_started = true;
        if (c == ',') {
            end_field();
            at_field_start = true;
        } else if (c == '"' && at_field_start) {
            // A quote opens a quoted part just at the start of a field; in 5"x it is kept as text.
            in_quotes = true;
            at_field_start = false;
        } else {
            field += c;
            at_field_start = false;
        }
    }
    // Closes a last line that has no line end. After a final line break there is nothing pending
    // and this adds no record.
    end_record();

    std::vector<QsQueueRow> rows;
    if (records.empty()) return rows;
    const auto& header = records.front();
    for (size_t r = 1; r < records.size(); ++r) {
        QsQueueRow row = Record::object();
        for (size_t k = 0; k < header.size(); ++k)
            row[header[k]] = k < records[r].size() ? Record(records[r][k]) : Record();
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace qs_queue_detail

// ------------------------------------------------------------------------------------ lock

struct QsQueueLock::State {
    stdfs::path path;
    // The exact text written to the lock file. Reading it back and comparing is how the holder
    // proves that the file is still its own.
    std::string content;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by `mutex`; release sets it once to end the heartbeat.
    bool stopping = false;
    std::thread heartbeat;

    // Renews the lock file's time while it is still ours, so nobody takes it for abandoned.
    void beat(double every) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // True means stop was asked for, also when that happened before the wait began. False
            // means the interval ran out and a renewal is due.
            if (wake.wait_for(lock, std::chrono::duration<double>(every), [this] { return stopping; })) return;
            // Another text means another holder took the file over. Renewing it would keep a
            // foreign lock looking alive, so the thread ends.
            if (read_lock_content(path) != content) return;
            // A failed renewal is ignored, as the next round tries again.
            std::error_code ec;
            stdfs::last_write_time(path, stdfs::file_time_type::clock::now(), ec);
        }
    }

    // The heartbeat is stopped and joined before the file is removed; otherwise it could still
    // touch a lock that someone creates at the same path a moment later.
    void release() {
        if (heartbeat.joinable()) {
            {
                // The mutex is given back at the end of this block. The heartbeat needs it to wake
                // up, so holding it across join would block both threads.
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            wake.notify_all();
            heartbeat.join();
        }
        // Only our own lock file goes; one that another holder took over stays.
        if (read_lock_content(path) == content) {
            std::error_code ec;
            stdfs::remove(path, ec);
        }
    }
};

QsQueueLock::QsQueueLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves the source without a state, so its destructor releases nothing.
QsQueueLock::QsQueueLock(QsQueueLock&&) noexcept = default;
QsQueueLock& QsQueueLock::operator=(QsQueueLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is released before the new one is taken over. The self-check above
        // keeps an object from dropping its own lock.
        if (state_) state_->release();
        state_ = std::move(other.state_);
    }
    return *this;
}
// Leaving the scope frees the lock, also when an exception is on its way.
QsQueueLock::~QsQueueLock() {
    if (state_) state_->release();
}
// Requires an object that still holds its state, so not one that was moved from.
const stdfs::path& QsQueueLock::lock_path() const { return state_->path; }

// ------------------------------------------------------------------------------------ queue

QsUpdateQueue::QsUpdateQueue(stdfs::path queue_path) : queue_path_(std::move(queue_path)) {}

// Appends to the file name, so "queue.csv" gives "queue.csv.lock" in the same folder.
stdfs::path QsUpdateQueue::lock_path() const {
    stdfs::path p = queue_path_;
    p += ".lock";
    return p;
}

namespace {

// Any failure to read the time, a missing file included, sets `exists` to false and gives age 0,
// so callers have to test `exists` before they use the age.
double lock_age_seconds(const stdfs::path& path, bool& exists) {
    std::error_code ec;
    auto modified = stdfs::last_write_time(path, ec);
    exists = !ec;
    if (ec) return 0.0;
    return std::chrono::duration<double>(stdfs::file_time_type::clock::now() - modified).count();
}

// What a lock or waiting file says about its holder: "pid=<id> time=<t> start=<token> host=<name>".
// Files of older versions carry only pid and time.
struct Holder {
    // 0 stands for an unknown process; holder_gone draws no conclusion from it.
    long long pid = 0;
    std::string start, host;
};

// Splits at blanks and then at the first "=". "pid=41 time=1.5 start=9 host=pc" gives 41, "9" and
// "pc". The order of the parts does not matter, and other keys such as time are passed over.
Holder holder_of(const std::string& content) {
    Holder h;
    size_t pos = 0;
    while (pos < content.size()) {
        // After the last part find returns npos, and the minimum turns that into the end of the
        // text.
        const size_t end = std::min(content.find(' ', pos), content.size());
        const std::string_view part(content.data() + pos, end - pos);
        const auto eq = part.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
            if (key == "pid") h.pid = whole_number(value).value_or(0);
            else if (key == "start") h.start = std::string(value);
            else if (key == "host") h.host = std::string(value);
        }
        pos = end + 1;
    }
    return h;
}

// Blanks and "=" have a meaning in the holder text, so "my pc" becomes "my_pc". Writing and
// comparing both use this value, which keeps them equal. It is worked out once per process.
const std::string& own_host() {
    static const std::string host = [] {
        std::string h = platform::host_name();
        for (char& c : h)
            if (c == ' ' || c == '=') c = '_';
        return h;
    }();
    return host;
}

// True when the file names a process of this machine that no longer runs (its id is free, or
// taken by a process started later). Files without a start token never count as gone.
bool holder_gone(const std::string& content) {
    const Holder h = holder_of(content);
    // A process id says something only on the machine it belongs to. A lock from another host, or
    // one with incomplete data, is therefore freed by its age alone.
    if (h.pid <= 0 || h.start.empty() || h.host.empty() || h.host != own_host()) return false;
    return platform::process_start_token(h.pid) != h.start;
}

// Besides naming the holder, this text identifies the lock. The time with six decimals tells apart
// two locks that the same process takes one after the other.
std::string holder_content() {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const long long pid = platform::current_process_id();
    char time_text[48];
    std::snprintf(time_text, sizeof time_text, "%.6f", now);
    return "pid=" + std::to_string(pid) + " time=" + time_text + " start=" + platform::process_start_token(pid) +
           " host=" + own_host();
}

// Removes an abandoned lock file (older than the stale age, or `seen` of a holder that is gone).
// Processes that find the same lock abandoned take turns through a guard file beside it and look
// again under the guard, so one of them cannot remove the fresh lock another has just created
// in place of the abandoned one. Returns true when the way is free.
bool break_stale_lock(const stdfs::path& path, double stale_after_seconds, const std::string& seen_gone) {
    stdfs::path guard_path = path;
    guard_path += ".guard";
    platform::FileLock guard(guard_path);
    bool exists = false;
    const double age = lock_age_seconds(path, exists);
    // Someone else removed it while we waited for the guard, so the caller may try to create its
    // own.
    if (!exists) return true;
    // The text must still be that of the dead holder. Say A and B both saw X abandoned, and A
    // replaced it with Y: B now reads Y, finds it fresh as well, and leaves it alone.
    const bool gone = !seen_gone.empty() && read_lock_content(path) == seen_gone;
    if (!gone && age <= stale_after_seconds) return false;
    std::error_code ec;
    stdfs::remove(path, ec);
    return !ec;
}

// Waiting callers line up by the names of their waiting files ("<lock>.wait-<time>-<pid>-<rnd>"):
// only the first live one in the line tries the lock, so a holder that wants the lock again right
// after releasing it queues behind those already waiting.
class PlaceInLine {
public:
    explicit PlaceInLine(const stdfs::path& lock) : folder_(lock.parent_path()), prefix_(lock.filename().string() + ".wait-") {
        // A bare file name has no parent path, and the directory listing needs a real folder name.
        if (folder_.empty()) folder_ = ".";
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        char stamp[32];
        // Padding to 20 digits makes comparing names the same as comparing times. Process id and
        // random tail keep names apart when two callers share a time.
        std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(ns));
        name_ = prefix_ + stamp + "-" + std::to_string(platform::current_process_id()) + "-" + crypto::random_hex(4);
        try {
            create_file_exclusive(folder_ / name_, holder_content());
            joined_ = true;
        } catch (const Error&) {
            joined_ = false;  // a folder nobody may write to: wait without a place
        }
    }
    // The place is given up however the wait ends, by lock, time-out or exception, so those behind
    // need not wait for it to go stale.
    ~PlaceInLine() {
        if (!joined_) return;
        std::error_code ec;
        stdfs::remove(folder_ / name_, ec);
    }
    PlaceInLine(const PlaceInLine&) = delete;
    PlaceInLine& operator=(const PlaceInLine&) = delete;

    // True when no live waiter came earlier. Waiting files of callers that are gone (or that
    // have not been renewed for the stale age) are removed on the way.
    bool first(double stale_after_seconds) {
        // The line only settles who tries next; exclusion comes from creating the lock file. A
        // caller without a place, or one that cannot list the folder, may therefore just try.
        if (!joined_) return true;
        std::error_code ec;
        stdfs::last_write_time(folder_ / name_, stdfs::file_time_type::clock::now(), ec);  // still waiting
        std::vector<std::string> earlier;
        stdfs::directory_iterator it(folder_, ec);
        if (ec) return true;
        for (auto entry = stdfs::begin(it); entry != stdfs::end(it); entry.increment(ec)) {
            if (ec) break;
            const std::string name = entry->path().filename().string();
            // Smaller names are earlier callers. They are collected first and dealt with after the
            // listing, so no file is deleted while the folder is being walked.
            if (name.rfind(prefix_, 0) == 0 && name < name_) earlier.push_back(name);
        }
        bool first = true;
        for (const auto& name : earlier) {
            const stdfs::path other = folder_ / name;
            bool exists = false;
            const double age = lock_age_seconds(other, exists);
            if (!exists) continue;
            if (age > stale_after_seconds || holder_gone(read_lock_content(other))) {
                stdfs::remove(other, ec);
                continue;
            }
            // The loop goes on after finding a live waiter, so abandoned files further along are
            // still cleared.
            first = false;
        }
        return first;
    }

private:
    stdfs::path folder_;
    std::string prefix_, name_;
    bool joined_ = false;
};

stdfs::path previous_copy_of(const stdfs::path& queue_path) {
    stdfs::path prev = queue_path;
    prev += ".prev";
    return prev;
}

// The queue file is empty or missing: an in-place rewrite was stopped between emptying it and
// writing it whole (or the file was lost), and its ".prev" copy is what it last held.
bool lost_beside_previous_copy(const stdfs::path& queue_path) {
    const platform::FileStamp queue = platform::file_stamp(queue_path);
    // A complete queue file has at least its header line, so size 0 cannot be a finished write.
    if (queue.exists && (queue.directory || queue.size > 0)) return false;
    // Other errors, such as refused access, say nothing about the content, so the queue is not
    // treated as lost because of them.
    if (!queue.exists && queue.error != std::errc::no_such_file_or_directory) return false;
    const platform::FileStamp prev = platform::file_stamp(previous_copy_of(queue_path));
    return prev.exists && !prev.directory && prev.size > 0;
}

// Puts the ".prev" copy back in place of a queue file lost beside it. Called under the lock,
// before the queue is read for a change.
void restore_from_previous_copy(const stdfs::path& queue_path) {
    if (!lost_beside_previous_copy(queue_path)) return;
    const stdfs::path prev = previous_copy_of(queue_path);
    // The copy is removed after the queue file stands whole again. A stop in between leaves both,
    // and the next caller finds a healthy queue.
    fs::write_file_atomic(queue_path, fs::read_file(prev));
    std::error_code ec;
    stdfs::remove(prev, ec);
}

// Temporary files a writer that was stopped mid-write left beside the queue: "<stem>_<16 hex>.tmp".
// Called under the lock, so no writer is busy with one. When a ".prev" copy exists an in-place
// rewrite went wrong and its temporary file holds the new rows, so nothing is removed then.
void remove_stray_temporary_files(const stdfs::path& queue_path) {
    std::error_code ec;
    if (stdfs::exists(previous_copy_of(queue_path), ec)) return;
    const stdfs::path folder = queue_path.parent_path().empty() ? stdfs::path(".") : queue_path.parent_path();
    const std::string stem = queue_path.stem().string() + "_";
    std::vector<stdfs::path> stray;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return;
    for (auto entry = stdfs::begin(it); entry != stdfs::end(it); entry.increment(ec)) {
        if (ec) break;
        const std::string name = entry->path().filename().string();
        // Length, beginning and ending must all fit: for "queue.csv" the name is "queue_", 16
        // digits and ".tmp", 26 characters together. Other files in the folder stay.
        if (name.size() != stem.size() + 16 + 4 || name.rfind(stem, 0) != 0 || name.substr(name.size() - 4) != ".tmp")
            continue;
        const std::string hex = name.substr(stem.size(), 16);
        if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        stray.push_back(entry->path());
    }
    for (const auto& p : stray) stdfs::remove(p, ec);
}

}  // namespace

// Gets in line, and when first in it tries to create the lock file. If the file exists and its
// holder is dead or its age too great, it is broken and the attempt repeated; otherwise the caller
// polls until the deadline and gets a PermissionError. The deadline is tested after the attempt,
// so a timeout of 0 still makes one try. The place in line ends with this function, the lock with
// the returned object.
QsQueueLock QsUpdateQueue::_queue_lock(double timeout_seconds) const {
    const auto& tuning = qs_queue_tuning();
    const stdfs::path path = lock_path();
    // The steady clock keeps changes of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(timeout_seconds));
    PlaceInLine place(path);
    for (;;) {
        if (place.first(tuning.stale_after_seconds)) {
            // Built anew for each attempt, so its time is that of the lock and not of the
            // beginning of the wait.
            const std::string content = holder_content();
            if (create_file_exclusive(path, content)) {
                auto state = std::make_unique<QsQueueLock::State>();
                state->path = path;
                state->content = content;
                if (tuning.lock_refresh_seconds > 0) {
                    // The thread holds a plain pointer to the state. The state stays at its
                    // address when the QsQueueLock is moved, and release joins the thread before
                    // it is destroyed.
                    QsQueueLock::State* raw = state.get();
                    const double every = tuning.lock_refresh_seconds;
                    state->heartbeat = std::thread([raw, every] { raw->beat(every); });
                }
                // The lock object exists before the repairs, so a failure in one of them removes
                // the lock file again.
                QsQueueLock held(std::move(state));
                // Restoring comes first because the cleanup after it removes nothing while a
                // ".prev" copy exists.
                restore_from_previous_copy(queue_path_);
                remove_stray_temporary_files(queue_path_);
                return held;
            }
            // If the file vanished after the failed attempt there is nothing to break, and the
            // next round tries again.
            bool exists = false;
            const double age = lock_age_seconds(path, exists);
            if (exists) {
                const std::string seen = read_lock_content(path);
                const bool gone = holder_gone(seen);
                if (gone || age > tuning.stale_after_seconds) {
                    if (tuning.before_stale_break) tuning.before_stale_break();
                    // The text is handed over just for a dead holder; with an empty one the age
                    // alone decides. Success goes straight to the next attempt without a pause.
                    if (break_stale_lock(path, tuning.stale_after_seconds, gone ? seen : std::string())) continue;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw PermissionError("Kolejka QS jest używana przez inną instancję: " + path.string());
        if (tuning.before_lock_poll) tuning.before_lock_poll();
        sleep_seconds(tuning.lock_poll_seconds);
    }
}

std::vector<QsQueueRow> QsUpdateQueue::_read_rows() const {
    // Readers without the lock read what a lost queue file last held; the next change puts it back.
    if (lost_beside_previous_copy(queue_path_)) return QsUpdateQueue(previous_copy_of(queue_path_))._read_rows();
    std::error_code ec;
    // A missing file is an empty queue. Any other error throws, because rows taken for empty would
    // be written back over a queue that is merely out of reach.
    if (!stdfs::exists(queue_path_, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            raise_fs("Nie można odczytać kolejki QS " + queue_path_.string(), ec);
        return {};
    }
    std::string data;
    try {
        data = fs::read_file(queue_path_);
    } catch (const OSError&) {
        // The file may disappear between the check and the read, which again means an empty queue;
        // otherwise the read error goes on to the caller.
        if (!stdfs::exists(queue_path_, ec)) return {};
        throw;
    }
    auto rows = qs_queue_detail::parse_csv(data);
    if (!is_valid_utf8(data)) {
        // Bytes of another encoding (a file name written by an older version): every column is
        // read as Windows-1250, so one such row never makes the whole queue unreadable.
        for (auto& row : rows) {
            // The row is built anew because the column names may need converting as well as the
            // values.
            QsQueueRow readable = Record::object();
            for (auto it = row.begin(); it != row.end(); ++it)
                readable[codepages::utf8_or_cp1250(it.key())] =
                    it.value().is_string() ? Record(codepages::utf8_or_cp1250(it.value().get<std::string>())) : it.value();
            row = std::move(readable);
        }
    }
    return rows;
}

// The caller must hold the queue lock. The rows go to a temporary file that then replaces the
// queue, so a reader sees the old content or the new. If the queue file stays busy through the
// retries, it is overwritten in place with its old content saved in ".prev".
void QsUpdateQueue::_write_rows(const std::vector<QsQueueRow>& rows) const {
    const auto& tuning = qs_queue_tuning();
    const stdfs::path folder = queue_path_.parent_path();
    std::error_code ec;
    if (!folder.empty()) {
        stdfs::create_directories(folder, ec);
        if (ec) raise_fs("Nie można utworzyć folderu kolejki QS " + folder.string(), ec);
    }
    const std::string bytes = qs_queue_detail::format_csv(rows);

    stdfs::path tmp;
    for (;;) {
        // The same folder keeps the rename within one file system. The form of the name is the one
        // remove_stray_temporary_files looks for, so the two have to change together.
        tmp = folder / (queue_path_.stem().string() + "_" + crypto::random_hex(8) + ".tmp");
        if (create_file_exclusive(tmp, "")) break;
    }
    bool keep_tmp = false;
    // Removes the temporary file on the ways out of the function; after a successful rename
    // nothing is left under that name. It refers to `keep_tmp` itself, so setting that later still
    // counts.
    struct TmpCleanup {
        const stdfs::path& path;
        const bool& keep;
        ~TmpCleanup() {
            if (keep) return;
            std::error_code ignored;
            stdfs::remove(path, ignored);
        }
    } cleanup{tmp, keep_tmp};

    try {
        write_bytes(tmp, bytes);
        // The content must be on disk before the rename, or a power cut could leave the queue's
        // name on a file without its data.
        platform::sync_file_to_disk(tmp);
    } catch (const stdfs::filesystem_error& e) {
        raise_fs("Nie można zapisać kolejki QS " + tmp.string(), e.code());
    }

    // A setting of 0 or less still gives one try.
    const int tries = std::max(1, tuning.replace_tries);
    for (int attempt = 1;; ++attempt) {
        try {
            // A replacement function supplied through the tuning has to report failure as
            // filesystem_error, otherwise neither the retries nor the in-place way apply.
            if (tuning.replace_file) tuning.replace_file(tmp, queue_path_);
            else stdfs::rename(tmp, queue_path_);
            fs::sync_folder_after_rename(queue_path_);
            return;
        } catch (const stdfs::filesystem_error& e) {
            const std::string what = "Nie można zastąpić kolejki QS " + queue_path_.string();
            // Only errors that may pass by themselves are worth a retry; others end the call with
            // the queue file unchanged.
            if (!_is_temporary_access_error(e.code())) raise_fs(what, e.code());
            if (attempt < tries) {
                // The pause grows with the attempts: a step of 0.1 gives 0.1, 0.2, 0.3 seconds.
                sleep_seconds(tuning.replace_step_seconds * attempt);
                continue;
            }
            // The file stays busy: write it in place, keeping its previous content safe until
            // the new content is whole.
            const std::error_code replace_error = e.code();
            // Stays without a value when there was no queue file, which later decides between
            // putting content back and removing a partial file.
            std::optional<std::string> previous;
            const stdfs::path backup = previous_copy_of(queue_path_);
            std::error_code ex;
            if (stdfs::exists(queue_path_, ex)) {
                try {
                    previous = fs::read_file(queue_path_);
                    // The copy is complete before the first byte of the queue file changes, so a
                    // stop from here on leaves one whole version for restore_from_previous_copy.
                    fs::write_file_atomic(backup, *previous);
                } catch (const Error&) {
                    raise_fs(what, replace_error);  // nothing touched yet
                }
            }
            try {
                if (tuning.write_in_place) tuning.write_in_place(queue_path_, bytes);
                else real_write_in_place(queue_path_, bytes);
            } catch (const std::exception&) {
                bool restored = !previous;
                if (previous) {
                    try {
                        real_write_in_place(queue_path_, *previous);
                        // Read back and compared, because ".prev" may go only once the old rows
                        // are known to be in place again.
                        restored = fs::read_file(queue_path_) == *previous;
                    } catch (const std::exception&) {
                        restored = false;
                    }
                }
                if (!previous) {
                    stdfs::remove(queue_path_, ex);  // no previous file: leave no partial one
                } else if (restored) {
                    stdfs::remove(backup, ex);
                } else {
                    keep_tmp = true;  // the new rows stay in the temporary file, the old in .prev
                }
                // Thrown even when the old content came back, since the new rows were not stored.
                // The replace error is reported as the cause that led here.
                raise_fs(what, replace_error);
            }
            // The new content is whole, so the copy has served. If left behind it would keep the
            // cleanup of temporary files switched off.
            stdfs::remove(backup, ex);
            return;
        }
    }
}

std::string QsUpdateQueue::_now() {
    std::time_t t = std::time(nullptr);
    // Local time to the second, without a zone. localtime_r fills this struct and so shares no
    // static buffer with other threads.
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

bool QsUpdateQueue::_is_temporary_access_error(const std::error_code& ec) {
    return platform::is_temporary_access_error(ec);
}

// ------------------------------------------------------------------------------------ enqueue

namespace {

// Rows with any other status text take no part in the duplicate and conflict checks of enqueue.
bool is_queue_state(const std::string& s) {
    return s == QS_PENDING || s == QS_DONE || s == QS_WAITING_LOCK || s == QS_WAITING_HELPER || s == QS_ERROR;
}

// The lock file lies beside the queue, so the folder must exist before the lock is asked for.
void make_folder(const stdfs::path& queue_path) {
    const stdfs::path folder = queue_path.parent_path();
    if (folder.empty()) return;
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) raise_fs("Nie można utworzyć folderu kolejki QS " + folder.string(), ec);
}

}  // namespace

// `lock` lives until the return, so reading, checking and writing form one step for other
// processes.
QsQueueRow QsUpdateQueue::enqueue(const QsEnqueueRequest& request) const {
    make_folder(queue_path_);
    auto lock = _queue_lock();
    return _enqueue_locked(request);
}

// Needs the lock held by the caller. The same key and number refresh the existing row, the same
// key with another number throws without writing, and anything else adds a pending row.
QsQueueRow QsUpdateQueue::_enqueue_locked(const QsEnqueueRequest& request) const {
    auto rows = _read_rows();
    // Converted before comparing, because the rows hold UTF-8 too.
    const std::string trans_qs = codepages::utf8_or_cp1250(request.trans_qs);
    const std::string nr_ksef = codepages::utf8_or_cp1250(request.nr_ksef);

    for (auto& row : rows) {
        if (cell(row, "trans_qs") == trans_qs && cell(row, "nr_ksef") == nr_ksef &&
            is_queue_state(cell(row, "status"))) {
            row["updated_at"] = _now();
            // The status is left alone: a finished row keeps its empty error text, and an
            // unfinished one will be taken up by process in any case.
            if (cell(row, "status") != QS_DONE) row["last_error"] = codepages::utf8_or_cp1250(request.error);
            _write_rows(rows);
            return row;
        }
    }
    // A second pass, so that an exact match anywhere wins over a conflict earlier in the file.
    // With rows (A1, N1) and (A1, N2), asking for A1 and N2 refreshes the second row.
    for (const auto& row : rows) {
        if (cell(row, "trans_qs") == trans_qs && cell(row, "nr_ksef") != nr_ksef &&
            is_queue_state(cell(row, "status"))) {
            const std::string stored = cell(row, "nr_ksef");
            throw ValueError("Konflikt QS: TRANS_QS " + trans_qs + " ma już przypisany inny numer KSeF (" +
                             (stored.empty() ? std::string("brak") : stored) + ").");
        }
    }

    // Ids that are not whole numbers cannot clash with a new decimal id, so they are passed over.
    long long top = 0;
    for (const auto& row : rows)
        if (auto id = whole_number(cell(row, "id"))) top = std::max(top, *id);

    const std::string now = _now();
    QsQueueRow row = Record::object();
    // One above the highest numeric id: "3", "x" and "10" lead to "11".
    row["id"] = std::to_string(top + 1);
    row["created_at"] = now;
    row["updated_at"] = now;
    row["status"] = QS_PENDING;
    row["attempts"] = "0";
    row["last_error"] = codepages::utf8_or_cp1250(request.error);
    // An absent id and 0 are both stored as blank, which status_for_invoice does not match by id.
    row["invoice_id"] = (request.invoice_id && *request.invoice_id != 0) ? std::to_string(*request.invoice_id) : "";
    row["invoice_number"] = codepages::utf8_or_cp1250(request.invoice_number);
    row["seller_nip"] = codepages::utf8_or_cp1250(request.seller_nip);
    row["branch"] = codepages::utf8_or_cp1250(request.branch);
    row["dbf_path"] = codepages::utf8_or_cp1250(request.dbf_path);
    row["cdx_path"] = codepages::utf8_or_cp1250(request.cdx_path);
    row["xml_path"] = codepages::utf8_or_cp1250(request.xml_path);
    row["trans_qs"] = trans_qs;
    row["nr_ksef"] = nr_ksef;
    rows.push_back(row);
    _write_rows(rows);
    return row;
}

// ------------------------------------------------------------------------------------ process

namespace {

struct Classified {
    const char* status;
    const char* reason;  // null for "error"
};

// Sorts a failure by whether it is expected to pass. The two waiting states carry a reason; its
// absence marks an error and makes process count the row as failed.
Classified classify(QsHelperError::Kind kind) {
    switch (kind) {
        case QsHelperError::Kind::Unavailable:
            return {QS_WAITING_HELPER, "Helper QS jest chwilowo niedostępny lub przekroczył czas"};
        case QsHelperError::Kind::Locked:
            return {QS_WAITING_LOCK, "QS.DBF zajęty lub brak chwilowego dostępu"};
        case QsHelperError::Kind::Failed:
            break;
    }
    return {QS_ERROR, nullptr};
}

std::string id_text(const QsIdArgument& id) {
    if (std::holds_alternative<long long>(id)) return std::to_string(std::get<long long>(id));
    if (std::holds_alternative<std::string>(id)) return std::get<std::string>(id);
    return {};
}

// "QS.CDX" beside the given QS.DBF (either separator).
std::string cdx_beside(const std::string& dbf) {
    // "C:\db\QS.DBF" gives "C:\db\QS.CDX"; a name without a folder gives just "QS.CDX".
    const auto slash = dbf.find_last_of("/\\");
    if (slash == std::string::npos) return "QS.CDX";
    return dbf.substr(0, slash + 1) + "QS.CDX";
}

}  // namespace

// Works through unfinished rows while holding the lock, helper calls included, so other writers
// wait and the heartbeat is what keeps a long run from looking abandoned. Results reach the disk
// in one rewrite at the end. After a stop in the middle the rows keep their earlier state and are
// tried again, which both adapters answer with success for ALREADY_SET.
QsQueueResult QsUpdateQueue::process(const QsProcessOptions& options) const {
    make_folder(queue_path_);
    auto lock = _queue_lock();

    auto rows = _read_rows();
    if (!std::holds_alternative<std::monostate>(options.preferred_id)) {
        const std::string wanted = id_text(options.preferred_id);
        // The wanted row moves to the front and the rest keep their order. The rows are later
        // written in this order, so the move is saved as well.
        std::stable_partition(rows.begin(), rows.end(), [&](const QsQueueRow& r) { return cell(r, "id") == wanted; });
    }

    long long processed = 0, success = 0, failed = 0, waiting = 0;
    Record results = Record::array();
    const std::string run_dbf = trim_ascii(options.dbf_path.value_or(""));
    const std::string run_cdx = trim_ascii(options.cdx_path.value_or(""));
    const std::string protocol_lower = text::to_lower_ascii(options.helper_protocol);

    for (auto& row : rows) {
        // Finished rows do not use up the limit. With max_items 2 and the rows done, pending,
        // error, pending, the second and third are handled.
        if (processed >= options.max_items) break;
        if (cell(row, "status") == QS_DONE) continue;
        ++processed;

        const std::string attempts_text = cell(row, "attempts");
        // A blank counter counts as 0; text that is no whole number leaves it without a value.
        auto attempts = trim_ascii(attempts_text).empty() ? std::optional<long long>(0) : whole_number(attempts_text);
        row["updated_at"] = _now();
        if (!attempts) {
            // A damaged counter is reported and repaired; the write is tried on the next run.
            const std::string text = "Niepoprawna liczba prób w wierszu kolejki QS (attempts=" + attempts_text + ").";
            row["attempts"] = "1";
            row["status"] = QS_ERROR;
            row["last_error"] = codepages::utf8_or_cp1250(text);
            ++failed;
            results.push_back(Record{{"id", cell(row, "id")}, {"status", QS_ERROR}, {"retry", true}, {"error", text}});
            continue;
        }
        // Counted before the helper is called, so failed attempts are included.
        row["attempts"] = std::to_string(*attempts + 1);

        QsHelperError::Kind kind = QsHelperError::Kind::Failed;
        std::string text;
        // The inner handler passes whatever was thrown through rethrow_as_engine_error, and the
        // outer handlers then sort the result by type. This keeps one bad row from ending the run.
        try {
            try {
                const std::string own_dbf = trim_ascii(cell(row, "dbf_path"));
                // The path given for this run wins unless it is marked as a fallback and the row
                // has its own. With run "R" and row "O", that gives "R" normally and "O" as
                // fallback; a row without a path gets "R" both ways.
                const bool use_run = !run_dbf.empty() && !(options.run_paths_as_fallback && !own_dbf.empty());
                std::string row_dbf = use_run ? run_dbf : own_dbf;
                // The run's index goes together with the run's register. Otherwise the row's own
                // index is used, and if that is blank too, the one beside the register.
                std::string row_cdx =
                    (use_run && !run_cdx.empty()) ? run_cdx : trim_ascii(cell(row, "cdx_path"));
                if (!row_dbf.empty() && row_cdx.empty()) row_cdx = cdx_beside(row_dbf);
                // The paths used are stored in the row, so a later run without paths of its own
                // finds them there.
                if (use_run) row["dbf_path"] = row_dbf;
                if (!row_cdx.empty()) row["cdx_path"] = row_cdx;

                // Thrown inside the try, so a disabled helper marks the row like any other
                // failure. Neither the code nor the empty answer points to a passing cause, so the
                // row ends as an error.
                if (!options.helper_enabled)
                    throw QsHelperError(
                        "Bezpośredni zapis DBF jest wyłączony. Ustaw QS_HELPER_ENABLED=true i użyj QS_KSEF_WRITE.exe V20.", 21,
                        "HELPER_DISABLED");

                QsHelperResult result;
                // Any protocol other than "direct_dbf", in whatever case it is written, goes to
                // the TRIVORAN helper.
                if (protocol_lower == QS_PROTOCOL_DIRECT_DBF) {
                    QsDirectDbfHelper helper(options.helper_executable, row_dbf, row_cdx, options.helper_timeout_seconds);
                    result = helper.update_nr_ksef(cell(row, "trans_qs"), cell(row, "nr_ksef"));
                } else {
                    QsHarbourHelper helper(options.helper_executable, row_dbf, row_cdx, options.helper_timeout_seconds);
                    result = helper.update_nr_ksef(cell(row, "trans_qs"), cell(row, "nr_ksef"));
                }
                // Both adapters throw unless the write is accepted, so getting here means success.
                row["status"] = QS_DONE;
                row["last_error"] = "";
                ++success;
                results.push_back(Record{{"id", cell(row, "id")},
                                         {"invoice_id", cell(row, "invoice_id")},
                                         {"trans_qs", cell(row, "trans_qs")},
                                         {"nr_ksef", cell(row, "nr_ksef")},
                                         {"status", QS_DONE},
                                         {"helper_protocol", options.helper_protocol},
                                         {"result", result}});
                // Goes on to the next row, past the failure handling below.
                continue;
            } catch (...) {
                rethrow_as_engine_error();
            }
        } catch (const QsHelperError& e) {
            kind = e.kind();
            text = e.what();
        } catch (const TimeoutError& e) {
            // The helper may answer in time on a later run, so the row waits instead of counting
            // as failed.
            kind = QsHelperError::Kind::Unavailable;
            text = e.what();
        } catch (const PermissionError& e) {
            kind = QsHelperError::Kind::Locked;
            text = e.what();
        } catch (const Error& e) {
            // `kind` keeps its initial Failed, so an error of another type ends as "error".
            text = e.what();
        }

        // No failure makes a row final: only done rows are skipped, so "error" is tried again too,
        // and `retry` is true in both cases.
        const Classified outcome = classify(kind);
        row["status"] = outcome.status;
        row["last_error"] = codepages::utf8_or_cp1250(text);
        Record item = Record::object();
        item["id"] = cell(row, "id");
        item["status"] = outcome.status;
        item["retry"] = true;
        if (outcome.reason) {
            item["reason"] = outcome.reason;
            ++waiting;
        } else {
            ++failed;
        }
        item["error"] = text;
        results.push_back(std::move(item));
    }

    // Still under the lock. If this throws, the caller gets no result, although helpers may
    // already have written their numbers.
    _write_rows(rows);

    QsQueueResult result = Record::object();
    result["processed"] = processed;
    result["success"] = success;
    result["failed"] = failed;
    result["waiting"] = waiting;
    result["queue_path"] = queue_path_.string();
    result["results"] = std::move(results);
    return result;
}

// Reads without the lock and goes from the last row backwards, so of several matches the one
// furthest down decides. A row matches by invoice id or by key and number together; no match gives
// "".
std::string QsUpdateQueue::status_for_invoice(const QsIdArgument& invoice_id, std::string_view trans_qs,
                                              std::string_view nr_ksef) const {
    std::string wanted_id;
    if (std::holds_alternative<long long>(invoice_id)) {
        // 0 means no id, just as enqueue stores it.
        if (std::get<long long>(invoice_id) != 0) wanted_id = std::to_string(std::get<long long>(invoice_id));
    } else if (std::holds_alternative<std::string>(invoice_id)) {
        wanted_id = trim_ascii(std::get<std::string>(invoice_id));
    }
    const std::string key = trim_ascii(trans_qs);
    const std::string number = trim_ascii(nr_ksef);

    const auto rows = _read_rows();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const bool by_id = !wanted_id.empty() && trim_ascii(cell(*it, "invoice_id")) == wanted_id;
        // Both parts must be given, otherwise blank arguments would match rows whose columns are
        // blank.
        const bool by_key = !key.empty() && !number.empty() && trim_ascii(cell(*it, "trans_qs")) == key &&
                            trim_ascii(cell(*it, "nr_ksef")) == number;
        if (by_id || by_key) return unicode::to_lower(trim_ascii(cell(*it, "status")));
    }
    return {};
}

}  // namespace velk
