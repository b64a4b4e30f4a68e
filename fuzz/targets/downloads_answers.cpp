// What the download runs take from outside: the summary of a downloaded FA(3) document and the
// walks over KSeF's metadata answers (KSeF numbers, continuation token, status code).
#include "app/downloads/downloads.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::as_text(data, size);
    (void)DownloadService::_extract_invoice_summary(text);
    Record answer = try_parse_json(text);
    if (answer.is_discarded()) return 0;
    (void)KsefDownloadAutomation::_extract_ksef_numbers(answer);
    (void)KsefDownloadAutomation::_extract_continuation_token(answer);
    (void)KsefDownloadAutomation::_status_code(answer);
    return 0;
}
