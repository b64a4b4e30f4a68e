#pragma once
// The KSeF invoice monitor: one check looks at the active company's invoices of a recent date
// window, picks out those whose KSeF number was never announced, e-mails one plain-text summary
// of them and records each announced number in `email_notifications` (one register for all
// companies, keyed by the KSeF number), so that no invoice is announced twice.
//
// A check reads the window's metadata first and downloads only what it still needs: numbers
// already announced are passed over, and an invoice already in the downloads store is taken from
// there instead of being downloaded again.
//
// Construction and every check hold the company-work lock, so the active company and the
// settings cannot change under a check.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/sending/automation_types.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/downloads/downloads.hpp"
#include "app/mail/emailer.hpp"
#include "common/json_text.hpp"

namespace velk {

// Arguments of one check; a value left out, empty or 0 is taken from the settings (or, for the
// dates, from today's Europe/Warsaw date).
struct MonitorCheckOptions {
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    std::optional<std::string> direction;
    std::optional<std::string> subject_type;
    std::optional<long long> max_invoices;
    bool send_email = true;
};

class KsefInvoiceMonitor {
    // Held while the members are built: building the downloader applies the active company.
    std::unique_lock<CompanyWorkLock> construction_lock_;
    bool database_prepared_;

public:
    explicit KsefInvoiceMonitor(ProgressCallback progress_callback = nullptr);

    ProgressCallback progress_callback;
    KsefDownloadAutomation downloader;
    EmailSender emailer;

    // MonitorCheckResult: {"checked_period": {"from", "to"}, "direction", "subject_type",
    // "download_result", "new_count", "new_items": [{"ksef_number", "downloaded"}], "email_status"}.
    Record check_once(const MonitorCheckOptions& options = {});
    // The newest rows of `email_notifications`, highest id first (a negative limit: every row).
    std::vector<Record> list_notifications(long long limit = 100);

    // Recipients of the summary: notify_email_to, else smtp_from; split at "," and ";".
    std::vector<std::string> _recipients() const;
    static bool _notification_exists(const std::string& ksef_number);
    // Insert-or-ignore: the first status of a number stays.
    static void _save_notification(const std::string& ksef_number, const std::string& status,
                                   const Record& downloaded, const std::vector<std::string>& recipients);
    // Subject and body of the summary e-mail.
    static std::pair<std::string, std::string> _build_email(const std::vector<Record>& items,
                                                            const std::string& direction);
    void _emit(const std::string& name, const std::string& status, const Record& payload = nullptr);

    // The recipient rule on one text (exposed for tests).
    static std::vector<std::string> _split_recipients(const std::string& text);
};

}  // namespace velk
