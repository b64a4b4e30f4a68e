#pragma once
// A real SMTP server (tests/fakes/smtp_server.py over Debian's python3-aiosmtpd) run as a
// process of its own for one test; it captures every message it accepts.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "support/temp_dir.hpp"

namespace velk::test {

struct SmtpServerOptions {
    enum class Mode { Plain, StartTls, ImplicitTls };
    Mode mode = Mode::Plain;
    // Server certificate and key (PEM) for StartTls and ImplicitTls.
    std::string cert_pem;
    std::string key_pem;
    // When set, AUTH is required with exactly this user and password.
    std::string user;
    std::string password;
    // Recipient addresses the server refuses with 550.
    std::vector<std::string> refuse_recipients;
};

// One accepted message as the server recorded it.
struct CapturedMail {
    std::string raw;  // the bytes received after DATA
    // mail_from, rcpt_tos, tls, auth_login, ehlo, header_names, headers (decoded by Python's
    // e-mail parser), content_type, charset, body (decoded), body_error, defects.
    Record info;
    std::string header(const std::string& name) const;  // decoded header value, "" when absent
    std::string body() const;                           // decoded body text
};

class SmtpServer {
public:
    explicit SmtpServer(SmtpServerOptions options = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    int port() const { return port_; }
    // Every accepted message so far, in arrival order.
    std::vector<CapturedMail> messages() const;
    // Session events (connect, ehlo, starttls, auth, mail, rcpt, data, quit, lost), in order.
    std::vector<Record> events() const;
    // Waits until `count` events named `name` have been recorded; false on time-out.
    bool wait_for_events(const std::string& name, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace velk::test
