/*
 * Loads and saves a JSON object of preferences, repairing its two intervals on the way in. Loading
 * goes from file text through a UTF-8 check and a parse to normalize, which has each interval read
 * by whole_number and bounded by fit_interval. A failure on that path yields an empty object
 * without even the default intervals, whereas a file holding {} yields both defaults. Saving
 * writes the record as given, without normalizing it.
 */
#include "app/settings/ui_preferences.hpp"

#include "app/settings/config.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace velk::ui_preferences {
namespace {

// An empty result means no number could be read; kMaxSeconds + 1 (86401) stands for one too large
// to matter. fit_interval answers both with the default.
std::optional<long long> whole_number(const Record& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto u = value.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(kMaxSeconds)) return kMaxSeconds + 1;
            return static_cast<long long>(u);
        }
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        d = std::trunc(d);
        // Tested before the cast, because converting a double that long long cannot hold is
        // undefined behaviour.
        if (d > 1e15 || d < -1e15) return kMaxSeconds + 1;  // far out of bounds either way
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        std::string text = unicode::trim(value.get<std::string>());
        std::string_view digits = text;
        bool negative = false;
        // std::from_chars rejects a leading plus, so the sign is taken off first.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits.empty()) return std::nullopt;
        long long n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // On overflow std::from_chars still consumes every digit, so a huge number passes this
        // test and reaches the range check, while "30s" or "12.5" stops early and is refused.
        if (end != digits.data() + digits.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range) return kMaxSeconds + 1;
        if (ec != std::errc()) return std::nullopt;
        return negative ? -n : n;
    }
    return std::nullopt;
}

void fit_interval(Record& prefs, const char* key, long long minimum, long long fallback) {
    long long result = fallback;
    if (prefs.contains(key)) {
        auto n = whole_number(prefs[key]);
        // Out-of-bounds values are replaced, not clamped: an inbox interval of 4 becomes 30, not
        // 5.
        if (n && *n >= minimum && *n <= kMaxSeconds) result = *n;
    }
    prefs[key] = result;
}

}  // namespace

std::filesystem::path path() { return app_root() / "data" / "ui_preferences.json"; }

Record normalize(const Record& loaded) {
    if (!loaded.is_object()) return Record::object();
    Record prefs = loaded;
    fit_interval(prefs, "inbox_seconds", kInboxMin, kInboxDefault);
    fit_interval(prefs, "monitor_seconds", kMonitorMin, kMonitorDefault);
    return prefs;
}

Record load() { return load(path()); }

Record load(const std::filesystem::path& file) {
    try {
        std::string text = fs::read_file(file);
        if (!unicode::is_valid_utf8(text)) return Record::object();
        Record parsed = try_parse_json(text);
        if (parsed.is_discarded()) return Record::object();
        return normalize(parsed);
    } catch (...) {
        return Record::object();
    }
}

void save(const Record& preferences) { save(path(), preferences); }

void save(const std::filesystem::path& file, const Record& preferences) {
    std::string text = fs::with_platform_line_ends(to_indented(preferences));
    fs::write_file_atomic(file, text);
}

}  // namespace velk::ui_preferences
