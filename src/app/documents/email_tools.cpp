#include "app/documents/email_tools.hpp"

#include "app/settings/config.hpp"
#include "app/mail/emailer.hpp"
#include "app/documents/reporting.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/update_process.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace velk {

namespace {

namespace stdfs = std::filesystem;
using text::to_lower_ascii;
using text::trim_ascii;

bool file_exists(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

stdfs::path pdf_folder() { return app_root() / "data" / "pdf"; }

// One lock per output path in data/pdf, so that two renders in this process whose invoices give
// the same PDF name never write that file at once.
std::shared_ptr<std::mutex> lock_for(const stdfs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    std::lock_guard guard(registry_mutex);
    const std::string key = stdfs::absolute(path).lexically_normal().string();
    auto& slot = registry[key];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->second.expired()) it = registry.erase(it);
        else ++it;
    }
    return lock;
}

// A folder made for one message alone, readable by this user only, in the system's temporary
// folder: the PDFs rendered for the message live there and nowhere else, so no other message of
// this process or of another running copy can write or read them. Removed with everything in it
// when the message is over, sent or not.
class MessageFolder {
public:
    MessageFolder() = default;
    ~MessageFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    MessageFolder(const MessageFolder&) = delete;
    MessageFolder& operator=(const MessageFolder&) = delete;

    // The folder, made on first use.
    const stdfs::path& path() {
        if (path_.empty()) path_ = platform::make_private_temp_dir("velk-email-");
        return path_;
    }

private:
    stdfs::path path_;
};

std::string invoice_pdf_name(const Record& invoice) {
    return reporting::safe_pdf_name("faktura_qr", text_of(invoice, "invoice_number"), invoice.value("id", Record()));
}

std::string upo_pdf_name(const Record& invoice) {
    return reporting::safe_pdf_name("upo", text_of(invoice, "invoice_number"), invoice.value("id", Record()));
}

stdfs::path invoice_pdf_path(const Record& invoice) { return pdf_folder() / invoice_pdf_name(invoice); }

stdfs::path upo_pdf_path(const Record& invoice) { return pdf_folder() / upo_pdf_name(invoice); }

std::string xml_path_of(const Record& invoice) {
    const std::string path = text_of(invoice, "xml_path");
    if (!file_exists(path)) throw NotFoundError("Nie znaleziono XML faktury: " + path);
    return path;
}

bool has_forbidden_header_char(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

EmailAttachment attachment_of(const std::string& path, std::string bytes) {
    const std::string name = stdfs::path(path).filename().string();
    return EmailAttachment{name, email_tools_detail::guess_content_type(name), std::move(bytes)};
}

}  // namespace

