// The stored key file of a KSeF session, read back before an invoice is sent in it.
#include "app/ksef/ksef_client.hpp"
#include "fuzz_support.hpp"

#include <fstream>
#include <memory>

using namespace velk;

// Stores the input as the key file of one fixed session reference and loads it back. An Error is
// an accepted refusal, but a key that loads must have 32 bytes and its IV 16, or the run traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::sandbox_company();
    static const std::unique_ptr<KsefClient> client = std::make_unique<KsefClient>("https://127.0.0.1:9/v2");
    const std::string reference = "20250101-SE-0000000000-0000000000-00";
    auto path = client->_session_crypto_path(reference);
    std::filesystem::create_directories(path.parent_path());
    {
        // The inner block closes the stream, so the bytes are flushed before the load.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto crypto = client->_load_session_crypto(reference);
        if (crypto.key.size() != 32 || crypto.iv.size() != 16) __builtin_trap();
    } catch (const Error&) {
    }
    return 0;
}
