// A UPO file (XML or JSON): the flat record, the plain text and the KSeF number look-up.
#include "app/documents/reporting.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::as_text(data, size);
    bool json = !text.empty() && (text.front() == '{' || text.front() == '[');
    auto path = fuzz::scratch_file(json ? "upo.json" : "upo.xml", text);
    try {
        (void)reporting::parse_upo(path);
    } catch (const Error&) {
    }
    try {
        (void)reporting::upo_to_plain_text(path);
    } catch (const Error&) {
    }
    (void)reporting::extract_ksef_number_from_upo(path.string());
    return 0;
}
