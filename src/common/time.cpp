#include "common/time.hpp"

#include "common/error.hpp"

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
    return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::microseconds>(t));
}

std::string local_text(TimePoint t, const char* format) {
    std::time_t tt = static_cast<std::time_t>(unix_seconds(t));
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[256];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string local_now_text(const char* format) { return local_text(now(), format); }

namespace {

[[noreturn]] void bad(std::string_view text) {
    throw ValueError("Niepoprawna data i czas ISO 8601: " + std::string(text));
}

int digits(std::string_view s, size_t& i, size_t n, std::string_view whole) {
    if (i + n > s.size()) bad(whole);
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (!std::isdigit(static_cast<unsigned char>(c))) bad(whole);
        v = v * 10 + (c - '0');
    }
    i += n;
    return v;
}

void expect(std::string_view s, size_t& i, char c, std::string_view whole) {
    if (i >= s.size() || s[i] != c) bad(whole);
    ++i;
}

}  // namespace

TimePoint parse_iso8601(std::string_view text, bool* had_offset) {
    std::string_view s = text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    size_t i = 0;
    int y = digits(s, i, 4, text);
    expect(s, i, '-', text);
    int mo = digits(s, i, 2, text);
    expect(s, i, '-', text);
    int d = digits(s, i, 2, text);
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) bad(text);
    int h = 0, mi = 0, sec = 0;
    long long frac_ns = 0;
    bool offset = false;
    long long offset_min = 0;
    if (i < s.size()) {
        if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') bad(text);
        ++i;
        h = digits(s, i, 2, text);
        expect(s, i, ':', text);
        mi = digits(s, i, 2, text);
        if (i < s.size() && s[i] == ':') {
            ++i;
            sec = digits(s, i, 2, text);
            if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                ++i;
                size_t start = i;
                long long scale = 100000000;
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                    if (scale > 0) frac_ns += (s[i] - '0') * scale;
                    scale /= 10;
                    ++i;
                }
                if (i == start) bad(text);
            }
        }
        if (h > 23 || mi > 59 || sec > 60) bad(text);
        if (i < s.size()) {
            if (s[i] == 'Z' || s[i] == 'z') {
                offset = true;
                ++i;
            } else if (s[i] == '+' || s[i] == '-') {
                int sign = s[i] == '-' ? -1 : 1;
                ++i;
                int oh = digits(s, i, 2, text);
                int om = 0;
                if (i < s.size() && s[i] == ':') ++i;
                if (i < s.size()) om = digits(s, i, 2, text);
                if (oh > 23 || om > 59) bad(text);
                offset = true;
                offset_min = sign * (oh * 60 + om);
            }
        }
        if (i != s.size()) bad(text);
    }
    if (had_offset) *had_offset = offset;
    auto tp = date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec) +
              std::chrono::nanoseconds(frac_ns) - std::chrono::minutes(offset_min);
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(tp);
}

long long unix_millis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

long long unix_seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

TimePoint from_unix_seconds(long long seconds) { return TimePoint(std::chrono::seconds(seconds)); }

std::string warsaw_date(TimePoint t) { return warsaw_text(t, "%Y-%m-%d"); }

std::string warsaw_text(TimePoint t, const char* format) {
    auto zt = date::make_zoned("Europe/Warsaw", std::chrono::floor<std::chrono::seconds>(t));
    return date::format(format, zt);
}

}  // namespace velk::time
