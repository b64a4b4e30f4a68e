#include "app/database/db.hpp"
#include "platform/system_error.hpp"
#include "app/database/invoice_search.hpp"
#include "app/database/invoice_summary.hpp"

#include <algorithm>
#include <atomic>

#include "app/settings/config.hpp"

#include <cctype>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <exception>
#include <sqlite3.h>

namespace velk {
namespace {

std::atomic<long long> connections_opened{0};
std::atomic<long long> statements_prepared{0};
std::atomic<long long> commits_done{0};

int count_commit(void*) {
    commits_done.fetch_add(1, std::memory_order_relaxed);
    return 0;  // let the commit go ahead
}

// Writes per table and undos, through any connection of this process (for change stamps).
std::mutex table_writes_mutex;
std::unordered_map<std::string, unsigned long long> table_writes;
std::atomic<unsigned long long> undos{0};
std::atomic<unsigned long long> next_kept_serial{1};

void note_write(void*, int, const char*, const char* table, sqlite3_int64) {
    std::lock_guard lock(table_writes_mutex);
    ++table_writes[table];
}

void note_undo(void*) { undos.fetch_add(1, std::memory_order_relaxed); }

// How long a unit of work waits for a lock another connection holds: 5 s, or less on a thread
// inside a DatabaseWaitLimit.
constexpr int kBusyTimeoutMs = 5000;
thread_local int busy_timeout_ms = kBusyTimeoutMs;

std::filesystem::path file_of(sqlite3* db) {
    const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
    return name ? std::filesystem::path(name) : std::filesystem::path();
}

[[noreturn]] void fail(sqlite3* db, int rc) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DbError(db_failure_text(rc & 0xFF, file_of(db), msg), rc & 0xFF);
}

// First keyword of a statement, upper-cased, after white space and comments.
std::string first_keyword(std::string_view sql) {
    size_t i = 0;
    while (i < sql.size()) {
        if (std::isspace(static_cast<unsigned char>(sql[i]))) {
            ++i;
        } else if (sql.compare(i, 2, "--") == 0) {
            size_t nl = sql.find('\n', i);
            i = nl == std::string_view::npos ? sql.size() : nl + 1;
        } else if (sql.compare(i, 2, "/*") == 0) {
            size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    return word;
}

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Record>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i + 1);
        const Record& p = params[i];
        int rc;
        if (p.is_null()) rc = sqlite3_bind_null(stmt, idx);
        else if (p.is_boolean()) rc = sqlite3_bind_int64(stmt, idx, p.get<bool>() ? 1 : 0);
        else if (p.is_number_integer()) rc = sqlite3_bind_int64(stmt, idx, p.get<long long>());
        else if (p.is_number_unsigned()) rc = sqlite3_bind_int64(stmt, idx, static_cast<long long>(p.get<unsigned long long>()));
        else if (p.is_number_float()) rc = sqlite3_bind_double(stmt, idx, p.get<double>());
        else if (p.is_string()) {
            const std::string& s = p.get_ref<const std::string&>();
            rc = sqlite3_bind_text(stmt, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        } else {
            std::string s = p.dump();
            rc = sqlite3_bind_text(stmt, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) fail(db, rc);
    }
}

sqlite3* open_database(const std::filesystem::path& file, bool read_only) {
    static std::once_flag configured;
    std::call_once(configured, [] {
        // No up-front block of page-cache memory per cache: SQLite builds a throw-away cache for
        // each temporary b-tree a statement or trigger needs, and a block per b-tree was allocated,
        // touched and handed back to the system over and over. Pages are allocated as needed.
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    });
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db,
                             read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw DbError(db_failure_text(rc & 0xFF, file, msg + ": " + file.string()), rc & 0xFF);
    }
    connections_opened.fetch_add(1, std::memory_order_relaxed);
    sqlite3_commit_hook(db, count_commit, nullptr);
    sqlite3_update_hook(db, note_write, nullptr);
    sqlite3_rollback_hook(db, note_undo, nullptr);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    return db;
}

// Connections a thread keeps between units of work; more than this many idle ones are closed.
constexpr std::size_t kKeptPerThread = 4;
// Prepared statements a kept connection holds on to.
constexpr std::size_t kKeptStatements = 256;

}  // namespace

struct Connection::Kept {
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool busy = false;
    };
    sqlite3* db = nullptr;
    std::string file;  // absolute name it was opened by
    std::unordered_map<std::string, Cached> statements;
    unsigned long long serial = next_kept_serial.fetch_add(1, std::memory_order_relaxed);

    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        for (auto& entry : statements) sqlite3_finalize(entry.second.stmt);
        if (db) sqlite3_close_v2(db);
    }
    // The file it was opened on is gone from its name, or another file took the name.
    bool file_moved() const {
        int moved = 0;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
        return moved != 0;
    }
};

