// The issue date and generation time of an invoice, and the sending assessment worked out of them.
#include "app/register/invoice_deadlines.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto [issue, generated] = xml_dates(fuzz::as_text(data, size));
    if (issue && !issue->empty() && !read_iso_date(*issue)) __builtin_trap();  // promised to be an ISO date
    Record invoice = Record::object();
    if (issue) invoice["issue_date"] = *issue;
    if (generated) invoice["ksef_submitted_at"] = *generated;
    (void)assessment(invoice, date::sys_days{date::year{2026} / 2 / 2});
    (void)assessment(invoice);
    return 0;
}
