/*
 * Mails notices about a company's invoice events and keeps the settings that decide which of them
 * go out. A notice passes the stored recipient, the event switch and the repeat test before the
 * mail is tried, and the outcome is then stored under a hash that identifies the event. That
 * stored row is what the repeat test of a later notice looks up. The functions that read or write
 * the notice tables prepare the schema first. A failed mail comes back as a result, while setup
 * and database errors are thrown.
 */
#include "app/companies/company_notifications.hpp"
#include "app/settings/engine_errors.hpp"

#include <array>
#include <optional>

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/mail/emailer.hpp"
#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/text.hpp"

namespace velk {

namespace {

// Ties an event type to the settings column that switches it. A new type needs an entry here as
// well as its column, since event_enabled answers false for a type it does not find.
struct EventSwitch {
    const char* event_type;
    const char* column;
};
constexpr std::array<EventSwitch, 4> EVENT_SWITCHES = {{
    {"validation_error", "notify_validation_error"},
    {"send_error", "notify_send_error"},
    {"success", "notify_success"},
    {"ksef_event", "notify_ksef_events"},
}};

constexpr const char* TEST_SUBJECT = "KSeF VELK — wiadomość testowa";
constexpr const char* TEST_MESSAGE =
    "Konfiguracja powiadomień e-mail działa. Ta wiadomość została wysłana z panelu KSeF VELK.";

using text::to_upper_ascii;
using text::trim_ascii;

// Stands in for a missing row without storing one. It uses the column names of the table, so
// event_enabled and the recipient lookup read it just like a stored row.
Record default_settings(long long company_id) {
    Record r = Record::object();
    r["company_id"] = company_id;
    r["email_to"] = "";
    r["notify_validation_error"] = 1;
    r["notify_send_error"] = 1;
    r["notify_success"] = 0;
    r["notify_ksef_events"] = 0;
    return r;
}

Record read_settings(long long company_id) {
    auto conn = get_connection();
    auto row = conn.query_one("SELECT * FROM company_notifications WHERE company_id = ?", {company_id});
    return row ? *row : default_settings(company_id);
}

// The record may come from the caller rather than the database, so the id is taken in several
// forms: 12, 12.0 (cut to a whole number) and " 12 " all give 12. A missing, null or unreadable id
// is refused, because the settings and the repeat test both depend on it.
long long company_id_of(const Record& company) {
    const auto it = company.find("id");
    if (it == company.end() || it->is_null()) throw ValueError("Nie znaleziono firmy");
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    if (auto id = text::parse_whole(trim_ascii(text_of(company, "id")))) return *id;
    throw ValueError("Nie znaleziono firmy");
}

std::string company_text(const Record& company, const char* key) {
    return company.is_object() ? text_of(company, key) : std::string();
}

// The first three lines are there in every notice: a blank name or NIP shows as "-" and a blank
// environment as TEST. The invoice and KSeF number lines appear only when they have a value, so a
// notice without an invoice goes straight on to its message.
std::string notice_body(const Record& company, const CompanyNotice& notice) {
    const std::string name = company_text(company, "name");
    const std::string nip = company_text(company, "nip");
    const std::string environment = company_text(company, "environment");
    std::string body;
    body += "Firma: " + (name.empty() ? std::string("-") : name) + "\n";
    body += "NIP: " + (nip.empty() ? std::string("-") : nip) + "\n";
    body += "Środowisko: " + to_upper_ascii(environment.empty() ? std::string("test") : environment) + "\n";
    if (!notice.invoice_number.empty()) body += "Faktura: " + notice.invoice_number + "\n";
    if (!notice.ksef_number.empty()) body += "Numer KSeF: " + notice.ksef_number + "\n";
    body += "\n";
    body += notice.message;
    // A null or empty details object adds no heading, so the mail never ends with a bare
    // "Szczegóły:".
    if (notice.extra && !notice.extra->is_null() && !notice.extra->empty())
        body += "\n\nSzczegóły:\n" + to_indented(*notice.extra);
    return body;
}

Record not_tried(const char* reason) {
    Record r = Record::object();
    r["sent"] = false;
    r["reason"] = reason;
    return r;
}

}  // namespace

namespace notifications_detail {

void ensure_schema() {
    // Prepared once for each state of the database: asked before every notice, it does its work
    // again only after the schema or the companies may have changed.
    // (init_db's first-run company also depends on two settings.)
    struct Prepared {
        Connection::ChangeStamp stamp;
        std::string nip;
        std::string base_url;
    };
    // Each thread remembers its own preparation, so no lock is needed and every thread prepares at
    // least once.
    thread_local std::optional<Prepared> prepared;
    const std::string nip = settings().text("ksef_nip"), base_url = settings().text("ksef_base_url");
    {
        auto conn = get_connection();
        // The stamp and both settings must all match. A changed ksef_nip alone is enough to run
        // init_db again.
        if (prepared && prepared->stamp == conn.change_stamp("companies") && prepared->nip == nip &&
            prepared->base_url == base_url)
            return;
    }
    init_db();
    auto conn = get_connection();
    ensure_notification_tables(conn);
    // The stamp is taken after the tables are made, so this function's own changes don't make the
    // next call prepare again.
    prepared = Prepared{conn.change_stamp("companies"), nip, base_url};
}

// A column missing from the record counts as switched off, the same as a stored 0.
bool event_enabled(const Record& settings, const std::string& event_type) {
    for (const auto& entry : EVENT_SWITCHES) {
        if (event_type != entry.event_type) continue;
        const auto it = settings.find(entry.column);
        return it != settings.end() && truthy(*it);
    }
    return false;
}

std::string event_key(const std::string& event_type, std::optional<long long> invoice_id,
                      const std::string& invoice_number, const std::string& ksef_number, const std::string& message,
                      const std::string& explicit_key) {
    // An explicit key is hashed alone, without the event type, so two types sent with the same key
    // count as one event of the company.
    if (!explicit_key.empty()) return crypto::sha256_hex(explicit_key);
    // An id of 0 and a missing id give the same key. For example, type "send_error", no id,
    // invoice "FV/1", no KSeF number and message "timeout" hash the text
    // "send_error||FV/1||timeout". The message is part of it, so a different error text for the
    // same invoice is a new event.
    const std::string id = invoice_id && *invoice_id != 0 ? std::to_string(*invoice_id) : std::string();
    return crypto::sha256_hex(event_type + "|" + id + "|" + invoice_number + "|" + ksef_number + "|" + message);
}

}  // namespace notifications_detail

Record get_notification_settings(long long company_id) {
    notifications_detail::ensure_schema();
    return read_settings(company_id);
}

Record save_notification_settings(const NotificationSettingsUpdate& update) {
    notifications_detail::ensure_schema();
    const std::string email_to = trim_ascii(update.email_to);
    // An empty recipient is accepted and silences the company: send_company_notification stops as
    // soon as it finds no address, whatever the switches say.
    if (!email_to.empty() && email_to.find('@') == std::string::npos)
        throw ValueError("Podaj poprawny adres e-mail odbiorcy.");
    {
        auto conn = get_connection();
        conn.execute(
            "INSERT INTO company_notifications (company_id, email_to, notify_validation_error, notify_send_error, "
            "notify_success, notify_ksef_events, updated_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
            "ON CONFLICT(company_id) DO UPDATE SET email_to = excluded.email_to, "
            "notify_validation_error = excluded.notify_validation_error, "
            "notify_send_error = excluded.notify_send_error, notify_success = excluded.notify_success, "
            "notify_ksef_events = excluded.notify_ksef_events, updated_at = CURRENT_TIMESTAMP",
            {update.company_id, email_to, update.notify_validation_error ? 1 : 0, update.notify_send_error ? 1 : 0,
             update.notify_success ? 1 : 0, update.notify_ksef_events ? 1 : 0});
    }
    // Read back so the caller gets the whole row, including the updated_at set by the database.
    return read_settings(update.company_id);
}

Record send_company_notification(const std::string& event_type, const CompanyNotice& notice) {
    notifications_detail::ensure_schema();

    Record company;
    if (notice.company && notice.company->is_object() && !notice.company->empty())
        company = *notice.company;
    else
        company = *get_active_company(true);
    // The id is settled before anything else is read, since the recipient, the switches and the
    // repeat test all belong to one company.
    const long long company_id = company_id_of(company);

    const Record settings = read_settings(company_id);
    const std::string recipient = trim_ascii(text_of(settings, "email_to"));
    // Tested before `force` is looked at, so a forced notice needs a stored address too.
    if (recipient.empty()) return not_tried("Brak adresu e-mail");
    if (!notice.force && !notifications_detail::event_enabled(settings, event_type))
        return not_tried("Powiadomienie wyłączone");

    // The same key serves the repeat test here and the row written after the attempt; it must not
    // change between them.
    const std::string key = notifications_detail::event_key(event_type, notice.invoice_id, notice.invoice_number,
                                                            notice.ksef_number, notice.message, notice.event_key);
    if (!notice.force) {
        // Only a notice that went out is a repeat; a failed one is tried again.
        auto conn = get_connection();
        const auto sent = conn.query_one(
            "SELECT id FROM company_notification_events WHERE company_id = ? AND event_key = ? AND status = 'sent'",
            {company_id, key});
        if (sent) return not_tried("Duplikat powiadomienia");
    }

    const std::string body = notice_body(company, notice);
    std::string status = "sent";
    std::string reason = "OK";
    try {
        EmailSender sender;
        sender.send(std::vector<std::string>{recipient}, notice.subject, body);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        status = "send_error";
        reason = user_error_text(e);
    }

    // A forced notice leaves no row, so the test notice can be sent again and again and never
    // makes a real event look like a repeat.
    if (!notice.force) {
        Record payload = Record::object();
        payload["subject"] = notice.subject;
        payload["message"] = notice.message;
        payload["invoice_number"] = notice.invoice_number;
        payload["ksef_number"] = notice.ksef_number;
        // Missing or null details are stored as an empty object, so a reader of the payload finds
        // an object under "extra" in that case too.
        payload["extra"] = notice.extra && !notice.extra->is_null() ? *notice.extra : Record::object();
        payload["send_reason"] = reason;
        const Record invoice_id = notice.invoice_id ? Record(*notice.invoice_id) : Record();
        auto conn = get_connection();
        // One row per company and event: a sent row stays as it is, a failed one takes the newer attempt.
        conn.execute(
            "INSERT INTO company_notification_events (company_id, event_key, event_type, invoice_id, status, "
            "recipient, payload, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
            "ON CONFLICT(company_id, event_key) DO UPDATE SET event_type = excluded.event_type, "
            "invoice_id = excluded.invoice_id, status = excluded.status, recipient = excluded.recipient, "
            "payload = excluded.payload, created_at = excluded.created_at "
            "WHERE company_notification_events.status <> 'sent'",
            {company_id, key, event_type, invoice_id, status, recipient, to_compact(payload)});
    }

    Record result = Record::object();
    result["sent"] = status == "sent";
    result["reason"] = reason;
    result["to"] = recipient;
    result["event_type"] = event_type;
    return result;
}

// The company is read first, so an unknown id throws before any mail is tried. With `force` set,
// the event type given here does not consult its switch; it only labels the result.
Record send_test_notification(long long company_id) {
    const Record company = get_company(company_id);
    CompanyNotice notice;
    notice.subject = TEST_SUBJECT;
    notice.message = TEST_MESSAGE;
    notice.company = company;
    notice.force = true;
    return send_company_notification("ksef_event", notice);
}

}  // namespace velk
