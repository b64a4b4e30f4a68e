/*
 * Finds the UTC offset in force in Warsaw at a given instant, and from it the local day. warsaw()
 * asks the date library for the zone first and parses a TZif file when that fails, then keeps the
 * result in a global guarded by a mutex. The parser fills a table of transitions and, if it can
 * read one, a yearly rule from the file's footer. Lookups search the table and use the rule from
 * the last transition onwards.
 */
#include "common/warsaw_zone.hpp"

#include "platform/error.hpp"
#include "common/fs.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <date/tz.h>

namespace velk {

using namespace std::chrono;
using date::days;
using date::sys_days;
using date::sys_seconds;

// The offset is added before rounding, so 23:30 UTC on 1 January at +1 h falls on 2 January. floor
// rounds down for instants before 1970 too, where truncation would give the following day.
date::local_days WarsawZone::local_day(sys_seconds instant) const {
    auto local = date::local_seconds{(instant + offset_at(instant)).time_since_epoch()};
    return date::floor<days>(local);
}

namespace {

// ---------------------------------------------------------------- zones
class SystemZone final : public WarsawZone {
public:
    explicit SystemZone(const date::time_zone* tz) : tz_(tz) {}
    seconds offset_at(sys_seconds instant) const override { return tz_->get_info(instant).offset; }

private:
    // Not owned: it points into the date library's zone database, which has to outlive this
    // object.
    const date::time_zone* tz_;
};

// A POSIX TZ rule of the form STDoffset[DST[offset],Mm.w.d[/time],Mm.w.d[/time]].
struct PosixRule {
    seconds std_offset{0};  // east of UTC
    bool has_dst = false;
    seconds dst_offset{0};
    struct When {
        // Week 1 to 5, where 5 means the last one in the month; weekday 0 is Sunday.
        unsigned month = 0, week = 0, weekday = 0;
        // Local wall time of the change, 02:00 when the rule names none.
        seconds time{7200};
    } start, end;
};

// transitions and transition_types run in parallel, and each type is an index into type_offsets.
// The binary search in offset_at needs the transitions in ascending order.
class TzifZone final : public WarsawZone {
public:
    std::vector<long long> transitions;
    std::vector<unsigned> transition_types;
    std::vector<long> type_offsets;
    std::optional<PosixRule> footer;

    seconds offset_at(sys_seconds instant) const override {
        long long t = instant.time_since_epoch().count();
        // Before the first transition the first type applies. A file with no transitions at all is
        // answered by its footer, if there is one.
        if (transitions.empty() || t < transitions.front()) {
            if (transitions.empty() && footer) return rule_offset(t);
            return seconds(type_offsets.empty() ? 0 : type_offsets.front());
        }
        // The table ends here, and the footer carries the zone on into later years. Without a
        // footer the last type stays in force.
        if (t >= transitions.back() && footer) return rule_offset(t);
        // upper_bound finds the first transition after t, so the one before it is in force. With
        // transitions 100 and 200, t = 100 gives index 0: the new offset starts at the transition
        // itself. t is not before the first entry, so the subtraction cannot go below zero.
        auto it = std::upper_bound(transitions.begin(), transitions.end(), t);
        size_t idx = static_cast<size_t>(it - transitions.begin()) - 1;
        return seconds(type_offsets.at(transition_types.at(idx)));
    }

private:
    // Turns the rule's wall time into UTC by taking off the offset in force just before the
    // change. A change at 02:00 with an offset of +1 h happens at 01:00 UTC.
    static sys_seconds rule_instant(int year, const PosixRule::When& w, seconds offset) {
        const date::year_month ym{date::year{year}, date::month{w.month}};
        const date::weekday wd{w.weekday};
        // A month may have only four of a weekday, so week 5 is looked up as the last one and not
        // by number.
        sys_days day = w.week >= 5 ? sys_days{date::year_month_weekday_last{ym.year(), ym.month(), date::weekday_last{wd}}}
                                   : sys_days{date::year_month_weekday{ym.year(), ym.month(), wd[w.week]}};
        return sys_seconds{day} + w.time - offset;
    }

