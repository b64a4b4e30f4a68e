// What the register helper programs print: RESULT= lines (and the helper's log) and JSON lines.
#include "app/writeback/qs_helper.hpp"
#include "fuzz_support.hpp"

using namespace velk;

// Runs one input through the readers of helper output, first as decoded text, then as a log file
// holding the raw bytes. Only the log search may refuse with an Error; an exception from the other
// calls escapes and fails the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bytes = fuzz::as_text(data, size);
    std::string output = qs_helper_detail::decode_helper_output(bytes);
    (void)qs_helper_detail::quoted_literal(output);
    std::string line = QsHarbourHelper::_find_result_line(output);
    if (!line.empty()) (void)QsHarbourHelper::_parse_result_line(line);
    auto log = fuzz::scratch_file(QsHarbourHelper::LOG_NAME, bytes);
    // Searches from the start and from the middle, where the offset may cut a line in two.
    for (long long offset : {0LL, static_cast<long long>(size / 2)}) {
        try {
            (void)QsHarbourHelper::_find_matching_result_in_log(log, offset, "000123", "5260250274-20250101-ABCDEF-01");
        } catch (const Error&) {
        }
    }
    (void)QsDirectDbfHelper::_last_json_object(output);
    (void)QsDirectDbfHelper::_successful_json_object(output, "000123", "5260250274-20250101-ABCDEF-01");
    return 0;
}
