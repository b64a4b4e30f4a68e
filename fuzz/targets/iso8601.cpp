// The ISO 8601 readers of common/time (dates, date-times, instants).
#include "platform/error.hpp"
#include "common/time.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::as_text(data, size);
    (void)time::read_iso_date(text);
    (void)time::read_iso_datetime(text);
    // Only this reader may refuse text by throwing ValueError; an exception from the two calls
    // above would escape and end the run as a finding.
    try {
        bool had_offset = false;
        time::TimePoint t = time::parse_iso8601(text, &had_offset);
        (void)time::unix_millis(t);
    } catch (const ValueError&) {
    }
    return 0;
}
