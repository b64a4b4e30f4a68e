#include "app/settings/installation_id.hpp"

#include "app/settings/config.hpp"
#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace velk {
namespace {

bool looks_like_id(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string hex(const crypto::Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

std::string installation_id() {
    const auto path = app_root() / "data" / "installation_id";
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // The first caller creates it; a caller that loses the race reads the winner's.
    fs::create_exclusive(path, hex(crypto::random_bytes(16)) + "\n");
    std::string id = text::trim_ascii(fs::read_file(path));
    if (!looks_like_id(id)) {
        // A damaged file gets a fresh identifier rather than sending its content.
        id = hex(crypto::random_bytes(16));
        fs::write_file_atomic(path, id + "\n");
    }
    return id;
}

}  // namespace velk
