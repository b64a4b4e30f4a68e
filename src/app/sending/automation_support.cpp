// Calls of the sending automation into branch recognition and the company notices.
#include "app/sending/automation_support.hpp"

#include "app/companies/company_notifications.hpp"

namespace velk::automation_support {

// Small adapters between the sending automation and its neighbours: reading optional text from a
// record, resolving a branch without exceptions, and filling a company notice from separate
// arguments before it is sent.
std::optional<std::string> opt_text(const Record& record, const std::string& key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    // Values that are not text come back as their JSON form, so the number 12 gives "12".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// An OnlineConfigError gives the same empty answer as an unmatched number, so callers cannot tell
// the two apart.
std::optional<Record> resolve_branch(OnlineBranchConfig& config, const std::string& invoice_number) {
    try {
        return config.resolve(invoice_number);
    } catch (const OnlineConfigError&) {
        return std::nullopt;
    }
}

std::vector<std::string> folder_codes(OnlineBranchConfig& config) { return config.folder_codes(); }

void notify(const std::string& event_type, const std::string& subject, const std::string& message,
            std::optional<long long> invoice_id, const std::string& invoice_number, const std::string& ksef_number,
            const std::string& event_key, const Record& extra) {
    CompanyNotice notice;
    notice.subject = subject;
    notice.message = message;
    notice.invoice_id = invoice_id;
    notice.invoice_number = invoice_number;
    notice.ksef_number = ksef_number;
    notice.event_key = event_key;
    // A null extra leaves the notice's own default in place instead of overwriting it with null.
    if (!extra.is_null()) notice.extra = extra;
    notify(event_type, notice);
}

void notify(const std::string& event_type, const CompanyNotice& notice) { send_company_notification(event_type, notice); }

}  // namespace velk::automation_support