    seconds rule_offset(long long t) const {
        const PosixRule& r = *footer;
        if (!r.has_dst) return r.std_offset;
        sys_seconds instant{seconds{t}};
        int year = int(date::year_month_day{date::floor<days>(instant)}.year());
        // Daylight time begins on a clock showing standard time and ends on a clock showing
        // daylight time, hence the different offsets.
        sys_seconds start = rule_instant(year, r.start, r.std_offset);
        sys_seconds end = rule_instant(year, r.end, r.dst_offset);
        // If the start comes later in the year than the end, as in the southern hemisphere,
        // daylight time spans New Year and the test is turned round. The start instant is inside
        // the period, the end instant outside.
        bool dst = start < end ? (instant >= start && instant < end) : !(instant >= end && instant < start);
        return dst ? r.dst_offset : r.std_offset;
    }
};

struct Reader {
    std::string_view data;
    size_t pos = 0;
    void need(size_t n) const {
        // Written as a subtraction because pos + n could overflow for a huge n.
        if (pos > data.size() || n > data.size() - pos) throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
    }
    long long be(size_t width) {
        need(width);
        unsigned long long v = 0;
        for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
        pos += width;
        // Four-byte values are signed, so FF FF FF FF must become -1 and not 4294967295. One-byte
        // values stay 0 to 255.
        if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
        return static_cast<long long>(v);
    }
    void skip(size_t n) {
        need(n);
        pos += n;
    }
};

// Parses "[+-]hh[:mm[:ss]]" at `s`; returns seconds.
std::optional<long> posix_time(std::string_view& s) {
    int sign = 1;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        sign = s[0] == '-' ? -1 : 1;
        s.remove_prefix(1);
    }
    long parts[3] = {0, 0, 0};
    // Hours up to 167 (RFC 8536 allows transition times that far), minutes and seconds up to 59;
    // anything longer is refused before it is multiplied.
    const long most[3] = {167, 59, 59};
    // Only the hours are required, and s is moved past what was read. "5:30" gives 5 * 3600 + 30 *
    // 60 = 19800.
    for (int i = 0; i < 3; ++i) {
        if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) {
            if (i == 0) return std::nullopt;
            break;
        }
        long v = 0;
        while (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
            v = v * 10 + (s[0] - '0');
            if (v > most[i]) return std::nullopt;
            s.remove_prefix(1);
        }
        parts[i] = v;
        if (i < 2 && !s.empty() && s[0] == ':') s.remove_prefix(1);
        else break;
    }
    return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

// Steps over a zone abbreviation without keeping it: either quoted in angle brackets, as "<+03>",
// or at least three letters.
bool posix_name(std::string_view& s) {
    if (!s.empty() && s[0] == '<') {
        size_t close = s.find('>');
        if (close == std::string_view::npos) return false;
        s.remove_prefix(close + 1);
        return true;
    }
    size_t n = 0;
    while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
    if (n < 3) return false;
    s.remove_prefix(n);
    return true;
}

// Accepts only the month.week.weekday form and moves s past it. "M10.5.0/3" gives month 10, week
// 5, weekday 0 and a time of 10800 seconds.
std::optional<PosixRule::When> posix_when(std::string_view& s) {
    if (s.empty() || s[0] != 'M') return std::nullopt;
    s.remove_prefix(1);
    unsigned vals[3];
    for (int i = 0; i < 3; ++i) {
        if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
        unsigned v = 0;
        while (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
            v = v * 10 + static_cast<unsigned>(s[0] - '0');
            if (v > 12) return std::nullopt;  // no field goes beyond 12
            s.remove_prefix(1);
        }
        vals[i] = v;
        if (i < 2) {
            if (s.empty() || s[0] != '.') return std::nullopt;
            s.remove_prefix(1);
        }
    }
    if (vals[0] < 1 || vals[0] > 12 || vals[1] < 1 || vals[1] > 5 || vals[2] > 6) return std::nullopt;
    PosixRule::When w{vals[0], vals[1], vals[2], seconds{7200}};
    if (!s.empty() && s[0] == '/') {
        s.remove_prefix(1);
        auto t = posix_time(s);
        if (!t) return std::nullopt;
        w.time = seconds{*t};
    }
    return w;
}

std::optional<PosixRule> parse_posix_rule(std::string_view s) {
    PosixRule r;
    if (!posix_name(s)) return std::nullopt;
    auto off = posix_time(s);
    if (!off) return std::nullopt;
    // POSIX counts offsets west of UTC as positive, so the sign is flipped: "CET-1" becomes +3600.
    r.std_offset = seconds{-*off};
    if (s.empty()) return r;
    if (!posix_name(s)) return std::nullopt;
    r.has_dst = true;
    // Daylight time is one hour ahead of standard time unless the rule gives its own offset.
    r.dst_offset = r.std_offset + hours{1};
    if (!s.empty() && s[0] != ',') {
        auto d = posix_time(s);
        if (!d) return std::nullopt;
        r.dst_offset = seconds{-*d};
    }
    if (s.empty() || s[0] != ',') return std::nullopt;
    s.remove_prefix(1);
    auto start = posix_when(s);
    if (!start || s.empty() || s[0] != ',') return std::nullopt;
    s.remove_prefix(1);
    auto end = posix_when(s);
    // Leftover characters reject the whole rule, so a half-understood footer is never used.
    if (!end || !s.empty()) return std::nullopt;
    r.start = *start;
    r.end = *end;
    return r;
}

std::mutex g_zone_mutex;
std::shared_ptr<const WarsawZone> g_zone;

}  // namespace

