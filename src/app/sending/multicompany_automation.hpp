#pragma once
// The automatic sending cycle over every company marked for automatic handling: one company
// after another (and, where a company keeps its working folders per branch, one branch after
// another) becomes the active company, has its TALVERON folder and KSeF credentials checked and
// gets one inbox pass of the sending automation. The cycle reports progress events, keeps
// data/multicompany_automation_status.json up to date and makes the previously active company
// active again at the end.
//
// The whole cycle holds the company-work lock, so no monitor check, manual download or HTTP
// request switches the active company under it.
#include <functional>
#include <string>

#include "app/sending/automation_types.hpp"
#include "common/json_text.hpp"

namespace velk {

class KsefAutomation;

// The status file, relative to the working directory (the install folder).
inline constexpr const char* STATUS_FILE = "data/multicompany_automation_status.json";

// Arguments of one cycle; the last four go unchanged to every inbox pass.
struct MultiCompanyCycleOptions {
    // Files taken from each served inbox (each branch of a company counts on its own).
    int limit_per_company = 5;
    bool validate = true;
    int poll_attempts = 8;
    double poll_interval_seconds = 5.0;
    bool download_upo = true;
};

class MultiCompanyAutomation {
public:
    explicit MultiCompanyAutomation(ProgressCallback progress_callback = nullptr);

    ProgressCallback progress_callback;
    // Called on every sending automation the cycle builds, before its inbox pass: the place for
    // waits that follow the caller's stop request (and for instant waits in tests).
    std::function<void(KsefAutomation&)> prepare_automation;

    // One cycle; returns the CycleSummary, which is also the final content of the status file.
    // A failure of one company or branch is recorded in its result; errors outside that handling
    // (and cancellation) pass to the caller after the previously active company is restored.
    Record process_all_companies_once(const MultiCompanyCycleOptions& options = {});

    void _emit(const std::string& name, const std::string& status, const Record& payload = nullptr);
    // Writes the record whole: a reader sees the previous file or the new one, never a part.
    static void _write_status(const Record& status);
};

}  // namespace velk
