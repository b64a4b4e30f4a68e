#pragma once
// Per-company event notices: the recipient text and four switches of each company, and notices
// mailed at most once per company and event (a failed notice is tried again when the event
// recurs; only a sent one counts as a repeat).
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace velk {

// The stored settings of a company (every column of its row), or the defaults while it has none:
// company_id, email_to "", notify_validation_error 1, notify_send_error 1, notify_success 0,
// notify_ksef_events 0 (no updated_at).
Record get_notification_settings(long long company_id);

struct NotificationSettingsUpdate {
    long long company_id = 0;
    std::string email_to;
    bool notify_validation_error = true;
    bool notify_send_error = true;
    bool notify_success = false;
    bool notify_ksef_events = false;
};

// Stores all six values (the recipient text trimmed) and returns the stored settings.
// A non-empty recipient text without "@" raises ValueError "Podaj poprawny adres e-mail odbiorcy.".
Record save_notification_settings(const NotificationSettingsUpdate& update);

// What is reported about one event; `company` none or empty means the active company.
struct CompanyNotice {
    std::string subject;
    std::string message;
    std::optional<long long> invoice_id;
    std::string invoice_number;
    std::string ksef_number;
    std::optional<Record> company;
    std::string event_key;        // the caller's own key; empty: derived from the event
    std::optional<Record> extra;  // details object added to the body and the stored payload
    bool force = false;           // skips the switch and the repeat test; nothing is stored
};

// Mails the company's notice of an event type ("validation_error", "send_error", "success",
// "ksef_event"). Result: {sent false, reason} when not tried ("Brak adresu e-mail",
// "Powiadomienie wyłączone", "Duplikat powiadomienia"), else {sent, reason ("OK" or the error
// text), to, event_type}. A failed e-mail is answered, never raised; database errors are raised.
Record send_company_notification(const std::string& event_type, const CompanyNotice& notice);

// The forced test notice ("ksef_event") to the company's stored recipient.
// A missing company raises ValueError "Nie znaleziono firmy".
Record send_test_notification(long long company_id);

namespace notifications_detail {
// Creates the two notice tables when missing (after the general database preparation).
void ensure_schema();
// Whether the settings switch the event type on; unknown types are never on.
bool event_enabled(const Record& settings, const std::string& event_type);
// SHA-256 hex of the explicit key, or of "type|invoice id|invoice number|KSeF number|message".
std::string event_key(const std::string& event_type, std::optional<long long> invoice_id,
                      const std::string& invoice_number, const std::string& ksef_number, const std::string& message,
                      const std::string& explicit_key = "");
}  // namespace notifications_detail

}  // namespace velk
