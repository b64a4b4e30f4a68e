// A signed envelope from the service server: any document is refused or accepted, never a crash.
#include "app/updates/signed_envelope.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Record envelope = try_parse_json(fuzz::as_text(data, size));
    if (envelope.is_discarded()) return 0;
    (void)verify_envelope(envelope);
    return 0;
}