// ---------------------------------------------------------------- zone
std::filesystem::path warsaw_tzif_path() { return std::filesystem::path("app") / "warsaw.tzif"; }

std::shared_ptr<const WarsawZone> zone_from_tzif(std::string_view bytes) {
    Reader r{bytes};
    // Makes sure a full header is there before the version byte is read by index.
    r.need(44);
    if (bytes.substr(0, 4) != "TZif") throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
    char version = bytes[4];
    auto read_header = [&](long long counts[6]) {
        r.need(44);
        if (r.data.substr(r.pos, 4) != "TZif") throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
        // Steps over the magic, the version byte and 15 reserved bytes to reach the six counts.
        r.skip(20);
        for (int i = 0; i < 6; ++i) {
            counts[i] = r.be(4);
            // A count can never exceed the file's size; a negative or larger one is refused
            // before it is used in sizes.
            if (counts[i] < 0 || counts[i] > static_cast<long long>(r.data.size()))
                throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
        }
    };
    long long c[6];
    read_header(c);
    size_t time_size = 4;
    if (version >= '2') {
        // Skip the version 1 block and use the 64-bit one.
        r.skip(static_cast<size_t>(c[3] * 4 + c[3] + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]));
        read_header(c);
        time_size = 8;
    }
    auto zone = std::make_shared<TzifZone>();
    const long long isutcnt = c[0], isstdcnt = c[1], leapcnt = c[2], timecnt = c[3], typecnt = c[4], charcnt = c[5];
    // offset_at needs a first type for instants before the first transition.
    if (typecnt < 1) throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
    for (long long i = 0; i < timecnt; ++i) zone->transitions.push_back(r.be(time_size));
    for (long long i = 0; i < timecnt; ++i) {
        long long t = r.be(1);
        // Checked on loading, so the lookup in offset_at cannot go out of range.
        if (t >= typecnt) throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
        zone->transition_types.push_back(static_cast<unsigned>(t));
    }
    for (long long i = 0; i < typecnt; ++i) {
        zone->type_offsets.push_back(static_cast<long>(r.be(4)));
        // The daylight flag and the abbreviation index are not needed for offsets.
        r.skip(2);
    }
    // Passes the abbreviations, leap second records and indicator bytes, which leaves pos at the
    // footer.
    r.skip(static_cast<size_t>(charcnt + leapcnt * (time_size + 4) + isstdcnt + isutcnt));
    if (version >= '2' && r.pos < bytes.size() && bytes[r.pos] == '\n') {
        size_t end = bytes.find('\n', r.pos + 1);
        // The rule stands between two line feeds. One that does not parse leaves the footer empty
        // and the table is used alone.
        if (end != std::string_view::npos) zone->footer = parse_posix_rule(bytes.substr(r.pos + 1, end - r.pos - 1));
    }
    return zone;
}

std::shared_ptr<const WarsawZone> warsaw() {
    // Held during the whole load, so threads arriving together wait for one load and share its
    // result.
    std::lock_guard<std::mutex> lock(g_zone_mutex);
    if (g_zone) return g_zone;
    const date::time_zone* tz = nullptr;
    try {
        tz = date::locate_zone("Europe/Warsaw");
    } catch (const std::exception&) {
        // A missing zone or database is no error yet; it only selects the file.
        tz = nullptr;
    }
    if (tz != nullptr) {
        g_zone = std::make_shared<SystemZone>(tz);
    } else {
        std::string bytes = velk::fs::read_file(warsaw_tzif_path());
        // g_zone is set only after parsing succeeds, so after an exception the next call tries
        // again.
        g_zone = zone_from_tzif(bytes);
    }
    return g_zone;
}

}  // namespace velk