namespace email_tools_detail {

std::string guess_content_type(const std::string& file_name) {
    std::string lower = to_lower_ascii(file_name);
    static const char* compressed[] = {".gz", ".bz2", ".xz", ".br", ".z", ".zst"};
    for (const char* ext : compressed) {
        const std::string e(ext);
        if (lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0)
            return "application/octet-stream";
    }
    static const std::map<std::string, std::string> types = {
        {".pdf", "application/pdf"}, {".xml", "application/xml"},  {".json", "application/json"},
        {".txt", "text/plain"},      {".csv", "text/csv"},         {".html", "text/html"},
        {".htm", "text/html"},       {".zip", "application/zip"},  {".png", "image/png"},
        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},      {".p7s", "application/pkcs7-signature"},
    };
    const auto dot = lower.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    const auto it = types.find(lower.substr(dot));
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace email_tools_detail

Record EmailSendResult::to_json() const {
    Record r = Record::object();
    r["sent_to"] = sent_to;
    r["subject"] = subject;
    r["attachments"] = attachments;
    return r;
}

std::pair<bool, std::string> smtp_config_ok() {
    auto& s = settings();
    if (s.text("smtp_host").empty()) return {false, "Brak SMTP_HOST w .env"};
    if (s.text("smtp_from").empty() && s.text("smtp_user").empty()) return {false, "Brak SMTP_FROM albo SMTP_USER w .env"};
    return {true, "OK"};
}

std::string build_invoice_pdf_if_needed(const Record& invoice) {
    const std::string xml = xml_path_of(invoice);
    const stdfs::path output = invoice_pdf_path(invoice);
    const auto lock = lock_for(output);
    std::lock_guard guard(*lock);
    return reporting::export_invoice_pdf(xml, output, invoice);
}

std::optional<std::string> build_upo_pdf_if_possible(const Record& invoice) {
    const std::string upo = text_of(invoice, "upo_path");
    if (upo.empty() || !file_exists(upo)) return std::nullopt;
    const stdfs::path output = upo_pdf_path(invoice);
    const auto lock = lock_for(output);
    std::lock_guard guard(*lock);
    return reporting::export_upo_pdf(upo, output, invoice);
}

EmailSendResult send_invoice_email_custom(const Record& invoice, const std::string& to_email,
                                          const InvoiceEmailOptions& options) {
    // 1. SMTP configuration.
    const auto [ok, reason] = smtp_config_ok();
    if (!ok) throw Error(reason);

    // 2. Recipient: exactly one address.
    const std::string to = trim_ascii(to_email);
    if (to.empty() || to.find('@') == std::string::npos) throw ValueError("Podaj poprawny adres e-mail kontrahenta.");

    // 3. Headers; a line break or NUL would let the value add headers of its own.
    auto& s = settings();
    const std::string from = s.text("smtp_from").empty() ? s.text("smtp_user") : s.text("smtp_from");
    std::string subject = trim_ascii(options.subject);
    if (subject.empty()) {
        const std::string number = text_of(invoice, "invoice_number");
        subject = "Faktura " + (number.empty() ? text_of(invoice, "id") : number);
    }
    const std::pair<const char*, const std::string*> headers[] = {{"From", &from}, {"To", &to}, {"Subject", &subject}};
    for (const auto& [name, value] : headers)
        if (has_forbidden_header_char(*value))
            throw ValueError(std::string("Niedozwolony znak (CR, LF lub NUL) w nagłówku ") + name +
                             " wiadomości e-mail.");
    if (email_detail::envelope_addresses(to).size() != 1)
        throw ValueError("Podaj jeden poprawny adres e-mail kontrahenta.");

    // 5. The invoice XML must exist whatever was chosen.
    const std::string xml = xml_path_of(invoice);

    std::vector<EmailAttachment> attachments;
    EmailSendResult result;
    result.sent_to = to;
    result.subject = subject;
    // A stored file is reported by its path; a PDF rendered for this message by the file name
    // the customer sees, since its file is gone once the message is over.
    auto add = [&](const std::string& path, std::string bytes, bool rendered) {
        attachments.push_back(attachment_of(path, std::move(bytes)));
        result.attachments.push_back(rendered ? attachments.back().file_name : path);
    };
    MessageFolder own;

    // 6. Invoice PDF, rendered anew for this message alone.
    if (options.include_pdf) {
        const stdfs::path output = own.path() / invoice_pdf_name(invoice);
        const std::string written = reporting::export_invoice_pdf(xml, output, invoice);
        add(written, fs::read_file(written), true);
    }
    // 7. Invoice XML as stored.
    if (options.include_xml) add(xml, fs::read_file(xml), false);

    // 8-10. UPO.
    const std::string upo = trim_ascii(text_of(invoice, "upo_path"));
    if (options.include_upo_pdf) {
        if (upo.empty() || !file_exists(upo))
            throw NotFoundError("Wybrano UPO PDF, ale faktura nie ma pobranego pliku UPO.");
        const stdfs::path output = own.path() / upo_pdf_name(invoice);
        const std::string written = reporting::export_upo_pdf(upo, output, invoice);
        if (written.empty()) throw Error("Nie udało się wygenerować PDF UPO.");
        add(written, fs::read_file(written), true);
    }
    if (options.include_upo_xml) {
        if (upo.empty() || !file_exists(upo))
            throw NotFoundError("Wybrano UPO XML, ale faktura nie ma pobranego pliku UPO.");
        add(upo, fs::read_file(upo), false);
    }
    // 11.
    if (attachments.empty()) throw ValueError("Zaznacz przynajmniej jeden załącznik.");

    // 12. Through the program's one SMTP implementation.
    EmailSender sender;
    sender.send(std::vector<std::string>{to}, subject, options.body, attachments);
    return result;
}

}  // namespace velk
