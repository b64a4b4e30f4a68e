#pragma once
// Duplicate-send safety over the invoice register, resting only on what KSeF confirmed:
// filling in KSeF's invoicing time from confirmed status answers, and finding another row that
// KSeF already accepted for the same document in the same environment.
#include "app/database/db.hpp"
#include "common/json_text.hpp"

#include <optional>
#include <string>

namespace velk {

// Fills `ksef_submitted_at` of every invoice (any company) that has a KSeF number but no time,
// from the earliest confirmed status answer ("invoice_status", "200") for the same company,
// KSeF number and session whose "invoicingDate" carries a UTC offset; adds a
// "duplicate_time_recovered" row per invoice filled. Works inside the caller's transaction.
// Returns how many invoices were filled.
long long reconcile(Connection& conn);

// The lowest-id other row of the same company, seller NIP and invoice number that holds a KSeF
// number and was sent in `environment` (its send_environment, else the host of a confirmed
// answer's UPO address); none when the invoice lacks a number or a seller NIP. Only reads.
std::optional<Record> prior_accepted(Connection& conn, const Record& invoice, const std::string& environment);

// Environment ("prod", "test", "demo") whose KSeF API host is the host of `url`; empty when none.
std::string environment_of_url(const std::string& url);

}  // namespace velk
