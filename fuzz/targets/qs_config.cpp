// The QS configuration document from the service server, applied to a company, and the branch
// recognition that then reads the stored branches.
#include "app/companies/company_profiles.hpp"
#include "app/companies/online_config.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long long company = fuzz::sandbox_company();
    Record payload = try_parse_json(fuzz::as_text(data, size));
    if (payload.is_discarded()) return 0;
    try {
        (void)apply_server_qs_config(company, payload);
    } catch (const Error&) {
    }
    OnlineBranchConfig config;
    try {
        (void)config.branches();
        (void)config.folder_codes();
        (void)config.filter_values();
        for (const char* number : {"FV/2025/1", "A/1", "", "1"}) {
            (void)invoice_prefix(number);
            try {
                (void)config.resolve(number);
            } catch (const OnlineConfigError&) {
            }
        }
    } catch (const Error&) {
    }
    return 0;
}
