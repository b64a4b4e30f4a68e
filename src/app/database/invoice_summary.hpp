#pragma once
// The document summary of the invoice list kept in step with the register: per company, branch
// view and status filter, how many rows match, how many documents they make, and how many of
// those documents were sent and have a UPO. Triggers on `invoices` keep it; a page reads one row
// instead of grouping the whole register.
#include "app/database/db.hpp"
#include "common/json_text.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velk::invoice_summary {

// Creates the summary tables and triggers when any of them is missing and fills them from the
// register, in one transaction. Does nothing (one catalogue read) when they are present.
// `before_rebuild` (may be empty) is called once, inside the transaction, before a rebuild starts.
void ensure(Connection& db, const std::function<void()>& before_rebuild = {});

// Whether the status filter key is one the summary keeps ("all" and unknown keys count as "all";
// "qs_errors" depends on the action log and is not kept).
bool kept_filter(const std::string& status_filter);

// {"documents", "sent", "upo", "total"} of the company's rows in the view (branch: none for all
// branches, else the branch value as the list filters it), or none when the summary is not there.
std::optional<Record> read(Connection& db, long long company_id, const std::optional<std::string>& branch,
                           const std::string& status_filter);

}  // namespace velk::invoice_summary
