/*
 * Formats instants as UTC, machine-local or Warsaw text, and reads ISO 8601 text back. Reading
 * runs in stages: the length of the date part is judged from its punctuation, the date is parsed,
 * then the time of day and the offset go through one shared time parser. The outcome is an
 * intermediate value holding wall time and offset separately. One public reader returns that pair
 * in microseconds, the other subtracts the offset to get an instant. The inner parsers signal bad
 * text with an empty optional, and only the instant reader turns it into an exception.
 */
#include "common/time.hpp"

#include "platform/error.hpp"
#include "common/text.hpp"
#include "common/warsaw_zone.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <date/date.h>
#include <date/tz.h>

namespace velk::time {

TimePoint now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

std::string utc_text(TimePoint t) {
    return date::format("%Y-%m-%d %H:%M:%S", std::chrono::floor<std::chrono::seconds>(t));
}

std::string utc_now_text() { return utc_text(now()); }

std::string utc_iso_micro(TimePoint t) {
    // The precision of the floored value decides how many decimals %S prints, so microseconds
    // always give six digits.
    return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::microseconds>(t));
}

std::string utc_iso_seconds(TimePoint t, const char* zone) {
    // The zone text is only appended; the clock time stays UTC whatever it says.
    return date::format("%Y-%m-%dT%H:%M:%S", std::chrono::floor<std::chrono::seconds>(t)) + zone;
}

