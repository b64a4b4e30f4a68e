// The exact reader of signed documents and its canonical and compact writers.
#include "common/canonical_json.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text;
    try {
        text = json::decode_json_bytes(fuzz::as_text(data, size));
    } catch (const ValueError&) {
        return 0;
    }
    Record value;
    try {
        value = json::parse_exact(text);
    } catch (const ValueError&) {
        return 0;
    }
    try {
        std::string canonical = json::canonical_text(value);
        // The canonical text reads back to the same canonical text.
        if (json::canonical_text(json::parse_exact(canonical)) != canonical) __builtin_trap();
        (void)json::compact_text(value);
    } catch (const json::CanonicalJsonError&) {
    }
    return 0;
}
