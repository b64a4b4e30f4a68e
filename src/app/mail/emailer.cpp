/*
 * Sends e-mail over SMTP: it checks the settings and addresses, builds the whole MIME message in
 * memory, and only then opens a connection and goes through the dialogue with the server. A
 * session object owns the socket and the TLS state; helpers before it encode headers, and those
 * after it read the server's capabilities, log in and build the body. A failed read, write or
 * handshake marks the session unusable, which later decides whether a polite goodbye is still
 * tried. Refusals by the server become SmtpError, while connection trouble becomes an OS, timeout
 * or system-call error.
 */
#include "app/mail/emailer.hpp"
#include "platform/system_error.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>

#include "app/settings/config.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "platform/socket.hpp"

namespace velk {

namespace {

using text::to_lower_ascii;
using text::to_upper_ascii;
using text::trim_ascii;

bool is_ascii(std::string_view text) {
    // The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
    // negative and pass the test.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The address part of "Name <addr>", or the whole trimmed text.
std::string address_of(const std::string& entry) {
    const auto open = entry.rfind('<');
    const auto close = entry.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open)
        return trim_ascii(entry.substr(open + 1, close - open - 1));
    return trim_ascii(entry);
}

// Splits at commas that stand outside double quotes and angle brackets.
std::vector<std::string> split_addresses(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    int angle = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside quotes a backslash and the character after it are copied together, so an escaped
        // quote does not end the quoted part.
        if (quoted && c == '\\' && i + 1 < text.size()) {
            current += c;
            current += text[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        else if (!quoted && c == '<') ++angle;
        else if (!quoted && c == '>' && angle > 0) --angle;
        if (c == ',' && !quoted && angle == 0) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last piece is added even when empty, so an empty text gives one empty entry; callers
    // drop such entries themselves.
    parts.push_back(current);
    return parts;
}

// Encoded words of at most 75 characters, never splitting a UTF-8 sequence, folded.
std::string encoded_words(const std::string& value) {
    // With 10 characters of prefix and 2 of suffix, 60 Base64 characters make a word of 72, within
    // the limit of 75.
    constexpr std::size_t max_chunk = 45;  // 45 bytes -> 60 Base64 characters
    std::string out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t end = std::min(value.size(), pos + max_chunk);
        // Steps back while the next chunk would begin with a UTF-8 continuation byte. If a
        // two-byte letter occupies bytes 44 and 45, end moves from 45 to 44. The bound pos + 1
        // keeps at least one byte per chunk, so the outer loop ends even on malformed input.
        while (end < value.size() && end > pos + 1 &&
               (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
            --end;
        // Mail readers drop the folding space between two adjacent encoded words, so the text
        // joins up again without a gap.
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + crypto::base64_encode(std::string_view(value).substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

// One address entry of From or To: a non-ASCII display name becomes encoded words,
// the address itself stays as it is.
std::string encode_address_entry(const std::string& entry) {
    const std::string trimmed = trim_ascii(entry);
    if (is_ascii(trimmed)) return trimmed;
    const auto open = trimmed.rfind('<');
    const auto close = trimmed.rfind('>');
    // Without a usable bracket pair there is no display name to encode; the non-ASCII characters
    // belong to the address and stay.
    if (open == std::string::npos || close == std::string::npos || close < open) return trimmed;
    std::string name = trim_ascii(trimmed.substr(0, open));
    // Quotes are syntax only outside encoded words; left in, they would show up as part of the
    // name.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    const std::string address = trimmed.substr(open);
    if (name.empty()) return address;
    return encoded_words(name) + " " + address;
}

std::string encode_address_header(const std::string& value) {
    std::string out;
    for (const auto& part : split_addresses(value)) {
        if (trim_ascii(part).empty()) continue;
        if (!out.empty()) out += ",\r\n ";
        out += encode_address_entry(part);
    }
    return out;
}

std::string rfc5322_date(std::time_t now) {
    // Names come from fixed tables because the mail date format requires English, while strftime
    // would follow the locale.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&now, &local);
    // The offset becomes minutes, and its sign is taken before labs removes it. For -12600 seconds
    // this gives -210, then '-' and 210, printed as -0330.
    long offset = local.tm_gmtoff / 60;
    const char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday],
                  local.tm_mday, months[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, sign, offset / 60, offset % 60);
    return buffer;
}

// Joins the current time, a random part and a domain. The sender's domain is used only if it
// consists of letters, digits, dots and hyphens; otherwise the fixed name stays, so odd characters
// cannot break the header.
std::string message_id(const std::string& sender_address) {
    std::string domain = "velk-ksef.local";
    const auto at = sender_address.rfind('@');
    if (at != std::string::npos && at + 1 < sender_address.size()) {
        const std::string candidate = sender_address.substr(at + 1);
        bool plain = true;
        for (unsigned char c : candidate)
            if (!(std::isalnum(c) || c == '.' || c == '-')) plain = false;
        if (plain) domain = candidate;
    }
    const std::string id = crypto::random_hex(16);
    return "<" + std::to_string(std::time(nullptr)) + "." + id + "@" + domain + ">";
}

// Cuts the Base64 text into lines of 76 characters, the MIME maximum. Each line, including the
// last, ends with CRLF, which the boundary lines and the final dot of DATA rely on. Empty data
// gives no line at all.
std::string base64_lines(const std::string& data) {
    const std::string encoded = crypto::base64_encode(data);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
    return out;
}

// A host name with other characters, such as an underscore, is replaced by "localhost", since it
// goes straight into the EHLO command.
std::string ehlo_name() {
    const std::string text = platform::host_name();
    if (text.empty()) return "localhost";
    for (unsigned char c : text)
        if (!(std::isalnum(c) || c == '.' || c == '-')) return "localhost";
    return text;
}

// Reading the OpenSSL error queue also empties it, so a second call straight afterwards returns an
// empty text.
std::string openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

using SigpipeGuard = platform::BrokenPipeGuard;

// A whole server answer, possibly of several lines. The lines are stored without their codes, and
// text() puts the code back once at the front for error messages.
struct Reply {
    int code = 0;
    std::vector<std::string> lines;
    std::string text() const {
        std::string joined = std::to_string(code);
        for (const auto& line : lines) joined += " " + line;
        return joined;
    }
};

// Marks trouble in the SMTP dialogue itself, such as a refusal, a malformed answer or a missing
// extension, as distinct from a failing connection.
class SmtpError : public Error {
public:
    using Error::Error;
};

// One SMTP connection over a socket, optionally switched to TLS.
class SmtpSession {
public:
    SmtpSession(std::string host, long long port, double timeout_seconds)
        : host_(std::move(host)), port_(port), timeout_(timeout_seconds) {}
    ~SmtpSession() { close(); }
    // The session frees raw OpenSSL pointers in close(), so a copy would free them a second time.
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;

    void connect() {
        const std::string port_text = std::to_string(port_);
        // Socket errors are translated here so that callers can tell a timeout, which has its own
        // type, from an unknown name or another failure.
        try {
            socket_ = platform::TcpSocket::connect(host_, port_, timeout_);
        } catch (const platform::TcpSocket::ConnectError& e) {
            using Failure = platform::TcpSocket::ConnectFailure;
            if (e.failure == Failure::name_not_found)
                throw OSError("Nie można odnaleźć serwera SMTP " + host_ + ": " + e.detail + " (name resolution failed)");
            if (e.failure == Failure::timed_out)
                throw TimeoutError("Przekroczono czas połączenia z serwerem SMTP " + host_ + ":" + port_text +
                                   " (connection timed out)");
            throw OSError("Nie można połączyć się z serwerem SMTP " + host_ + ":" + port_text + " (" + e.detail + ")");
        }
    }

    bool open() const { return socket_.is_open(); }
    // The socket can still be open after a failed read or write, but the dialogue is then out of
    // step, so both conditions are needed.
    bool usable() const { return socket_.is_open() && usable_; }
    bool secure() const { return ssl_ != nullptr; }

    // Switches the connection to TLS, checking the certificate chain and the name against the host.
    void start_tls() {
        // Anything the server sent before the handshake must not be read as a later reply.
        buffer_.clear();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) fail_tls("SSL_CTX_new");
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // With peer verification on and no callback, a bad chain makes SSL_connect itself fail,
        // before a command or password is sent over TLS.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        // A bundle named in the environment is loaded explicitly, so a file that cannot be read
        // stops the handshake with an error. An empty variable counts as unset.
        const char* bundle = std::getenv("SSL_CERT_FILE");
        if (bundle && *bundle) {
            if (SSL_CTX_load_verify_locations(ctx_, bundle, nullptr) != 1) fail_tls("CA bundle");
        } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
            fail_tls("CA store");
        }
        ssl_ = SSL_new(ctx_);
        if (!ssl_) fail_tls("SSL_new");
        std::string name = host_;
        // An IPv6 host may be written in brackets; "[::1]" becomes "::1", the form the address
        // check and the certificate comparison expect.
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        // Only the presence of a result matters here: it tells that the name is an IP literal.
        // Whether the address is loopback plays no part.
        const bool literal_ip = platform::ip_literal_is_loopback(name).has_value();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        // A certificate for "*.example.org" can still match, but one with a pattern such as
        // "mail*.example.org" cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is compared with the IP entries of the certificate, a name with its DNS
        // entries. The server name extension is set only for names, as it does not carry
        // addresses.
        if (literal_ip) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) fail_tls("IP");
        } else {
            if (SSL_set1_host(ssl_, name.c_str()) != 1) fail_tls("host");
            SSL_set_tlsext_host_name(ssl_, name.c_str());
        }
        // OpenSSL only borrows the descriptor; socket_ stays its owner and closes it.
        SSL_set_fd(ssl_, socket_.native_handle());
        // Old entries are removed so that the detail reported below belongs to this handshake.
        ERR_clear_error();
        SigpipeGuard guard;
        if (SSL_connect(ssl_) != 1) {
            // Keeps quit() from sending a command and close() from calling SSL_shutdown on a
            // handshake that failed.
            usable_ = false;
            const long verify = SSL_get_verify_result(ssl_);
            // The certificate result is looked at first because it names the cause more exactly
            // than errno or the error queue.
            if (verify != X509_V_OK)
                throw OSError("Weryfikacja certyfikatu serwera SMTP " + host_ + " nie powiodła się: " +
                              X509_verify_cert_error_string(verify) + " (TLS certificate verify failed)");
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw TimeoutError("Przekroczono czas negocjacji TLS z serwerem SMTP (TLS handshake timed out)");
            const std::string detail = openssl_errors();
            throw OSError("Nie udało się nawiązać połączenia TLS z serwerem SMTP " + host_ +
                          (detail.empty() ? std::string() : ": " + detail) + " (TLS handshake failed)");
        }
    }

    void send_line(const std::string& line) { write_all(line + "\r\n"); }

    // Repeats until all bytes are out, since one call may accept only a part. It returns normally
    // only when everything was handed over; otherwise it throws.
    void write_all(const std::string& data) {
        SigpipeGuard guard;
        std::size_t done = 0;
        while (done < data.size()) {
            long n;
            // Cleared before each call so that io_failure can take zero to mean a closed
            // connection rather than a leftover system error.
            errno = 0;
            if (ssl_) {
                ERR_clear_error();
                // SSL_write takes an int length, so a piece is capped at 1 << 20 bytes; a 3 MiB
                // message needs at least three rounds.
                n = SSL_write(ssl_, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)));
            } else {
                n = socket_.send_some(data.data() + done, data.size() - done);
            }
            if (n <= 0) {
                // An interrupted plain send moved no data and can simply be repeated.
                if (!ssl_ && n < 0 && errno == EINTR) continue;
                io_failure("wysyłania do");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Collects lines until one has no '-' after its code: "250-SIZE" is followed by more, "250 OK"
    // or a bare "250" ends the reply. The code of the last line is the one kept.
    Reply read_reply() {
        Reply reply;
        while (true) {
            const std::string line = read_line();
            if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
                !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2]))) {
                // After a line without a three-digit code the position in the dialogue is unknown,
                // so the session is not used further.
                usable_ = false;
                throw SmtpError("Niepoprawna odpowiedź serwera SMTP: " + line);
            }
            const int code = std::stoi(line.substr(0, 3));
            reply.code = code;
            reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
            if (line.size() == 3 || line[3] != '-') return reply;
        }
    }

