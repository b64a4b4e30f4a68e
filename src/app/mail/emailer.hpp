#pragma once
// Plain-text e-mail over SMTP: implicit TLS, STARTTLS or a plain session, with login.
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace velk {

// Sending is impossible before any connection: SMTP not configured, no recipient left,
// or a login that would travel unencrypted.
class EmailConfigError : public Error {
public:
    using Error::Error;
};

inline constexpr const char* EMAIL_NOT_CONFIGURED_MESSAGE =
    "Brak konfiguracji SMTP w .env: SMTP_HOST i SMTP_FROM/SMTP_USER.";
inline constexpr const char* EMAIL_NO_RECIPIENT_MESSAGE =
    "Brak adresu odbiorcy. Ustaw NOTIFY_EMAIL_TO w .env.";
inline constexpr const char* EMAIL_PLAIN_LOGIN_MESSAGE =
    "Logowanie SMTP bez szyfrowania jest zablokowane: włącz SMTP_USE_TLS lub SMTP_USE_SSL.";

// The SMTP values a sender works with (the smtp_* settings, taken as they are).
struct SmtpConfig {
    std::string host;
    long long port = 587;
    std::string user;
    std::string password;
    std::string from;  // empty: the user name is the sender
    bool use_tls = true;
    bool use_ssl = false;
};

// One file attached to a message: its name as the recipient sees it, its MIME type
// ("application/pdf"; anything malformed is sent as application/octet-stream) and its bytes.
struct EmailAttachment {
    std::string file_name;
    std::string content_type;
    std::string data;
};

class EmailSender {
public:
    // Reads the smtp_* settings now; later changes of the settings are not seen.
    EmailSender();
    explicit EmailSender(const SmtpConfig& config);

    std::string host;
    long long port = 587;
    std::string user;
    std::string password;
    std::string sender;
    bool use_tls = true;
    bool use_ssl = false;
    // Bound of the connection set-up and of every wait for the server.
    double timeout_seconds = 30.0;

    // True when both the host and the sender are set.
    bool configured() const;

    // Sends one message and returns once the server accepted it. Each recipient text may hold
    // several addresses separated by commas. Every failure is raised.
    void send(const std::vector<std::string>& to, const std::string& subject, const std::string& body) const;
    void send(const std::string& to, const std::string& subject, const std::string& body) const;
    void send(std::initializer_list<std::string> to, const std::string& subject, const std::string& body) const {
        send(std::vector<std::string>(to), subject, body);
    }
    // The same with attachments after the text (multipart/mixed, each part in Base64, its file
    // name as an RFC 2231 parameter), in the given order.
    void send(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
              const std::vector<EmailAttachment>& attachments) const;
};

namespace email_detail {
// Building blocks of the message, exposed for tests.
// Envelope addresses of recipient texts: split at commas outside quotes and angle brackets,
// the address part of "Name <addr>" taken, blanks trimmed, empty entries dropped.
std::vector<std::string> envelope_addresses(const std::string& header_value);
// A header value as RFC 2047 encoded words when it is not plain short ASCII.
std::string encode_header_text(const std::string& value);
// True for "localhost" and literal loopback addresses.
bool is_loopback_host(const std::string& host);
}  // namespace email_detail

}  // namespace velk
