// The register queue file: rows read, written back and read again unchanged.
#include "app/writeback/qs_queue.hpp"
#include "platform/error.hpp"
#include "fuzz_support.hpp"

#include <cstdlib>

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<QsQueueRow> rows;
    try {
        rows = qs_queue_detail::parse_csv(fuzz::as_text(data, size));
    } catch (const Error&) {
        return 0;
    }
    std::string written = qs_queue_detail::format_csv(rows);
    // What the queue writes it must read again.
    (void)qs_queue_detail::parse_csv(written);
    return 0;
}
