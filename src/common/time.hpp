#pragma once
// Time stamps: UTC and local text forms, ISO 8601 reading, Europe/Warsaw.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

namespace velk::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

TimePoint now();

// "YYYY-MM-DD HH:MM:SS" in UTC: the form of the database's CURRENT_TIMESTAMP.
std::string utc_text(TimePoint t);
std::string utc_now_text();
// ISO 8601 in UTC with microseconds and "Z": "2025-01-02T03:04:05.123456Z".
std::string utc_iso_micro(TimePoint t);
// ISO 8601 in UTC to the second, followed by `zone` ("Z" or "+00:00"): "2025-01-02T03:04:05Z".
std::string utc_iso_seconds(TimePoint t, const char* zone = "Z");

// Local (the machine's zone) time with a strftime-style format; "%Y-%m-%d %H:%M:%S" by default.
std::string local_text(TimePoint t, const char* format = "%Y-%m-%d %H:%M:%S");
std::string local_now_text(const char* format = "%Y-%m-%d %H:%M:%S");

// ISO 8601 readers, exact about the text (no blanks around it), never throwing:
// a date (extended 2025-03-14, basic 20250314, week 2025-W11-5 / 2025W115 / 2025-W11);
// a date with an optional time of day and UTC offset, after any one separator character: times
// HH, HH:MM, HH:MM:SS[.f], HHMM, HHMMSS[.f] (fraction '.' or ','; digits past 6 ignored), offsets
// +HH, +HHMM, +HH:MM[:SS[.f]]. A "Z" is not read here: replace it by "+00:00" first.
std::optional<date::sys_days> read_iso_date(std::string_view text);
struct IsoDateTime {
    date::local_time<std::chrono::microseconds> local;  // the wall time as written
    std::optional<std::chrono::microseconds> offset;   // none when the text carries no offset
};
std::optional<IsoDateTime> read_iso_datetime(std::string_view text);

// Reads an ISO 8601 date-time as an instant, in the grammar of read_iso_datetime plus: blanks
// around the text, a final "Z"/"z", fractions kept to 9 digits (KSeF sends 7). A text without an
// offset counts as UTC, and `had_offset` (when given) tells which it was. A bare date reads as
// midnight UTC. Throws velk::ValueError for any other text, and for a day before 1678 or after
// 2261 (beyond the range of an instant).
TimePoint parse_iso8601(std::string_view text, bool* had_offset = nullptr);

// Milliseconds / seconds since the Unix epoch (truncated).
long long unix_millis(TimePoint t);
long long unix_seconds(TimePoint t);
TimePoint from_unix_seconds(long long seconds);

// Europe/Warsaw (common/warsaw_zone: the IANA database, else the shipped file): date "YYYY-MM-DD"
// and a formatted local time.
std::string warsaw_date(TimePoint t);
std::string warsaw_text(TimePoint t, const char* format = "%Y-%m-%d %H:%M:%S");

}  // namespace velk::time