    // Sends one line and waits for its full reply, so commands and answers stay paired. The line
    // must not contain a line break, because the server would read it as two commands.
    Reply command(const std::string& line) {
        send_line(line);
        return read_reply();
    }

    // Best-effort QUIT; the answer is awaited but not judged.
    void quit() {
        if (!usable()) return;
        // Errors are swallowed because send() calls this while another exception is being handled,
        // and a new one would replace the real cause.
        try {
            command("QUIT");
        } catch (const std::exception&) {
        }
    }

    // The order matters: the TLS goodbye needs the open socket, so the socket goes last. Resetting
    // the pointers lets the destructor call this again after an explicit close without a double
    // free.
    void close() {
        if (ssl_) {
            if (usable_) {
                SigpipeGuard guard;
                SSL_shutdown(ssl_);
            }
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (ctx_) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        socket_.close();
    }

private:
    [[noreturn]] void fail_tls(const std::string& step) {
        usable_ = false;
        throw OSError("Błąd przygotowania TLS (" + step + "): " + openssl_errors());
    }

    [[noreturn]] void io_failure(const std::string& what) {
        usable_ = false;
        // Saved at once, because building the message strings can change errno.
        const int error = errno;
        // On a socket with a time limit an expired wait shows up as EAGAIN or EWOULDBLOCK, hence
        // the timeout error.
        if (error == EAGAIN || error == EWOULDBLOCK)
            throw TimeoutError("Przekroczono czas oczekiwania na serwer SMTP " + host_ + " (timed out)");
        if (error != 0)
            throw SystemCallError("Błąd " + what + " serwera SMTP " + host_ + ": " + platform::system_error_text(error),
                                  std::error_code(error, std::generic_category()));
        const std::string detail = openssl_errors();
        throw OSError("Serwer SMTP " + host_ + " zamknął połączenie" + (detail.empty() ? "" : ": " + detail) +
                      " (connection closed)");
    }

    // Returns one line without its CRLF. Bytes received beyond it stay in buffer_ for the next
    // call, since a single read may bring several reply lines.
    std::string read_line() {
        std::string line;
        while (true) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            // Bounds memory when a server keeps sending without a line end. The test runs before
            // each read of up to 4096 bytes, so the buffer cannot exceed 64 KiB by more than that.
            if (buffer_.size() > 64 * 1024) {
                usable_ = false;
                throw SmtpError("Zbyt długa linia odpowiedzi serwera SMTP");
            }
            char chunk[4096];
            long n;
            errno = 0;
            if (ssl_) {
                ERR_clear_error();
                n = SSL_read(ssl_, chunk, sizeof chunk);
            } else {
                n = socket_.receive_some(chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) io_failure("odbioru od");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string host_;
    long long port_;
    double timeout_;
    platform::TcpSocket socket_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    // Goes from true to false on failure and is not set back; a new attempt needs a new session.
    bool usable_ = true;
    std::string buffer_;
};

// What the server offered in its latest EHLO answer. Mechanism names are in upper case, because
// parse_ehlo converts each line before splitting it.
struct Extensions {
    bool starttls = false;
    bool smtputf8 = false;
    std::vector<std::string> auth;
};

Extensions parse_ehlo(const Reply& reply) {
    Extensions ext;
    // Starts at 1 because the first line of the answer is the server's greeting, not an extension.
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        const std::string line = to_upper_ascii(trim_ascii(reply.lines[i]));
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "STARTTLS") ext.starttls = true;
        else if (keyword == "SMTPUTF8") ext.smtputf8 = true;
        else if (keyword == "AUTH" || keyword.rfind("AUTH=", 0) == 0) {
            // Handles the older spelling with an equals sign: "AUTH=LOGIN PLAIN" yields LOGIN here
            // and PLAIN from the loop below.
            if (keyword.size() > 5) ext.auth.push_back(keyword.substr(5));
            std::string mech;
            while (words >> mech) ext.auth.push_back(mech);
        }
    }
    return ext;
}

bool offers(const Extensions& ext, const std::string& mechanism) {
    for (const auto& m : ext.auth)
        if (m == mechanism) return true;
    return false;
}

Extensions ehlo(SmtpSession& session, const std::string& name) {
    const Reply reply = session.command("EHLO " + name);
    if (reply.code != 250) throw SmtpError("Serwer SMTP odrzucił EHLO: " + reply.text());
    return parse_ehlo(reply);
}

// Prefers PLAIN, which needs one exchange, over LOGIN, which asks for user and password in turn.
// In LOGIN each step runs only after a 334, so an early refusal falls through to the final check
// and is reported with its own text.
void login(SmtpSession& session, const Extensions& ext, const std::string& user, const std::string& password) {
    Reply reply;
    if (offers(ext, "PLAIN")) {
        // The two zero bytes separate the fields. The first is built as a one-character string
        // because a "\0" literal would convert to an empty one.
        reply = session.command("AUTH PLAIN " + crypto::base64_encode(std::string(1, '\0') + user + '\0' + password));
    } else if (offers(ext, "LOGIN")) {
        reply = session.command("AUTH LOGIN");
        if (reply.code == 334) reply = session.command(crypto::base64_encode(user));
        if (reply.code == 334) reply = session.command(crypto::base64_encode(password));
    } else {
        throw SmtpError("Serwer SMTP nie oferuje logowania AUTH PLAIN ani AUTH LOGIN.");
    }
    if (reply.code != 235) throw SmtpError("Serwer SMTP odrzucił logowanie: " + reply.text());
}

// Doubles a dot at the start of a line, so "a\r\n.b" becomes "a\r\n..b". The server removes it
// again; undoubled, a line with a lone dot would end the message early.
std::string dot_stuffed(const std::string& message) {
    std::string out;
    out.reserve(message.size() + 16);
    bool line_start = true;
    for (char c : message) {
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = c == '\n';
    }
    return out;
}

bool mime_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

// A MIME type of the form type/subtype made of token characters, else application/octet-stream.
std::string checked_content_type(const std::string& type) {
    const auto slash = type.find('/');
    // Both sides of the slash must be non-empty. A second slash fails the loop below, as do spaces
    // and line breaks, so "text/" or "application/pdf; x=1" falls back to the default type.
    bool ok = slash != std::string::npos && slash > 0 && slash + 1 < type.size();
    for (std::size_t i = 0; ok && i < type.size(); ++i)
        if (i != slash && !mime_token_char(static_cast<unsigned char>(type[i]))) ok = false;
    return ok ? to_lower_ascii(type) : "application/octet-stream";
}

// name="value" for plain short ASCII, else the RFC 2231 form name*=utf-8''percent-encoded.
std::string mime_parameter(const std::string& name, const std::string& value) {
    // Quotes and backslashes are missing from the plain set, as they would need escaping inside
    // the quoted form. The name "ż.pdf" is sent as %C5%BC.pdf, and a line break becomes %0D%0A
    // rather than ending the header.
    bool plain = value.size() <= 60 && !value.empty();
    for (unsigned char c : value)
        if (!(std::isalnum(c) || std::strchr(" !#$%&'()*+,-.:;=?@[]^_`{|}~", c))) plain = false;
    if (plain) return name + "=\"" + value + "\"";
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : value) {
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return name + "*=utf-8''" + encoded;
}

// The result begins with a Content-Type header and the blank line that ends the message headers,
// so the caller must append it directly after its last header.
std::string multipart_body(const std::string& body, const std::vector<EmailAttachment>& attachments) {
    const auto random = crypto::random_bytes(12);
    // The prefix of 7 characters and 24 hex digits give 31, below the MIME limit of 70. The '=' is
    // why the parameter has to be quoted.
    std::string boundary = "=_velk_";
    static const char* hex = "0123456789abcdef";
    for (auto b : random) {
        boundary += hex[b >> 4];
        boundary += hex[b & 15];
    }
    std::string out = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\n";
    out += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += base64_lines(body);
    for (const auto& a : attachments) {
        out += "--" + boundary + "\r\n";
        out += "Content-Type: " + checked_content_type(a.content_type) + "; " + mime_parameter("name", a.file_name) + "\r\n";
        out += "Content-Disposition: attachment; " + mime_parameter("filename", a.file_name) + "\r\n";
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        out += base64_lines(a.data);
    }
    // The trailing "--" marks the end of the last part.
    out += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace

namespace email_detail {

std::vector<std::string> envelope_addresses(const std::string& header_value) {
    std::vector<std::string> result;
    for (const auto& part : split_addresses(header_value)) {
        const std::string address = address_of(part);
        if (!address.empty()) result.push_back(address);
    }
    return result;
}

std::string encode_header_text(const std::string& value) {
    // Up to 900 characters plus the field name stay below the mail line limit of 998. Text
    // containing "=?" is encoded although it is ASCII, since a reader could otherwise take it for
    // an encoded word.
    const bool plain = is_ascii(value) && value.size() <= 900 && value.find("=?") == std::string::npos;
    return plain ? value : encoded_words(value);
}

// Decides by the text alone, without resolving names: an ordinary host name counts as remote even
// if it points to this machine.
bool is_loopback_host(const std::string& host) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const std::string lower = to_lower_ascii(name);
    if (lower == "localhost" || lower == "localhost.") return true;
    return platform::ip_literal_is_loopback(name).value_or(false);
}

}  // namespace email_detail

// Port 0 stands for "not set" and becomes 587, and an empty sender falls back to the user name.
EmailSender::EmailSender(const SmtpConfig& config)
    : host(config.host),
      port(config.port == 0 ? 587 : config.port),
      user(config.user),
      password(config.password),
      sender(config.from.empty() ? config.user : config.from),
      use_tls(config.use_tls),
      use_ssl(config.use_ssl) {}

namespace {

// The settings are read when a sender is constructed, so later changes do not reach an existing
// one.
SmtpConfig config_from_settings() {
    auto& s = settings();
    SmtpConfig c;
    c.host = s.text("smtp_host");
    try {
        c.port = s.whole("smtp_port");
    } catch (const Error&) {
        c.port = 587;  // an empty or unreadable port counts as absent
    }
    c.user = s.text("smtp_user");
    c.password = s.text("smtp_password");
    c.from = s.text("smtp_from");
    c.use_tls = s.boolean("smtp_use_tls");
    c.use_ssl = s.boolean("smtp_use_ssl");
    return c;
}

}  // namespace

EmailSender::EmailSender() : EmailSender(config_from_settings()) {}

// A user name is not required, since a server may accept mail without login.
bool EmailSender::configured() const { return !host.empty() && !sender.empty(); }

void EmailSender::send(const std::string& to, const std::string& subject, const std::string& body) const {
    // The single text may itself hold several addresses separated by commas, because the full
    // overload joins and splits the entries again.
    send(std::vector<std::string>{to}, subject, body);
}

void EmailSender::send(const std::vector<std::string>& to, const std::string& subject, const std::string& body) const {
    send(to, subject, body, {});
}

// Everything that can be judged locally is checked before the connection is opened, so a bad
// address or setting costs no network traffic. It returns normally once the server has accepted
// the message for at least one recipient.
void EmailSender::send(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                       const std::vector<EmailAttachment>& attachments) const {
    if (!configured()) throw EmailConfigError(EMAIL_NOT_CONFIGURED_MESSAGE);

    std::vector<std::string> recipients;
    for (const auto& entry : to) {
        std::string trimmed = trim_ascii(entry);
        if (!trimmed.empty()) recipients.push_back(std::move(trimmed));
    }
    if (recipients.empty()) throw EmailConfigError(EMAIL_NO_RECIPIENT_MESSAGE);

    std::string to_header;
    for (const auto& r : recipients) to_header += (to_header.empty() ? "" : ", ") + r;

    // These tests must run on the raw values: a line break would start a new header, and the
    // encoders below add folding breaks of their own.
    if (has_line_break(sender)) throw ValueError("Niedozwolony znak końca linii w nagłówku From wiadomości e-mail.");
    if (has_line_break(to_header)) throw ValueError("Niedozwolony znak końca linii w nagłówku To wiadomości e-mail.");
    if (has_line_break(subject)) throw ValueError("Niedozwolony znak końca linii w nagłówku Subject wiadomości e-mail.");

    const std::string envelope_from = address_of(sender);
    const std::vector<std::string> envelope_to = email_detail::envelope_addresses(to_header);
    if (envelope_to.empty()) throw EmailConfigError(EMAIL_NO_RECIPIENT_MESSAGE);
    // The address is placed between angle brackets in a command, so a bracket, space or tab inside
    // it would change the command's meaning.
    for (const auto& a : envelope_to)
        if (a.find_first_of("<> \t") != std::string::npos) throw ValueError("Niepoprawny adres e-mail odbiorcy: " + a);
    if (envelope_from.find_first_of("<> \t") != std::string::npos)
        throw ValueError("Niepoprawny adres e-mail nadawcy: " + envelope_from);

    // A login over a connection that is never encrypted would reveal the password on the way.
    if (!user.empty() && !use_ssl && !use_tls && !email_detail::is_loopback_host(host))
        throw EmailConfigError(EMAIL_PLAIN_LOGIN_MESSAGE);

    std::string message;
    message += "From: " + encode_address_header(sender) + "\r\n";
    message += "To: " + encode_address_header(to_header) + "\r\n";
    message += "Subject: " + email_detail::encode_header_text(subject) + "\r\n";
    message += "Date: " + rfc5322_date(std::time(nullptr)) + "\r\n";
    message += "Message-ID: " + message_id(envelope_from) + "\r\n";
    message += "MIME-Version: 1.0\r\n";
    if (attachments.empty()) {
        message += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
        message += "Content-Transfer-Encoding: base64\r\n";
        message += "\r\n";
        message += base64_lines(body);
    } else {
        message += multipart_body(body, attachments);
    }

    SmtpSession session(host, port, timeout_seconds);
    session.connect();
    try {
        // With use_ssl the server expects the handshake before it sends a greeting, so the order
        // here cannot be swapped. This mode wins when both TLS flags are set.
        if (use_ssl) session.start_tls();
        const Reply greeting = session.read_reply();
        if (greeting.code != 220) throw SmtpError("Serwer SMTP odmówił obsługi: " + greeting.text());
        const std::string name = ehlo_name();
        Extensions ext = ehlo(session, name);
        if (!use_ssl && use_tls) {
            // A missing STARTTLS ends the attempt; there is no fallback to plain text, which would
            // expose the login and the message.
            if (!ext.starttls) throw SmtpError("Serwer SMTP nie obsługuje STARTTLS.");
            const Reply ready = session.command("STARTTLS");
            if (ready.code != 220) throw SmtpError("Serwer SMTP odrzucił STARTTLS: " + ready.text());
            session.start_tls();
            // Capabilities learned before encryption are discarded; servers often offer AUTH only
            // after the handshake.
            ext = ehlo(session, name);
        }
        if (!user.empty()) login(session, ext, user, password);

        // Only the envelope addresses count here, as non-ASCII display names and subjects have
        // already been turned into encoded words.
        bool needs_utf8 = !is_ascii(envelope_from);
        for (const auto& r : envelope_to) needs_utf8 = needs_utf8 || !is_ascii(r);
        if (needs_utf8 && !ext.smtputf8)
            throw SmtpError("Adres e-mail zawiera znaki spoza ASCII, a serwer SMTP nie obsługuje SMTPUTF8.");

        Reply reply = session.command("MAIL FROM:<" + envelope_from + ">" + (needs_utf8 ? " SMTPUTF8" : ""));
        if (reply.code != 250) throw SmtpError("Serwer SMTP odrzucił nadawcę " + envelope_from + ": " + reply.text());
        std::string refused;
        std::size_t accepted = 0;
        for (const auto& address : envelope_to) {
            reply = session.command("RCPT TO:<" + address + ">");
            // 251 means that the server will forward the mail, so it counts as accepted. If one of
            // three recipients is refused, the message still goes to the other two; the collected
            // refusals appear in an error only when nobody was accepted.
            if (reply.code == 250 || reply.code == 251) {
                ++accepted;
            } else {
                refused += (refused.empty() ? "" : "; ") + address + " (" + reply.text() + ")";
            }
        }
        if (accepted == 0) throw SmtpError("Serwer SMTP odrzucił wszystkich odbiorców: " + refused);
        reply = session.command("DATA");
        if (reply.code != 354) throw SmtpError("Serwer SMTP odrzucił polecenie DATA: " + reply.text());
        // Both body forms leave the message ending in CRLF, so the closing dot stands on its own
        // line. It is added after stuffing, or it would be doubled.
        session.write_all(dot_stuffed(message) + ".\r\n");
        reply = session.read_reply();
        if (reply.code != 250) throw SmtpError("Serwer SMTP odrzucił wiadomość: " + reply.text());
    } catch (...) {
        // After a refusal the session still works and gets a QUIT; after a failed read or write
        // quit() returns at once, so no second timeout is waited for.
        session.quit();
        session.close();
        throw;
    }
    // The message is already accepted here, and quit() hides its own errors, so a lost goodbye
    // does not make a sent message look failed.
    session.quit();
    session.close();
}

}  // namespace velk