std::string local_text(TimePoint t, const char* format) {
    std::time_t tt = static_cast<std::time_t>(unix_seconds(t));
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[256];
    // strftime returns 0 when the result does not fit the buffer with its terminator, which yields
    // an empty string here.
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string local_now_text(const char* format) { return local_text(now(), format); }

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using date::days;
using date::sys_days;

bool all_digits(std::string_view s) {
    // Empty input counts as not numeric, so a missing field is refused.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and does no checking itself; callers test with all_digits first and pass at
// most four digits, so int cannot overflow.
int num(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

std::optional<sys_days> calendar_date(int y, int m, int d) {
    if (y < 1 || y > 9999) return std::nullopt;
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
    // Refuses month 0 or 13 and days the month lacks, such as 29 February 2025.
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd};
}

std::optional<sys_days> week_date(int y, int w, int d) {
    if (y < 1 || y > 9999 || w < 1 || w > 53 || d < 1 || d > 7) return std::nullopt;
    // Monday of week 1 is the Monday of the week holding 4 January.
    sys_days jan4{date::year{y} / date::January / 4};
    date::weekday wd{jan4};
    // For 2025-W11-5, 4 January 2025 is a Saturday (6), so week 1 starts five days earlier, on 30
    // December 2024. Adding 10 * 7 + 4 = 74 days gives 14 March 2025.
    sys_days week1_monday = jan4 - days{(wd.iso_encoding() - 1)};
    sys_days result = week1_monday + days{(w - 1) * 7 + (d - 1)};
    if (w == 53) {
        // Only years with 53 weeks: next year's week 1 must start after this week.
        sys_days next_jan4{date::year{y + 1} / date::January / 4};
        sys_days next_week1 = next_jan4 - days{(date::weekday{next_jan4}.iso_encoding() - 1)};
        // 2025-W53-1 would land on 29 December 2025, which is already Monday of week 1 of 2026, so
        // it is refused. 2020-W53-1 gives 28 December 2020, before 4 January 2021, and stands.
        if (result >= next_week1) return std::nullopt;
    }
    return result;
}

// Length of the date part at the start of `s`, as ISO 8601 would split it.
size_t date_length(std::string_view s) {
    if (s.size() >= 5 && s[4] == '-') {
        if (s.size() >= 6 && s[5] == 'W') return (s.size() >= 10 && s[8] == '-') ? 10 : 8;
        return 10;
    }
    if (s.size() >= 5 && s[4] == 'W') return (s.size() >= 8 && std::isdigit(static_cast<unsigned char>(s[7]))) ? 8 : 7;
    return 8;
}

// Each form is matched by exact length, so surrounding blanks or extra characters fail. A week
// without a day number means its Monday.
std::optional<sys_days> date_part(std::string_view s) {
    if (s.size() == 10 && s[4] == '-' && s[7] == '-' && all_digits(s.substr(0, 4)) && all_digits(s.substr(5, 2)) &&
        all_digits(s.substr(8, 2)))
        return calendar_date(num(s.substr(0, 4)), num(s.substr(5, 2)), num(s.substr(8, 2)));
    if (s.size() == 8 && all_digits(s)) return calendar_date(num(s.substr(0, 4)), num(s.substr(4, 2)), num(s.substr(6, 2)));
    // Week dates: 2025-W11-5, 2025-W11, 2025W115, 2025W11.
    if (s.size() == 10 && s[4] == '-' && s[5] == 'W' && s[8] == '-' && all_digits(s.substr(0, 4)) &&
        all_digits(s.substr(6, 2)) && all_digits(s.substr(9, 1)))
        return week_date(num(s.substr(0, 4)), num(s.substr(6, 2)), num(s.substr(9, 1)));
    if (s.size() == 8 && s[4] == '-' && s[5] == 'W' && all_digits(s.substr(0, 4)) && all_digits(s.substr(6, 2)))
        return week_date(num(s.substr(0, 4)), num(s.substr(6, 2)), 1);
    if (s.size() == 8 && s[4] == 'W' && all_digits(s.substr(0, 4)) && all_digits(s.substr(5, 3)))
        return week_date(num(s.substr(0, 4)), num(s.substr(5, 2)), num(s.substr(7, 1)));
    if (s.size() == 7 && s[4] == 'W' && all_digits(s.substr(0, 4)) && all_digits(s.substr(5, 2)))
        return week_date(num(s.substr(0, 4)), num(s.substr(5, 2)), 1);
    return std::nullopt;
}

// "HH", "HH:MM", "HH:MM:SS[.f]", "HHMM", "HHMMSS[.f]"; fraction '.' or ','; digits past 9 ignored.
std::optional<nanoseconds> time_part(std::string_view s) {
    std::string_view frac;
    size_t dot = s.find_first_of(".,");
    if (dot != std::string_view::npos) {
        frac = s.substr(dot + 1);
        s = s.substr(0, dot);
        if (!all_digits(frac)) return std::nullopt;
    }
    int h = 0, m = 0, sec = 0;
    bool has_seconds = false;
    if (s.size() == 2 && all_digits(s)) {
        h = num(s);
    } else if (s.size() == 5 && s[2] == ':' && all_digits(s.substr(0, 2)) && all_digits(s.substr(3, 2))) {
        h = num(s.substr(0, 2));
        m = num(s.substr(3, 2));
    } else if (s.size() == 8 && s[2] == ':' && s[5] == ':' && all_digits(s.substr(0, 2)) && all_digits(s.substr(3, 2)) &&
               all_digits(s.substr(6, 2))) {
        h = num(s.substr(0, 2));
        m = num(s.substr(3, 2));
        sec = num(s.substr(6, 2));
        has_seconds = true;
    } else if (s.size() == 4 && all_digits(s)) {
        h = num(s.substr(0, 2));
        m = num(s.substr(2, 2));
    } else if (s.size() == 6 && all_digits(s)) {
        h = num(s.substr(0, 2));
        m = num(s.substr(2, 2));
        sec = num(s.substr(4, 2));
        has_seconds = true;
    } else {
        return std::nullopt;
    }
    // A fraction is accepted only after seconds, so "10:30.5" is refused, and so is a dot or comma
    // with no digits behind it.
    if (!frac.empty() && !has_seconds) return std::nullopt;
    if (dot != std::string_view::npos && frac.empty()) return std::nullopt;
    // Second 60 is refused too, so a leap second cannot be read.
    if (h > 23 || m > 59 || sec > 59) return std::nullopt;
    long long ns = 0;
    // Missing digits are filled with zeros to reach nanoseconds: "5" becomes 500000000, and a
    // tenth digit is dropped without rounding.
    for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    return hours{h} + minutes{m} + seconds{sec} + nanoseconds{ns};
}

// A date-time as written: the day, the time of day and the offset (each to the nanosecond).
struct Written {
    sys_days day;
    nanoseconds time_of_day{0};
    std::optional<nanoseconds> offset_size;  // magnitude; the sign is apart so truncation stays symmetric
    bool offset_negative = false;
};

std::optional<Written> read_written(std::string_view text) {
    if (text.size() < 7) return std::nullopt;
    size_t dlen = date_length(text);
    if (dlen > text.size()) return std::nullopt;
    auto day = date_part(text.substr(0, dlen));
    if (!day) return std::nullopt;
    Written result{*day};
    if (dlen == text.size()) return result;
    // The text is longer than the date here, so skipping one character stays within bounds; a
    // separator with nothing after it is refused below.
    std::string_view rest = text.substr(dlen + 1);  // any one separator character
    if (rest.empty()) return std::nullopt;
    // The search starts after the date and separator, so hyphens in the date are not taken for an
    // offset sign. With no sign found, the whole rest is the time of day.
    size_t sign = rest.find_first_of("+-");
    auto tod = time_part(rest.substr(0, sign));
    if (!tod) return std::nullopt;
    result.time_of_day = *tod;
    if (sign != std::string_view::npos) {
        // +HH, +HHMM, +HH:MM, +HH:MM:SS[.f], +HHMMSS[.f]
        auto value = time_part(rest.substr(sign + 1));
        if (!value || *value >= hours{24}) return std::nullopt;
        result.offset_size = *value;
        result.offset_negative = rest[sign] == '-';
    }
    return result;
}

[[noreturn]] void bad(std::string_view text) {
    throw ValueError("Niepoprawna data i czas ISO 8601: " + std::string(text));
}

}  // namespace

std::optional<sys_days> read_iso_date(std::string_view text) { return date_part(text); }

std::optional<IsoDateTime> read_iso_datetime(std::string_view text) {
    using std::chrono::microseconds;
    auto written = read_written(text);
    if (!written) return std::nullopt;
    IsoDateTime result;
    // The wall time is not shifted by the offset, which is handed back beside it for the caller to
    // apply.
    result.local = date::local_time<microseconds>{written->day.time_since_epoch()} +
                   std::chrono::duration_cast<microseconds>(written->time_of_day);
    if (written->offset_size) {
        const auto size = std::chrono::duration_cast<microseconds>(*written->offset_size);
        result.offset = written->offset_negative ? -size : size;
    }
    return result;
}

TimePoint parse_iso8601(std::string_view text, bool* had_offset) {
    std::string s = text::trim_ascii(text);
    // read_written knows only numeric offsets, so a final Z is rewritten as a zero offset first.
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.replace(s.size() - 1, 1, "+00:00");
    auto written = read_written(s);
    if (!written) bad(text);
    // An instant is kept in nanoseconds (about 1677 to 2262): a day outside that range has none.
    if (written->day < sys_days{date::year{1678} / 1 / 1} || written->day >= sys_days{date::year{2262} / 1 / 1})
        bad(text);
    if (had_offset) *had_offset = written->offset_size.has_value();
    nanoseconds offset = written->offset_size.value_or(nanoseconds{0});
    if (written->offset_negative) offset = -offset;
    // Local time is UTC plus offset, so the offset is subtracted: 12:00 at +02:00 becomes 10:00
    // UTC.
    return TimePoint{written->day.time_since_epoch()} + written->time_of_day - offset;
}

long long unix_millis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Floors rather than cutting toward zero, so half a second before the epoch gives -1, not 0.
long long unix_seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

TimePoint from_unix_seconds(long long seconds) { return TimePoint(std::chrono::seconds(seconds)); }

std::string warsaw_date(TimePoint t) { return warsaw_text(t, "%Y-%m-%d"); }

std::string warsaw_text(TimePoint t, const char* format) {
    const auto instant = std::chrono::floor<std::chrono::seconds>(t);
    // The offset in force at this very instant is added and the sum is labelled local time, so
    // formatting prints it without further conversion. With a one-hour offset, 23:30 UTC prints as
    // 00:30 on the next day, so the date may differ from the UTC one.
    const date::local_seconds local{(instant + warsaw()->offset_at(instant)).time_since_epoch()};
    return date::format(format, local);
}

}  // namespace velk::time
