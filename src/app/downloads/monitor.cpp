/*
 * Runs one pass over a period of KSeF invoices, from filling in missing arguments to reporting
 * what was new. check_once holds the company-work lock throughout, resolves each option against
 * the settings, hands the downloader a filter backed by the email_notifications table, and sorts
 * the results into failed and new. New items go either through the summary e-mail or straight to
 * the table, and both roads end in saved rows that the next check reads back through the same
 * filter. Progress leaves through _emit, while the returned record carries the outcome.
 */
#include "app/downloads/monitor.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/ksef/ksef_client.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace velk {

namespace {

// An argument or setting that is absent, empty or 0 counts as not given.
std::string first_text(const std::optional<std::string>& argument, const char* setting, const char* fallback) {
    if (argument && !argument->empty()) return *argument;
    std::string value = settings().text(setting);
    return value.empty() ? std::string(fallback) : value;
}

// A negative value counts as given, because only 0 falls through: -5 is returned unchanged, and
// check_once then clamps it where it serves as the invoice limit.
long long first_whole(const std::optional<long long>& argument, const char* setting, long long fallback) {
    if (argument && *argument != 0) return *argument;
    long long value = settings().whole(setting);
    return value != 0 ? value : fallback;
}

// A path as the platform writes it (the e-mail shows it to people).
std::string shown_path(const std::string& path) { return std::filesystem::path(path).make_preferred().string(); }

// The dash keeps each labelled column of the summary line filled when the downloaded record lacks
// the value.
std::string or_dash(const Record& record, const char* key) {
    std::string value = text_of(record, key);
    return value.empty() ? std::string("-") : value;
}

}  // namespace

// The initialisers depend on the order in which the class declares its members: the lock is taken
// first, then the comma expression runs init_db and yields true, and only then are the downloader
// and the e-mail sender built. The downloader is given the member progress_callback, since cb has
// already been moved from. If a later member throws, the destructor of construction_lock_ releases
// the lock.
KsefInvoiceMonitor::KsefInvoiceMonitor(ProgressCallback cb)
    : construction_lock_(company_work_lock()),
      database_prepared_((init_db(), true)),
      progress_callback(std::move(cb)),
      downloader(progress_callback),
      emailer() {
    // Released by hand because the lock is a member: left locked, it would stay held for the
    // monitor's whole life, not just its construction.
    construction_lock_.unlock();
}

// An empty std::function throws when called, so a monitor built without a callback has to be
// tested here.
void KsefInvoiceMonitor::_emit(const std::string& name, const std::string& status, const Record& payload) {
    if (progress_callback) progress_callback(name, status, payload);
}

