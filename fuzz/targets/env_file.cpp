// The .env reader: entries of the text, then the whole settings build from such a file.
#include "app/settings/config.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::as_text(data, size);
    (void)parse_env_text(text);
    try {
        (void)build_settings_values({}, fuzz::scratch_file(".env", text));
    } catch (const ConfigError&) {
    }
    return 0;
}