namespace {

struct KeptConnections {
    std::vector<std::unique_ptr<Connection::Kept>> idle;
};
thread_local KeptConnections thread_kept;

// A statement for one run: the kept connection's own prepared one when it has it (or can keep
// a new one), otherwise one prepared for this run alone. Reset and unbound when the run ends.
class StatementRun {
public:
    StatementRun(sqlite3* db, Connection::Kept* kept, std::string_view sql) : db_(db) {
        if (kept) {
            auto it = kept->statements.find(std::string(sql));
            if (it != kept->statements.end() && !it->second.busy) {
                cached_ = &it->second;
            } else if (it == kept->statements.end() && kept->statements.size() < kKeptStatements) {
                sqlite3_stmt* stmt = nullptr;
                int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                            &stmt, nullptr);
                statements_prepared.fetch_add(1, std::memory_order_relaxed);
                if (rc != SQLITE_OK) {
                    sqlite3_finalize(stmt);
                    fail(db, rc);
                }
                if (stmt != nullptr) cached_ = &kept->statements.emplace(std::string(sql), Connection::Kept::Cached{stmt, false}).first->second;
            }
        }
        if (cached_) {
            cached_->busy = true;
            stmt_ = cached_->stmt;
            return;
        }
        int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
        statements_prepared.fetch_add(1, std::memory_order_relaxed);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            fail(db, rc);
        }
    }
    ~StatementRun() {
        if (cached_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
            cached_->busy = false;
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    StatementRun(const StatementRun&) = delete;
    StatementRun& operator=(const StatementRun&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    Connection::Kept::Cached* cached_ = nullptr;
};

// One column of the current row, of the given stored type, as a value: integer, float, null, or
// text (blobs as their bytes).
Record column_value(sqlite3_stmt* stmt, int c, int type) {
    switch (type) {
        case SQLITE_INTEGER: return static_cast<long long>(sqlite3_column_int64(stmt, c));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, c);
        case SQLITE_NULL: return nullptr;
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, c));
            int len = sqlite3_column_bytes(stmt, c);
            return std::string(p ? p : "", static_cast<size_t>(len));
        }
    }
}

// A transaction-control statement (BEGIN, COMMIT, SAVEPOINT, RELEASE) through the kept
// connection's prepared statements: run several times per unit of work, it is not parsed
// again each time. SQLite's result code, SQLITE_OK when done.
int run_control(sqlite3* db, Connection::Kept* kept, std::string_view sql) {
    StatementRun run(db, kept, sql);
    int rc = sqlite3_step(run.get());
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

Connection::Connection(const std::filesystem::path& file) : Connection(file, false) {}

Connection::Connection(const std::filesystem::path& file, bool read_only)
    : db_(open_database(file, read_only)), uncaught_at_start_(std::uncaught_exceptions()) {}

Connection::Connection(Kept* kept) : db_(kept->db), uncaught_at_start_(std::uncaught_exceptions()), kept_(kept) {}

Connection::Connection(JoinTag, sqlite3* db, Kept* kept)
    : db_(db), uncaught_at_start_(std::uncaught_exceptions()), kept_(kept), joined_(true) {}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), uncaught_at_start_(other.uncaught_at_start_), kept_(other.kept_), joined_(other.joined_),
      savepoint_(other.savepoint_) {
    other.db_ = nullptr;
    other.kept_ = nullptr;
    other.savepoint_ = false;
}

Connection::~Connection() noexcept(false) {
    if (!db_) return;
    if (joined_) {
        // The joined unit's own writes: kept for the JoinedWork's commit, or undone alone.
        if (savepoint_) {
            if (std::uncaught_exceptions() > uncaught_at_start_) {
                note_undo(nullptr);
                sqlite3_exec(db_, "ROLLBACK TO joined_unit", nullptr, nullptr, nullptr);
            }
            sqlite3_exec(db_, "RELEASE joined_unit", nullptr, nullptr, nullptr);
        }
        db_ = nullptr;
        kept_ = nullptr;
        return;
    }
    if (std::uncaught_exceptions() > uncaught_at_start_) {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        close();
        return;
    }
    try {
        commit();
    } catch (...) {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        close();
        throw;
    }
    close();
}

