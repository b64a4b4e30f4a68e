// JSON from outside and every text form the program writes of it.
#include "common/json_text.hpp"
#include "platform/error.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::as_text(data, size);
    try {
        (void)parse_json(text);
    } catch (const ValueError&) {
    }
    // Refused text comes back here as a discarded value, not an exception, and must stop before
    // the writers below.
    Record value = try_parse_json(text);
    if (value.is_discarded()) return 0;
    (void)to_compact(value);
    (void)to_compact_ascii(value);
    (void)to_indented(value);
    (void)to_text_form(value);
    (void)truthy(value);
    // Only an object has member keys to look up, so arrays and scalars skip the loop.
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it) (void)text_of(value, it.key());
    return 0;
}
