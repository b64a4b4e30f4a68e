#pragma once
// Purchase-invoice downloads: the store of invoices fetched from KSeF (files filed by direction
// and branch, a `downloaded_invoices` row and a `download_logs` journal row each) and the KSeF
// download runs (one invoice by KSeF number, one metadata answer, every page of a query, a period).
//
// Every operation is a blocking call on the caller's thread; nothing here starts a thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "app/sending/automation_types.hpp"
#include "app/ksef/ksef_client.hpp"
#include "platform/error.hpp"
#include "common/json_text.hpp"
#include "common/time.hpp"

namespace velk {

// An operation of the store that cannot finish (no free file name).
class DownloadStoreError : public Error {
public:
    using Error::Error;
};

// One `downloaded_invoices` row, every column by name.
using DownloadedInvoiceRecord = Record;
// The seven summary values of a downloaded FA(3) document, or an empty object.
using DownloadedInvoiceSummary = Record;

class DownloadService {
public:
    DownloadService() = default;

    // Files the content (a new file, never replacing one) and records it with its journal row and
    // the KSeF environment it came from (`environment`; empty: the active company's), which the
    // verification link of its PDF names.
    DownloadedInvoiceRecord save_downloaded_content(const std::string& ksef_number, std::string_view content,
                                                    const std::string& content_type = "",
                                                    const std::string& direction = "incoming",
                                                    const std::string& environment = "");
    // Every row, highest id first.
    std::vector<DownloadedInvoiceRecord> list_downloaded();
    // The newest row of each KSeF number (a row without a number stands alone), highest id first,
    // all of them or at most `limit`; the qualification columns come from the number's latest
    // qualified row, so a number downloaded again keeps the decision made about it.
    std::vector<DownloadedInvoiceRecord> list_latest_downloaded(std::optional<std::size_t> limit = std::nullopt);
    // The same rows, all of them, handed to `row` one at a time and none kept (a store of any size).
    void for_each_latest_downloaded(const std::function<void(const DownloadedInvoiceRecord&)>& row);
    // NotFoundError "Nie znaleziono pobranej faktury" when there is no such row.
    DownloadedInvoiceRecord get(long long downloaded_id);
    // ValueError "Nieprawidłowa kwalifikacja faktury"; NotFoundError for an id without a row.
    DownloadedInvoiceRecord set_qualification(long long downloaded_id, const std::string& qualification,
                                              const std::string& qualified_by = "", const std::string& note = "");
    // The same for every row of the row's KSeF number (one journal row each), in one unit of
    // work; a row without a number alone. Returns the given row read again.
    DownloadedInvoiceRecord set_qualification_by_ksef_number(long long downloaded_id, const std::string& qualification,
                                                             const std::string& qualified_by = "",
                                                             const std::string& note = "");
    // The newest row with this KSeF number whose direction files the same way ("incoming" or
    // anything else) and whose stored file is still on disk; none otherwise.
    std::optional<DownloadedInvoiceRecord> find_stored(const std::string& ksef_number,
                                                       const std::string& direction = "incoming");

    // ---------------------------------------------------------------- building blocks
    static std::filesystem::path _downloads_root(const std::string& detected_branch);
    static bool _looks_like_xml(std::string_view content, const std::string& content_type);
    static std::string _safe_name(const std::string& value);
    static std::filesystem::path _unique_path(const std::filesystem::path& path);
    static std::string _strip_ns(const std::string& tag);
    static std::string _find_text(const xmlNode* root, const std::vector<std::string>& names);
    static const xmlNode* _first_subject(const xmlNode* root, const std::string& subject_name);
    static DownloadedInvoiceSummary _extract_invoice_summary(std::string_view content);
    static std::string _detect_branch(const std::string& invoice_number);

    // Longest stem of a stored file, in UTF-8 bytes: room is left for "_9999", the suffix and the
    // file system's 255-byte limit on a name.
    static constexpr std::size_t kMaxStemBytes = 200;
    static constexpr int kMaxNumber = 9999;
};

// What a period run may leave out: numbers the caller has handled already and invoices the store
// holds already.
struct PeriodSelection {
    // Numbers for which this is true are passed over while the metadata pages are read; they do
    // not count towards max_invoices, so newer invoices are reached however many are behind them.
    std::function<bool(const std::string&)> skip;
    // An invoice already stored (same KSeF number and direction, file still on disk) is taken
    // from the store instead of being downloaded and stored again.
    bool reuse_stored = false;
};

// One KSeF login of a run: the access token and, when KSeF gave one, the refresh token.
struct DownloadLogin {
    std::string access_token;
    std::string refresh_token;
};

class KsefDownloadAutomation {
public:
    explicit KsefDownloadAutomation(ProgressCallback progress_callback = nullptr);

