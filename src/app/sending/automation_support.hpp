#pragma once
// The few calls of the sending automation into neighbouring modules whose shape is theirs:
// branch recognition and the company notice.
#include <optional>
#include <string>
#include <vector>

#include "app/companies/company_notifications.hpp"
#include "app/companies/online_config.hpp"
#include "common/json_text.hpp"

namespace velk::automation_support {

// A text member as an optional (null or missing: none).
std::optional<std::string> opt_text(const Record& record, const std::string& key);

// The enabled branch entry whose prefixes hold the number's prefix; none when the number has
// no prefix or no branch holds it.
std::optional<Record> resolve_branch(OnlineBranchConfig& config, const std::string& invoice_number);
std::vector<std::string> folder_codes(OnlineBranchConfig& config);

// The company notice (its answer is not needed here); `notice` names every detail.
void notify(const std::string& event_type, const CompanyNotice& notice);
// The same with the details in order: the earlier form, kept for its callers.
void notify(const std::string& event_type, const std::string& subject, const std::string& message,
            std::optional<long long> invoice_id, const std::string& invoice_number, const std::string& ksef_number,
            const std::string& event_key, const Record& extra);

}  // namespace velk::automation_support
