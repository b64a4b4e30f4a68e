/*
 * Checks version numbers and the names of package entries; each check returns the accepted value
 * or throws UpdatePolicyError. A name passes tests of its separators, parts, protected names, file
 * type and Windows device names in that order, and the first rule broken decides the message. The
 * overloads for JSON values refuse anything but a string, then apply the same text rules.
 */
#include "app/updates/update_policy.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace velk::update_policy {

namespace {
constexpr const char* kVersionMessage = "Wersja musi mieć postać np. 2.0.58.";
}  // namespace

Version parse_version(std::string_view text) {
    Version out{};
    std::size_t pos = 0;
    for (int part = 0; part < 3; ++part) {
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) throw UpdatePolicyError(kVersionMessage);
        // A number too large for its field is reported as an error here, not wrapped.
        auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, out[part]);
        if (ec != std::errc() || end != text.data() + pos) throw UpdatePolicyError(kVersionMessage);
        if (part < 2) {
            if (pos >= text.size() || text[pos] != '.') throw UpdatePolicyError(kVersionMessage);
            ++pos;
        }
    }
    if (pos != text.size()) throw UpdatePolicyError(kVersionMessage);
    return out;
}

Version version(const Record& value) {
    if (!value.is_string()) throw UpdatePolicyError(kVersionMessage);
    return parse_version(value.get_ref<const std::string&>());
}

namespace {

constexpr const char* kBadName = "Niebezpieczna nazwa w paczce.";
constexpr const char* kBadPath = "Niebezpieczna ścieżka w paczce: ";
constexpr const char* kDataName = "Paczka zawiera dane, konfigurację lub źródła: ";
constexpr const char* kReserved = "Zastrzeżona nazwa Windows.";

// Entries are compared with a lower-cased suffix that includes its dot, so they must be written
// the same way.
constexpr std::array<std::string_view, 18> kRefusedSuffixes = {
    ".prg", ".c",   ".cpp", ".h",   ".pdb",    ".pem",     ".key", ".db", ".dbf",
    ".cdx", ".sqlite", ".sqlite3", ".ini", ".env", ".py", ".pyc", ".pyo", ".tcl"};

// Empty parts are kept, so "a//b" and "a/" each yield one for the caller to refuse. The views
// point into the name and must not outlive it.
std::vector<std::string_view> split_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Windows reserves these names even with an extension, so only the text before the first dot
// counts: "nul.txt" is reserved, "COM10" is not.
bool is_reserved_device(std::string_view part) {
    const std::string stem = text::to_upper_ascii(part.substr(0, part.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

}  // namespace

// Returns its own argument, so a result kept from a temporary would dangle.
const std::string& safe_name(const std::string& name) {
    // On Windows a backslash also separates folders and a colon marks a drive or a stream; with
    // both refused, splitting at "/" finds every part.
    if (name.empty() || name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
        throw UpdatePolicyError(kBadName);
    const std::vector<std::string_view> parts = split_parts(name);
    if (name.front() == '/') throw UpdatePolicyError(kBadPath + name);
    // Windows drops a trailing dot or blank, so such a name could reach a protected one under
    // another spelling. The empty test comes first because the later ones read the first and last
    // characters.
    for (std::string_view part : parts)
        if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.' || part.front() == '.')
            throw UpdatePolicyError(kBadPath + name);
    // Folders are tested as well as the file, at any depth.
    for (std::string_view part : parts)
        if (std::find(PROTECTED.begin(), PROTECTED.end(), text::to_lower_ascii(part)) != PROTECTED.end())
            throw UpdatePolicyError(kDataName + name);
    const std::string file = text::to_lower_ascii(parts.back());
    if (file == "trvapp.ini") throw UpdatePolicyError(kDataName + name);
    // The exemption needs the exact full name and lifts the suffix rule alone. Only the last
    // suffix counts: "a.txt.PY" is refused, "a.py.txt" is not.
    if (name != CA_BUNDLE_NAME) {
        const std::size_t dot = file.rfind('.');
        if (dot != std::string::npos &&
            std::find(kRefusedSuffixes.begin(), kRefusedSuffixes.end(), std::string_view(file).substr(dot)) != kRefusedSuffixes.end())
            throw UpdatePolicyError(kDataName + name);
    }
    for (std::string_view part : parts)
        if (is_reserved_device(part)) throw UpdatePolicyError(kReserved);
    return name;
}

const std::string& safe_name(const Record& value) {
    if (!value.is_string()) throw UpdatePolicyError(kBadName);
    return safe_name(value.get_ref<const std::string&>());
}

}  // namespace velk::update_policy
