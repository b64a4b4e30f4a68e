#pragma once
// Time stamps: UTC and local text forms, ISO 8601 reading, Europe/Warsaw.
#include <chrono>
#include <string>
#include <string_view>

namespace velk::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

TimePoint now();

// "YYYY-MM-DD HH:MM:SS" in UTC: the form of the database's CURRENT_TIMESTAMP.
std::string utc_text(TimePoint t);
std::string utc_now_text();
// ISO 8601 in UTC with microseconds and "Z": "2025-01-02T03:04:05.123456Z".
std::string utc_iso_micro(TimePoint t);

// Local (the machine's zone) time with a strftime-style format; "%Y-%m-%d %H:%M:%S" by default.
std::string local_text(TimePoint t, const char* format = "%Y-%m-%d %H:%M:%S");
std::string local_now_text(const char* format = "%Y-%m-%d %H:%M:%S");

// Reads ISO 8601 date-times: "2025-01-02T03:04:05", fractions of up to 9 digits (KSeF sends 7),
// "Z" or "+01:00"/"+0100" offsets, a space instead of "T". A text without an offset counts as UTC,
// and `had_offset` (when given) tells which it was. A bare date reads as midnight UTC.
// Throws velk::ValueError for any other text.
TimePoint parse_iso8601(std::string_view text, bool* had_offset = nullptr);

// Milliseconds / seconds since the Unix epoch (truncated).
long long unix_millis(TimePoint t);
long long unix_seconds(TimePoint t);
TimePoint from_unix_seconds(long long seconds);

// Europe/Warsaw through the IANA database: date "YYYY-MM-DD" and a formatted local time.
std::string warsaw_date(TimePoint t);
std::string warsaw_text(TimePoint t, const char* format = "%Y-%m-%d %H:%M:%S");

}  // namespace velk::time