    KsefClient client;
    DownloadService downloads;
    ProgressCallback progress_callback;

    // Every wait of a run (authentication polling, Retry-After, the pause between invoices)
    // goes through this; tests make it instant. It may throw velk::Cancelled to stop the run.
    Sleeper sleeper;
    // KSeF finishes a login asynchronously (100, then 200 or a failure code).
    int auth_poll_attempts = 30;
    double auth_poll_interval_seconds = 1.0;
    // Answers 429: wait Retry-After (this when it is missing) and ask again, at most this many
    // times per request; a wait longer than the longest allowed ends the request with its error.
    int max_rate_limit_retries = 8;
    double default_retry_after_seconds = 5.0;
    double max_retry_after_seconds = 300.0;

    // ---------------------------------------------------------------- runs
    std::string get_access_token();
    // {"downloaded", "content_type", "size"}
    Record download_by_ksef_number(const std::string& ksef_number, const std::string& direction = "incoming");
    // KSeF's metadata answer, unchanged; the page is large enough for `limit` records.
    Record query_metadata(const Record& payload, int limit = 20);
    // {"metadata", "count", "results"[, "message"]}
    Record download_from_metadata_query(const Record& payload, int limit = 20,
                                        const std::string& direction = "incoming");
    // BulkDownloadResult {"metadata_pages", "found_ksef_numbers", "downloaded_ok", "downloaded_error", "results"}
    Record download_all_from_metadata_query(const Record& payload, int max_invoices = 500, int max_pages = 20,
                                            const std::string& direction = "incoming", double delay_seconds = 0.25);
    Record download_all_from_period(const std::string& date_from, const std::string& date_to,
                                    const std::string& direction = "incoming",
                                    const std::string& subject_type = "Subject2",
                                    const std::string& date_type = "Invoicing", int max_invoices = 500);
    // The same run with a selection: the BulkDownloadResult gains "skipped" (numbers passed over)
    // and "reused" (invoices taken from the store); reused items carry "reused": true.
    Record download_selected_from_period(const std::string& date_from, const std::string& date_to,
                                         const std::string& direction, const std::string& subject_type,
                                         const std::string& date_type, int max_invoices,
                                         const PeriodSelection& selection);

    // ---------------------------------------------------------------- readers of KSeF answers
    static std::string _extract_token(const Record& data, const std::string& key);
    static std::optional<long long> _status_code(const Record& data);
    static std::vector<std::string> _extract_ksef_numbers(const Record& answer);
    static std::optional<std::string> _extract_continuation_token(const Record& answer);

    // The period's date-range values: a bare date gets its day's first or last second with the
    // Europe/Warsaw offset of that day; a text with "T" stays as it is.
    static std::string _period_start(const std::string& date_from);
    static std::string _period_end(const std::string& date_to);
    // The instant a date-range value stands for, as the run reads it: a text without an offset
    // is Warsaw time, as KSeF reads it; none when it is no date-time.
    static std::optional<time::TimePoint> _period_instant(const std::string& value);
    // Consecutive windows of at most three months covering [from, to]; one window with the
    // values unchanged when either cannot be read as a date-time.
    static std::vector<std::pair<std::string, std::string>> _period_windows(const std::string& from,
                                                                            const std::string& to);

    // Nesting depth beyond which the answer walks stop descending.
    static constexpr int kMaxAnswerDepth = 64;
    // KSeF's page size bounds for metadata queries.
    static constexpr int kMinPageSize = 10;
    static constexpr int kMaxPageSize = 250;

private:
    void _emit(const std::string& name, const std::string& status, const Record& payload = Record());
    DownloadLogin _login();
    void _ensure_public_key();
    // Runs one KSeF request, waiting out 429 answers; with `login`, a 401 refreshes the access
    // token once (or logs in again) and asks again.
    template <typename Fn>
    auto _call(Fn&& fn, DownloadLogin* login = nullptr) -> decltype(fn(std::string()));
    void _renew(DownloadLogin& login);
    Record _store(const std::string& ksef_number, const Record& answer, const std::string& direction);
    Record _paged_run(const std::vector<Record>& payloads, int max_invoices, int max_pages,
                      const std::string& direction, double delay_seconds,
                      const PeriodSelection* selection = nullptr);
    static std::vector<Record> _period_payloads(const std::string& date_from, const std::string& date_to,
                                                const std::string& subject_type, const std::string& date_type);
};

}  // namespace velk