// Turning ";" into "," first leaves one separator to search for. Pieces are trimmed and empty ones
// dropped, so "a; b,,c" gives a, b and c, and an empty text gives an empty list.
std::vector<std::string> KsefInvoiceMonitor::_split_recipients(const std::string& text) {
    std::string joined = text;
    std::replace(joined.begin(), joined.end(), ';', ',');
    std::vector<std::string> out;
    size_t start = 0;
    // The last piece has no comma after it, so its end is set to the text's size; start then
    // becomes size + 1, which ends the loop.
    while (start <= joined.size()) {
        size_t comma = joined.find(',', start);
        if (comma == std::string::npos) comma = joined.size();
        std::string piece = text::trim_ascii(std::string_view(joined).substr(start, comma - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        start = comma + 1;
    }
    return out;
}

std::vector<std::string> KsefInvoiceMonitor::_recipients() const {
    std::string source = settings().text("notify_email_to");
    if (source.empty()) source = settings().text("smtp_from");
    return _split_recipients(source);
}

// Only the presence of a row counts, not its status, so a number saved as "found_no_email" is
// treated as announced just like one saved as "sent".
bool KsefInvoiceMonitor::_notification_exists(const std::string& ksef_number) {
    auto db = get_connection();
    return db.query_one("SELECT 1 AS found FROM email_notifications WHERE ksef_number = ? LIMIT 1", {ksef_number})
        .has_value();
}

void KsefInvoiceMonitor::_save_notification(const std::string& ksef_number, const std::string& status,
                                            const Record& downloaded, const std::vector<std::string>& recipients) {
    // A value that is not an object is stored as an empty object, so "downloaded" has the same
    // shape in every row written here.
    Record payload{{"downloaded", downloaded.is_object() ? downloaded : Record::object()},
                   {"recipients", recipients}};
    auto db = get_connection();
    db.execute("INSERT OR IGNORE INTO email_notifications (ksef_number, status, payload) VALUES (?, ?, ?)",
               {ksef_number, status, to_compact(payload)});
}

std::vector<Record> KsefInvoiceMonitor::list_notifications(long long limit) {
    auto db = get_connection();
    return db.query("SELECT * FROM email_notifications ORDER BY id DESC LIMIT ?", {limit});
}

// Pure text building with no database or mail access. Any direction other than "incoming" is
// labelled as issued invoices, and list numbering starts at 1.
std::pair<std::string, std::string> KsefInvoiceMonitor::_build_email(const std::vector<Record>& items,
                                                                     const std::string& direction) {
    const std::string n = std::to_string(items.size());
    std::string subject = "KSeF: nowe faktury (" + n + ")";
    std::vector<std::string> lines;
    lines.push_back("W KSeF znaleziono nowe faktury: " + n);
    lines.push_back(std::string("Typ: ") + (direction == "incoming" ? "otrzymane/zakupowe" : "wystawione/sprzedażowe"));
    lines.push_back("");
    lines.push_back("Lista:");
    int idx = 0;
    for (const Record& item : items) {
        const Record& d = item.contains("downloaded") && item["downloaded"].is_object() ? item["downloaded"]
                                                                                        : Record::object();
        // The XML file is preferred, the raw file stands in when there is none, and a dash is
        // shown when neither path is known.
        std::string file = text_of(d, "xml_path");
        if (file.empty()) file = text_of(d, "raw_path");
        file = file.empty() ? std::string("-") : shown_path(file);
        lines.push_back(std::to_string(++idx) + ". KSeF: " + text_of(item, "ksef_number") +
                        " | Nr faktury: " + or_dash(d, "invoice_number") + " | Sprzedawca: " + or_dash(d, "seller_name") +
                        " | Nabywca: " + or_dash(d, "buyer_name") + " | Brutto: " + or_dash(d, "gross_amount") + " " +
                        text_of(d, "currency") + " | Plik: " + file);
    }
    lines.push_back("");
    lines.push_back("Pliki XML zapisano lokalnie w katalogu " + shown_path("data/downloaded") + ".");
    lines.push_back("To jest automatyczne powiadomienie z KSeF QEV.");
    std::string body;
    // The newline goes before every line but the first, so the body has no trailing line break.
    for (size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
    return {subject, body};
}

Record KsefInvoiceMonitor::check_once(const MonitorCheckOptions& options) {
    // Held until the return, through download, e-mail and saving, so a second check waits and then
    // sees the rows this one wrote.
    std::lock_guard work(company_work_lock());
    // The company active now, applied to the settings under the lock (another piece of work may
    // have switched companies since this monitor was built).
    downloader.client = KsefClient();

    const std::string direction = first_text(options.direction, "monitor_direction", "incoming");
    const std::string subject_type = first_text(options.subject_type, "monitor_subject_type", "Subject2");
    const long long max_invoices = first_whole(options.max_invoices, "monitor_max_invoices", 100);
    const std::string today = time::warsaw_date(time::now());
    const std::string date_to = options.date_to && !options.date_to->empty() ? *options.date_to : today;
    std::string date_from;
    if (options.date_from && !options.date_from->empty()) {
        date_from = *options.date_from;
    } else {
        // The window is counted back from today even when date_to was given: with 7 days and today
        // 2024-05-10, date_from is 2024-05-03.
        const long long days = first_whole(std::nullopt, "monitor_lookback_days", 7);
        date_from = date::format("%F", *time::read_iso_date(today) - date::days(days));
    }

    _emit("monitor_check", "start",
          Record{{"date_from", date_from}, {"date_to", date_to}, {"direction", direction}, {"subject_type", subject_type}});

    // Announced numbers are passed over before the limit counts; what the store holds already
    // is not downloaded again.
    PeriodSelection selection;
    selection.skip = [](const std::string& number) { return _notification_exists(number); };
    selection.reuse_stored = true;
    // The settings hold a long long but the downloader takes an int; clamping before the cast
    // turns -5 into 0 and stops a huge value from wrapping.
    const int limit = static_cast<int>(std::clamp<long long>(max_invoices, 0, std::numeric_limits<int>::max()));
    Record download =
        downloader.download_selected_from_period(date_from, date_to, direction, subject_type, "Invoicing", limit, selection);

    std::vector<Record> items;
    Record failed_numbers = Record::array();
    Record new_numbers = Record::array();
    // A result without a "results" array is handled as an empty list, so the check goes on and
    // reports nothing new.
    const Record results = download.contains("results") && download["results"].is_array() ? download["results"]
                                                                                          : Record::array();
    for (const Record& r : results) {
        if (!r.is_object()) continue;
        const std::string number = text_of(r, "ksef_number");
        // A missing "ok" counts as a failure. Failed numbers get no row in the table, which is
        // what leaves them open to a later check.
        if (!truthy(r.value("ok", Record(false)))) {
            failed_numbers.push_back(number);
            continue;
        }
        // The table is asked again after the download, and a result without a number is dropped
        // because it could not be recorded as announced.
        if (number.empty() || _notification_exists(number)) continue;
        Record downloaded = r.contains("downloaded") && r["downloaded"].is_object() && !r["downloaded"].empty()
                                ? r["downloaded"]
                                : Record::object();
        items.push_back(Record{{"ksef_number", number}, {"downloaded", downloaded}});
        new_numbers.push_back(number);
    }
    // Invoices that could not be downloaded are announced by a later check; say so now rather
    // than let the check look like one that found nothing.
    if (!failed_numbers.empty())
        _emit("monitor_download_errors", "warning",
              Record{{"count", failed_numbers.size()}, {"ksef_numbers", failed_numbers}});
    _emit("monitor_new_found", std::to_string(items.size()), Record{{"new", new_numbers}});

    std::string email_status;
    if (!items.empty() && options.send_email) {
        auto [subject, body] = _build_email(items, direction);
        const std::vector<std::string> recipients = _recipients();
        // Sending comes before saving: if send throws, no row is written and the same invoices
        // remain unannounced for the next check.
        emailer.send(recipients, subject, body);
        for (const Record& item : items)
            _save_notification(text_of(item, "ksef_number"), "sent", item["downloaded"], recipients);
        _emit("monitor_email", "sent", Record{{"count", items.size()}, {"to", recipients}});
        email_status = "sent";
    } else if (!items.empty()) {
        // These rows also close the matter: a later check with e-mail switched on will pass over
        // the same numbers. Their recipient list is empty.
        for (const Record& item : items)
            _save_notification(text_of(item, "ksef_number"), "found_no_email", item["downloaded"], {});
        email_status = "not_sent";
    } else {
        _emit("monitor_email", "no_new_invoices");
        email_status = "skipped";
    }

    Record new_items = Record::array();
    // The items can be moved only here, after the e-mail and the saved rows have read them.
    for (auto& item : items) new_items.push_back(std::move(item));
    return Record{{"checked_period", {{"from", date_from}, {"to", date_to}}},
                  {"direction", direction},
                  {"subject_type", subject_type},
                  {"download_result", download},
                  {"new_count", new_items.size()},
                  {"new_items", new_items},
                  {"email_status", email_status}};
}

}  // namespace velk