void Connection::close() noexcept {
    if (kept_) {
        std::unique_ptr<Kept> kept(kept_);
        kept_ = nullptr;
        db_ = nullptr;
        if (!sqlite3_get_autocommit(kept->db)) sqlite3_exec(kept->db, "ROLLBACK", nullptr, nullptr, nullptr);
        // The next unit of work starts as on a new connection: foreign keys unchecked.
        int foreign_keys = 0;
        sqlite3_db_config(kept->db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys);
        if (foreign_keys != 0) sqlite3_db_config(kept->db, SQLITE_DBCONFIG_ENABLE_FKEY, 0, nullptr);
        sqlite3_busy_timeout(kept->db, kBusyTimeoutMs);
        if (sqlite3_get_autocommit(kept->db) && thread_kept.idle.size() < kKeptPerThread)
            thread_kept.idle.push_back(std::move(kept));
        return;
    }
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Connection::begin_if_writing(std::string_view sql) {
    if (joined_ ? savepoint_ : !sqlite3_get_autocommit(db_)) return;
    std::string kw = first_keyword(sql);
    if (kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE") {
        if (sqlite3_get_autocommit(db_)) {
            int rc = run_control(db_, kept_, "BEGIN");
            if (rc != SQLITE_OK) fail(db_, rc);
        }
        if (joined_) {
            int rc = run_control(db_, kept_, "SAVEPOINT joined_unit");
            if (rc != SQLITE_OK) fail(db_, rc);
            savepoint_ = true;
        }
    }
}

std::vector<Record> Connection::query(std::string_view sql, const std::vector<Record>& params) {
    std::vector<Record> rows;
    for_each_row_view(sql, params, [&](const RowView& view) { rows.push_back(view.record()); });
    return rows;
}

void Connection::for_each_row(std::string_view sql, const std::vector<Record>& params,
                              const std::function<void(const Record&)>& each) {
    for_each_row_view(sql, params, [&](const RowView& view) { each(view.record()); });
}

long long Connection::RowView::integer(int c) const { return static_cast<long long>(sqlite3_column_int64(stmt_, c)); }

std::string_view Connection::RowView::text(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c))) : std::string_view();
}

const char* Connection::RowView::name(int c) const { return sqlite3_column_name(stmt_, c); }

Record Connection::RowView::value(int c) const { return column_value(stmt_, c, type(c)); }

Record Connection::RowView::record() const {
    Record row = Record::object();
    for (int c = 0; c < size(); ++c) row[name(c)] = value(c);
    return row;
}

void Connection::for_each_row_view(std::string_view sql, const std::vector<Record>& params,
                                   const std::function<void(const RowView&)>& each) {
    begin_if_writing(sql);
    StatementRun run(db_, kept_, sql);
    sqlite3_stmt* const stmt = run.get();
    if (stmt == nullptr) return;  // only white space or comments
    bind_all(db_, stmt, params);
    RowView view;
    view.stmt_ = stmt;
    while (true) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail(db_, rc);
        // Counted after the step: a statement prepared again for a changed schema (a new column
        // of a "SELECT *") has its new columns only from then on.
        view.types_.resize(static_cast<std::size_t>(sqlite3_column_count(stmt)));
        // The stored types first: reading a column as text may convert SQLite's value.
        for (std::size_t c = 0; c < view.types_.size(); ++c) view.types_[c] = sqlite3_column_type(stmt, static_cast<int>(c));
        each(view);
    }
}

std::optional<Record> Connection::query_one(std::string_view sql, const std::vector<Record>& params) {
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void Connection::execute(std::string_view sql, const std::vector<Record>& params) { query(sql, params); }

void Connection::execute_script(std::string_view sql) {
    note_undo(nullptr);  // a script may undo to a savepoint of its own
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc);
}

long long Connection::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

void Connection::commit() {
    if (joined_) {
        if (!savepoint_) return;
        savepoint_ = false;
        int rc = run_control(db_, kept_, "RELEASE joined_unit");
        if (rc != SQLITE_OK) fail(db_, rc);
        return;
    }
    if (!db_ || sqlite3_get_autocommit(db_)) return;
    int rc = run_control(db_, kept_, "COMMIT");
    if (rc != SQLITE_OK) fail(db_, rc);
}

void Connection::rollback() {
    if (joined_) {
        if (!savepoint_) return;
        savepoint_ = false;
        note_undo(nullptr);
        sqlite3_exec(db_, "ROLLBACK TO joined_unit", nullptr, nullptr, nullptr);
        int rc = sqlite3_exec(db_, "RELEASE joined_unit", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail(db_, rc);
        return;
    }
    if (!db_ || sqlite3_get_autocommit(db_)) return;
    int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc);
}

Connection::ChangeStamp Connection::change_stamp(std::string_view table) {
    ChangeStamp stamp;
    if (!kept_) return stamp;
    // Taken before the versions are read: a write that slips in between only makes the stamp
    // older, never newer than what a read after it sees.
    stamp.writes = undos.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(table_writes_mutex);
        auto it = table_writes.find(std::string(table));
        if (it != table_writes.end()) stamp.writes += it->second;
    }
    // The plain pragmas: their table-valued forms prepare a statement of their own on every run.
    auto data = query_one("PRAGMA data_version");
    auto schema = query_one("PRAGMA schema_version");
    if (!data || !schema) return stamp;
    stamp.data_version = data->at("data_version").get<long long>();
    stamp.schema_version = schema->at("schema_version").get<long long>();
    stamp.connection = kept_->serial;
    return stamp;
}

std::vector<std::string> Connection::column_names(std::string_view table) {
    // Table names come from this program's fixed texts only.
    std::vector<std::string> names;
    for (const auto& row : query("SELECT name FROM pragma_table_info(?)", {Record(std::string(table))}))
        names.push_back(row["name"].get<std::string>());
    return names;
}

