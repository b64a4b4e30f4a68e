#pragma once
// Branches of the active company as seen from invoice numbers.
#include "platform/error.hpp"
#include "common/json_text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velk {

// Branch recognition failed: the message is shown as it stands.
class OnlineConfigError : public Error {
public:
    using Error::Error;
};

// The branch prefix of an invoice number ("FV/2025/1" -> "FV"), or "".
std::string invoice_prefix(std::string_view invoice_number);

// Holds no state: every call reads the active company and its enabled branches anew.
class OnlineBranchConfig {
public:
    // Entries {code, name, invoice_prefixes, talveron_dir, qs_dbf_path, qs_cdx_path}; the QS paths
    // are the branch's register (branch_register_paths).
    std::vector<Record> branches() const;
    Record resolve(std::string_view invoice_number) const;  // throws OnlineConfigError
    std::vector<std::string> folder_codes() const;
    std::vector<std::string> filter_values() const;
};

}  // namespace velk