namespace {
thread_local JoinedWork* open_joined_work = nullptr;
}  // namespace

JoinedWork::JoinedWork() {
    conn_.emplace(get_connection());
    file_ = conn_->kept_ ? conn_->kept_->file : std::string();
    outer_ = open_joined_work;
    open_joined_work = this;
    open_ = true;
}

JoinedWork::~JoinedWork() noexcept(false) {
    if (open_) open_joined_work = outer_;
    open_ = false;
    conn_.reset();  // commits, or rolls back when left by an exception
}

void JoinedWork::commit() {
    if (open_) open_joined_work = outer_;
    open_ = false;
    conn_->commit();
}

Connection get_connection() {
    std::filesystem::path file = settings().text("database_path");
    const std::string name = std::filesystem::absolute(file).lexically_normal().string();
    if (JoinedWork* work = open_joined_work; work && work->conn_ && !work->file_.empty() && name == work->file_)
        return Connection(Connection::JoinTag{}, work->conn_->db_, work->conn_->kept_);
    std::unique_ptr<Connection::Kept> kept;
    auto& idle = thread_kept.idle;
    // The connection handed back last serves this unit of work: units nested inside another
    // take the others, so the outer work keeps coming back to one connection (whose prepared
    // statements and whose view of the other connections' commits stay warm). Kept connections
    // of another database (the data folder was switched) or of a file that was deleted or
    // replaced are closed on the way.
    for (auto it = idle.begin(); it != idle.end();) {
        if ((*it)->file != name) {
            it = idle.erase(it);
        } else if ((*it)->file_moved()) {
            // Its WAL file still carries the name beside the new database file: written back
            // into the old file and emptied, so the new one never reads the old one's pages.
            sqlite3_wal_checkpoint_v2((*it)->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            it = idle.erase(it);
        } else {
            ++it;
        }
    }
    if (!idle.empty()) {
        kept = std::move(idle.back());
        idle.pop_back();
    }
    if (kept) sqlite3_busy_timeout(kept->db, busy_timeout_ms);
    if (!kept) {
        // A kept connection's file is where it was (checked above); a new one may need its folder.
        if (file.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(file.parent_path(), ec);
            if (ec && !std::filesystem::is_directory(file.parent_path()))
                platform::throw_system_error("Nie można utworzyć folderu bazy danych", file.parent_path(), ec);
        }
        kept = std::make_unique<Connection::Kept>();
        kept->db = open_database(file, false);
        kept->file = name;
        // WAL with a full sync at every commit: a commit that has returned survives a killed
        // process and a power loss, and readers do not hold writers up.
        sqlite3_exec(kept->db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        int rc = sqlite3_exec(kept->db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail(kept->db, rc);
        // After a checkpoint has emptied the log, a log file grown past this is cut back to it.
        sqlite3_exec(kept->db, "PRAGMA journal_size_limit = 16777216", nullptr, nullptr, nullptr);
        // A file that cannot be written (read-only file, folder or medium) opens for reading
        // only without a word; the program cannot work on it, so it says so before any work.
        if (sqlite3_db_readonly(kept->db, "main") == 1)
            throw DbError(db_failure_text(SQLITE_READONLY, file_of(kept->db), "read-only"), SQLITE_READONLY);
    }
    return Connection(kept.release());
}

DbCounts db_counts() {
    DbCounts c;
    c.connections_opened = connections_opened.load(std::memory_order_relaxed);
    c.statements_prepared = statements_prepared.load(std::memory_order_relaxed);
    c.commits = commits_done.load(std::memory_order_relaxed);
    return c;
}

const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_number TEXT,
    seller_nip TEXT,
    company_id INTEGER,
    branch TEXT DEFAULT 'nierozpoznany',
    xml_path TEXT NOT NULL,
    status TEXT NOT NULL,
    ksef_reference TEXT,
    ksef_session_reference TEXT,
    ksef_number TEXT,
    upo_path TEXT,
    error_message TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    sent_at TEXT,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS ksef_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER REFERENCES invoices(id),
    action TEXT NOT NULL,
    status TEXT,
    payload TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS downloaded_invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    direction TEXT DEFAULT 'incoming',
    branch TEXT DEFAULT 'nierozpoznany',
    ksef_number TEXT,
    invoice_number TEXT,
    seller_nip TEXT,
    seller_name TEXT,
    buyer_nip TEXT,
    buyer_name TEXT,
    gross_amount TEXT,
    currency TEXT,
    xml_path TEXT,
    raw_path TEXT,
    status TEXT NOT NULL,
    error_message TEXT,
    qualification TEXT DEFAULT 'niezakwalifikowana',
    qualification_note TEXT,
    qualified_by TEXT,
    qualified_at TEXT,
    downloaded_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS download_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    downloaded_invoice_id INTEGER REFERENCES downloaded_invoices(id),
    action TEXT NOT NULL,
    status TEXT,
    payload TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS companies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nip TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    environment TEXT NOT NULL DEFAULT 'test',
    ksef_base_url TEXT,
    auth_method TEXT NOT NULL DEFAULT 'token',
    token_ciphertext TEXT,
    certificate_path TEXT NOT NULL DEFAULT '',
    private_key_path TEXT NOT NULL DEFAULT '',
    certificate_password_ciphertext TEXT,
    certificate_environment TEXT NOT NULL DEFAULT '',
    license_api_key_ciphertext TEXT,
    active INTEGER NOT NULL DEFAULT 0,
    automation_enabled INTEGER NOT NULL DEFAULT 1,
    prod_send_confirmed INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    talveron_dir TEXT,
    qs_dbf_path TEXT,
    qs_cdx_path TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS company_branches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    talveron_dir TEXT,
    qs_dbf_path TEXT,
    qs_cdx_path TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (company_id, code)
);
CREATE TABLE IF NOT EXISTS email_notifications (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL,
    payload TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS document_archives(invoice_id INTEGER PRIMARY KEY,path TEXT NOT NULL,archived_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS archive_attempts(invoice_id INTEGER PRIMARY KEY,retry_after TEXT NOT NULL);
)SQL";

namespace {

// The company e-mail notice settings and the notices already sent: made when the notices are
// first used, so a database that never used them holds the seven base tables only.
const char* const kNotificationTables = R"SQL(
CREATE TABLE IF NOT EXISTS company_notifications (
    company_id INTEGER PRIMARY KEY REFERENCES companies(id) ON DELETE CASCADE,
    email_to TEXT NOT NULL DEFAULT '',
    notify_validation_error INTEGER NOT NULL DEFAULT 1,
    notify_send_error INTEGER NOT NULL DEFAULT 1,
    notify_success INTEGER NOT NULL DEFAULT 0,
    notify_ksef_events INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS company_notification_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    event_key TEXT NOT NULL,
    event_type TEXT NOT NULL,
    invoice_id INTEGER,
    status TEXT NOT NULL,
    recipient TEXT,
    payload TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(company_id, event_key)
);
)SQL";

struct AddedColumn {
    const char* name;
    const char* definition;  // fixed text of this program, never outside input
};

void add_missing(Connection& db, const char* table, std::initializer_list<AddedColumn> columns) {
    auto present = db.column_names(table);
    for (const auto& c : columns) {
        bool found = false;
        for (const auto& p : present)
            if (p == c.name) found = true;
        if (found) continue;
        db.execute(std::string("ALTER TABLE ") + table + " ADD COLUMN " + c.name + " " + c.definition);
        present.emplace_back(c.name);
    }
}

}  // namespace

void upgrade_schema(Connection& db) {
    const auto stored = db.query_one("PRAGMA user_version");
    if (stored && stored->at("user_version").get<long long>() >= kSchemaVersion) return;
    db.execute_script(SCHEMA);
    auto invoice_columns = db.column_names("invoices");
    auto has_invoice_column = [&](std::string_view n) {
        for (const auto& c : invoice_columns)
            if (c == n) return true;
        return false;
    };
    add_missing(db, "invoices",
                {{"ksef_session_reference", "TEXT"},
                 {"branch", "TEXT DEFAULT 'nierozpoznany'"},
                 {"seller_nip", "TEXT"},
                 {"issue_date", "TEXT"},
                 {"xml_generated_at", "TEXT"},
                 {"first_seen_at", "TEXT"},
                 {"ksef_submitted_at", "TEXT"},
                 {"send_environment", "TEXT"}});
    add_missing(db, "companies",
                {{"environment", "TEXT NOT NULL DEFAULT 'test'"},
                 {"ksef_base_url", "TEXT"},
                 {"auth_method", "TEXT NOT NULL DEFAULT 'token'"},
                 {"token_ciphertext", "TEXT"},
                 {"certificate_path", "TEXT NOT NULL DEFAULT ''"},
                 {"private_key_path", "TEXT NOT NULL DEFAULT ''"},
                 {"certificate_password_ciphertext", "TEXT"},
                 {"certificate_environment", "TEXT NOT NULL DEFAULT ''"},
                 {"license_api_key_ciphertext", "TEXT"},
                 {"active", "INTEGER NOT NULL DEFAULT 0"},
                 {"automation_enabled", "INTEGER NOT NULL DEFAULT 1"},
                 {"qs_write_mode", "TEXT NOT NULL DEFAULT 'legacy'"},
                 {"qs_sql_executable", "TEXT NOT NULL DEFAULT ''"},
                 {"prod_send_confirmed", "INTEGER NOT NULL DEFAULT 0"},
                 {"talveron_dir", "TEXT"},
                 {"qs_dbf_path", "TEXT"},
                 {"qs_cdx_path", "TEXT"}});
    add_missing(db, "company_branches", {{"talveron_dir", "TEXT"}, {"qs_dbf_path", "TEXT"}, {"qs_cdx_path", "TEXT"}});
    if (!has_invoice_column("company_id")) add_missing(db, "invoices", {{"company_id", "INTEGER"}});
    add_missing(db, "downloaded_invoices",
                {{"branch", "TEXT DEFAULT 'nierozpoznany'"},
                 {"raw_path", "TEXT"},
                 {"currency", "TEXT"},
                 {"updated_at", "TEXT"},
                 {"qualification", "TEXT DEFAULT 'niezakwalifikowana'"},
                 {"qualification_note", "TEXT"},
                 {"qualified_by", "TEXT"},
                 {"qualified_at", "TEXT"},
                 {"send_environment", "TEXT"}});
    // The downloaded-invoices window lists the newest row of each KSeF number and qualifies by
    // number: both look rows up by number.
    db.execute(
        "CREATE INDEX IF NOT EXISTS idx_downloaded_ksef_number ON downloaded_invoices(ksef_number, id DESC)");
    db.execute(
        "CREATE INDEX IF NOT EXISTS idx_invoices_company_branch_id ON invoices(company_id, branch, id DESC)");
    db.execute(
        "CREATE INDEX IF NOT EXISTS idx_invoices_company_status_id ON invoices(company_id, status, id DESC)");
    db.execute("CREATE INDEX IF NOT EXISTS idx_logs_invoice_action_id ON ksef_logs(invoice_id, action, id DESC)");
    // Serves the reconciliation that runs before every page of the invoice list: only rows with a
    // KSeF number still missing their submission time are visited.
    // (A database from before KSeF numbers were kept has nothing to reconcile and gets no such index.)
    auto now_invoice_columns = db.column_names("invoices");
    auto has_now = [&](std::string_view n) {
        return std::find(now_invoice_columns.begin(), now_invoice_columns.end(), n) != now_invoice_columns.end();
    };
    if (has_now("ksef_number"))
        db.execute(
            "CREATE INDEX IF NOT EXISTS idx_invoices_unreconciled ON invoices(id) "
            "WHERE ksef_number IS NOT NULL AND ksef_number <> '' "
            "AND (ksef_submitted_at IS NULL OR ksef_submitted_at = '')");
    // Serves the document summary of the invoice list: the entries come in the order of the
    // document key, so grouping needs no sort, and every column the list filters and counts
    // on is in the entry, so the table itself is not read. The key expression must stay
    // exactly the one the summary groups by (InvoiceService::list_invoice_page), or SQLite
    // will not match it: both take it from document_key_sql().
    bool has_all = true;
    for (const char* c : {"ksef_number", "upo_path", "ksef_reference", "error_message", "created_at"})
        if (!has_now(c)) has_all = false;
    if (has_all)
        db.execute(
            "CREATE INDEX IF NOT EXISTS idx_invoices_document ON invoices(company_id, " + document_key_sql() +
            ", ksef_number, status, upo_path, invoice_number, branch, created_at, ksef_reference, error_message)");
    // The newest rows of each view of the invoice list, without walking past the register's
    // other rows or sorting them: the whole company, a branch, and the errors, in-progress and
    // without-UPO views. (The program keeps no query statistics, so SQLite plans the page query
    // from the indexes alone: without these it sorted the company's every row for each page.)
    db.execute("CREATE INDEX IF NOT EXISTS idx_invoices_company_id ON invoices(company_id, id DESC)");
    if (has_now("branch"))
        db.execute(std::string("CREATE INDEX IF NOT EXISTS idx_invoices_company_branch_view ON invoices(company_id, ") +
                   kBranchViewKey + ", id DESC)");
    if (has_now("error_message") && has_now("ksef_number") && has_now("upo_path")) {
        db.execute(std::string("CREATE INDEX IF NOT EXISTS idx_invoices_without_upo ON invoices(company_id, id DESC) WHERE ") +
                   kWithoutUpoViewCondition);
        db.execute(std::string("CREATE INDEX IF NOT EXISTS idx_invoices_errors ON invoices(company_id, id DESC) WHERE ") +
                   kErrorsViewCondition);
        db.execute(
            std::string("CREATE INDEX IF NOT EXISTS idx_invoices_in_progress ON invoices(company_id, id DESC) WHERE ") +
            kInProgressViewCondition);
    }
    db.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
}

void init_db() { init_db({}); }

void init_db(const std::function<void(const std::string& stage)>& stage) {
    auto db = get_connection();
    const auto tell = [&](const std::string& text) {
        if (stage) stage(text);
    };
    bool long_work = false;
    const auto stored = db.query_one("PRAGMA user_version");
    if (!stored || stored->value("user_version", 0LL) < kSchemaVersion) {
        // Also a new database: its tables are made here, which takes no time worth telling.
        if (!db.column_names("invoices").empty()) {
            tell("Aktualizacja bazy danych do nowej wersji programu…");
            long_work = true;
        }
    }
    upgrade_schema(db);
    invoice_summary::ensure(db, [&] {
        const auto n = db.query_one("SELECT COUNT(*) AS n FROM invoices");
        tell("Przygotowanie zestawienia faktur (" + std::to_string(n ? n->value("n", 0LL) : 0LL) + " faktur)…");
        long_work = true;
    });
    invoice_search::ensure(db, [&] {
        tell("Przygotowanie indeksu wyszukiwania faktur…");
        long_work = true;
    });
    if (long_work) {
        // The upgrade and the rebuilds went through the write-ahead log; it goes back into the
        // database file now rather than lying beside it as a large file until the program ends.
        tell("Porządkowanie pliku bazy danych…");
        db.checkpoint_wal(std::chrono::milliseconds(2000));
    }
    // The writes below check foreign keys. Switching the check on and off makes SQLite prepare
    // every statement kept by the connection again, so it is switched on only when something is
    // written: init_db runs before much of the program's work, mostly finding nothing to do.
    bool checking = false;
    auto check_foreign_keys = [&] {
        if (!checking) db.execute("PRAGMA foreign_keys = ON");
        checking = true;
    };

    // First-run company from the settings.
    long long count = db.query_one("SELECT COUNT(*) AS n FROM companies")->at("n").get<long long>();
    std::string nip;
    for (char c : settings().text("ksef_nip"))
        if (c >= '0' && c <= '9') nip += c;
    if (count == 0 && nip.size() == 10) {
        check_foreign_keys();
        db.execute(
            "INSERT INTO companies (nip, name, environment, ksef_base_url, active, enabled) "
            "VALUES (?, ?, 'test', ?, 1, 1)",
            {nip, "Firma z konfiguracji", settings().text("ksef_base_url")});
    }

    // Exactly one active company when none of the enabled ones carries the mark.
    long long active = db.query_one("SELECT COUNT(*) AS n FROM companies WHERE active = 1 AND enabled = 1")
                           ->at("n")
                           .get<long long>();
    if (active == 0) {
        auto first = db.query_one("SELECT id FROM companies WHERE enabled = 1 ORDER BY id ASC LIMIT 1");
        if (first) {
            check_foreign_keys();
            db.execute("UPDATE companies SET active = CASE WHEN id = ? THEN 1 ELSE 0 END", {first->at("id")});
        }
    }
}

void Connection::backup_to(Connection& target, std::chrono::milliseconds retry_every, int attempts,
                           const std::function<void(int attempt)>& on_busy) {
    sqlite3_backup* copy = sqlite3_backup_init(target.db_, "main", db_, "main");
    if (!copy) fail(target.db_, sqlite3_errcode(target.db_));
    // The retries below are the only waiting: no busy handler on top of each of them.
    sqlite3_busy_timeout(db_, 0);
    int rc = SQLITE_OK;
    for (int attempt = 1;; ++attempt) {
        rc = sqlite3_backup_step(copy, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        if (on_busy) on_busy(attempt);
        if (attempt >= attempts) break;
        std::this_thread::sleep_for(retry_every);
    }
    sqlite3_backup_finish(copy);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (rc != SQLITE_DONE) {
        std::string msg = sqlite3_errstr(rc);
        throw DbError(db_failure_text(rc & 0xFF, file_of((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED ? db_ : target.db_), msg), rc & 0xFF);
    }
}

const std::string& document_key_sql() {
    static const std::string key =
        "(CASE WHEN COALESCE(ksef_number, '') <> '' THEN 'k:' || UPPER(TRIM(ksef_number, char(32, 9, 10, 11, 12, 13)))"
        "  WHEN COALESCE(invoice_number, '') <> '' THEN 'n:' || LOWER(COALESCE(branch, '')) || ':' ||"
        "   UPPER(TRIM(invoice_number, char(32, 9, 10, 11, 12, 13)))"
        "  ELSE 'id:' || id END)";
    return key;
}

namespace {

bool derived_objects_present(Connection& db, const std::string& prefix, const std::vector<std::string>& wanted) {
    auto rows = db.query("SELECT name FROM sqlite_master WHERE substr(name, 1, ?) = ?",
                         {static_cast<long long>(prefix.size()), prefix});
    for (const auto& w : wanted) {
        bool found = false;
        for (const auto& r : rows)
            if (text_of(r, "name") == w) found = true;
        if (!found) return false;
    }
    return true;
}

}  // namespace

void ensure_derived_objects(Connection& db, const std::string& prefix, const std::vector<std::string>& wanted,
                            const std::function<std::string()>& schema, const std::function<void()>& before_rebuild) {
    if (derived_objects_present(db, prefix, wanted)) return;
    // Some are missing (first run, an older program, a damaged copy).
    const bool own = !db.in_transaction();
    // A rebuild reads the whole register; a larger page cache for this connection keeps it from
    // going to disk over and over. The connection is kept for later work afterwards: its own
    // cache size comes back at the end, or the cache would grow with the register.
    const auto cache = db.query_one("PRAGMA cache_size");
    const long long cache_size = cache ? cache->at("cache_size").get<long long>() : -2000;
    struct CacheSizeBack {
        Connection& db;
        long long size;
        ~CacheSizeBack() {
            try {
                db.execute("PRAGMA cache_size = " + std::to_string(size));
            } catch (...) {
                // The larger cache stays with this connection: slower to give memory back, no fault.
            }
        }
    } cache_back{db, cache_size};
    db.execute("PRAGMA cache_size = -65536");
    const std::string savepoint = "derived_objects";
    db.execute_script(own ? "BEGIN IMMEDIATE" : "SAVEPOINT " + savepoint);
    try {
        if (!derived_objects_present(db, prefix, wanted)) {
            if (before_rebuild) before_rebuild();
            // Triggers first, then virtual tables (which take their own storage tables with them),
            // then the ordinary tables still there.
            std::vector<Record> old = db.query(
                "SELECT type, name FROM sqlite_master WHERE substr(name, 1, ?) = ? AND type IN ('table', 'trigger') "
                "ORDER BY type = 'table', sql NOT LIKE 'CREATE VIRTUAL TABLE%'",
                {static_cast<long long>(prefix.size()), prefix});
            std::string sql;
            for (const auto& o : old) {
                // Names come from the catalogue; quoted as identifiers.
                std::string quoted = "\"";
                for (char c : text_of(o, "name")) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
                quoted += "\"";
                sql += std::string(text_of(o, "type") == "trigger" ? "DROP TRIGGER IF EXISTS " : "DROP TABLE IF EXISTS ") +
                       quoted + ";\n";
            }
            sql += schema();
            db.execute_script(sql);
        }
        db.execute_script(own ? "COMMIT" : "RELEASE " + savepoint);
    } catch (...) {
        try {
            db.execute_script(own ? "ROLLBACK" : "ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
        } catch (...) {
        }
        throw;
    }
}

void ensure_notification_tables(Connection& db) { db.execute_script(kNotificationTables); }

bool DbError::busy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

bool DbError::names_the_file() const {
    switch (code_) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FULL:
        case SQLITE_IOERR: return true;
        default: return false;
    }
}

std::string db_failure_text(int code, const std::filesystem::path& file, std::string_view sqlite_text) {
    const std::string name = "„" + file.string() + "”";
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "Baza danych " + name +
                   " jest zajęta przez inny program. Zamknij program, który jej używa (na przykład drugą kopię "
                   "VELK KSeF albo narzędzie do baz danych), i spróbuj ponownie.";
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return "Nie można zapisywać w bazie danych " + name +
                   ": plik albo jego folder jest tylko do odczytu. Zezwól na zapis w tym pliku i w jego folderze "
                   "(albo uruchom program z konta, które może w nich zapisywać) i uruchom program ponownie.";
        case SQLITE_CANTOPEN:
            return "Nie można otworzyć bazy danych " + name +
                   ": brak pliku lub folderu albo brak do nich dostępu. Sprawdź ustawienie database_path w pliku "
                   ".env i prawa do folderu danych, potem uruchom program ponownie.";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "Baza danych " + name +
                   " jest uszkodzona albo nie jest bazą programu VELK KSeF. Nie usuwaj jej: przywróć ją z kopii "
                   "zapasowej (VELK_BACKUP_…) albo skontaktuj się z pomocą VELK.";
        case SQLITE_FULL:
            return "Brak miejsca na dysku dla bazy danych " + name + ". Zwolnij miejsce na dysku i spróbuj ponownie.";
        case SQLITE_IOERR:
            return "Błąd odczytu lub zapisu bazy danych " + name +
                   ". Sprawdź, czy dysk (lub udział sieciowy) jest dostępny, i spróbuj ponownie.";
        case SQLITE_CONSTRAINT:
            return "Baza danych " + name + " odrzuciła zapis, który narusza jej reguły (na przykład powtórzony wpis) (" +
                   std::string(sqlite_text) + ")";
        default:
            return "Błąd bazy danych " + name + " (" + std::string(sqlite_text) + ")";
    }
}

DatabaseWaitLimit::DatabaseWaitLimit(std::chrono::milliseconds wait) : previous_(busy_timeout_ms) {
    busy_timeout_ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, kBusyTimeoutMs));
}

DatabaseWaitLimit::~DatabaseWaitLimit() { busy_timeout_ms = previous_; }

bool Connection::checkpoint_wal(std::chrono::milliseconds wait) {
    if (!db_ || !sqlite3_get_autocommit(db_)) return false;  // never inside a transaction
    sqlite3_busy_timeout(db_, static_cast<int>(std::clamp<long long>(wait.count(), 0, 60000)));
    int log_frames = -1, done_frames = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &done_frames);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    return rc == SQLITE_OK;
}

bool checkpoint_database(std::chrono::milliseconds wait) {
    try {
        auto db = get_connection();
        return db.checkpoint_wal(wait);
    } catch (...) {
        return false;
    }
}

}  // namespace velk
