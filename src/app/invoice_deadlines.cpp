/*
 * Works out the deadline status of an invoice as a Polish text, from its issue date and, when
 * recorded, the moment KSeF received it. assessment() turns instants into Warsaw calendar days and
 * compares them with the first business day after the issue date. The zone comes from the system
 * database or, failing that, from a TZif file; both sit behind WarsawZone, and the one loaded is
 * kept in g_zone under a mutex. Holiday sets are cached per year under a lock of their own.
 * xml_dates() stands apart and reads the two dates from an invoice XML.
 */
#include "app/invoice_deadlines.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/xml.hpp"

#include <algorithm>
#include <cctype>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include <date/tz.h>

namespace velk {

using namespace std::chrono;
using date::days;
using date::sys_days;
using date::sys_seconds;

// Adds the offset in force at the instant and reads the sum as wall-clock time, so the day changes
// at Warsaw midnight: 2024-07-01 22:30 UTC plus two hours falls on 2024-07-02.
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
    // Not owned: it points into the time zone database that the date library holds.
    const date::time_zone* tz_;
};

// A POSIX TZ rule of the form STDoffset[DST[offset],Mm.w.d[/time],Mm.w.d[/time]].
struct PosixRule {
    seconds std_offset{0};  // east of UTC
    bool has_dst = false;
    // Full offset from UTC during summer time, not the amount added to std_offset.
    seconds dst_offset{0};
    struct When {
        // Week 5 means the last such weekday of the month; weekday 0 is Sunday.
        unsigned month = 0, week = 0, weekday = 0;
        // Wall-clock time of the change; 02:00 is the POSIX default when the rule has no "/time".
        seconds time{7200};
    } start, end;
};

class TzifZone final : public WarsawZone {
public:
    // UTC seconds in ascending order, which the binary search in offset_at() relies on.
    std::vector<long long> transitions;
    // Parallel to transitions: entry i is the index into type_offsets that applies from
    // transitions[i] on.
    std::vector<unsigned> transition_types;
    std::vector<long> type_offsets;
    std::optional<PosixRule> footer;

    seconds offset_at(sys_seconds instant) const override {
        long long t = instant.time_since_epoch().count();
        // Before the first transition the first type applies. With no transitions at all, the
        // footer rule, if present, covers the whole time line.
        if (transitions.empty() || t < transitions.front()) {
            if (transitions.empty() && footer) return rule_offset(t);
            return seconds(type_offsets.empty() ? 0 : type_offsets.front());
        }
        if (t >= transitions.back() && footer) return rule_offset(t);
        // Finds the first transition later than t, so the one before it is in force; an instant
        // equal to a transition already gets the new offset.
        auto it = std::upper_bound(transitions.begin(), transitions.end(), t);
        size_t idx = static_cast<size_t>(it - transitions.begin()) - 1;
        return seconds(type_offsets.at(transition_types.at(idx)));
    }

private:
    // The offset must be the one in force just before the change, because the rule gives its time
    // on that clock. For CET-1CEST,M3.5.0,M10.5.0/3 in 2024, the start is 31 March 02:00 minus 1 h
    // and the end 27 October 03:00 minus 2 h, both 01:00 UTC.
    static sys_seconds rule_instant(int year, const PosixRule::When& w, seconds offset) {
        const date::year_month ym{date::year{year}, date::month{w.month}};
        const date::weekday wd{w.weekday};
        sys_days day = w.week >= 5 ? sys_days{date::year_month_weekday_last{ym.year(), ym.month(), date::weekday_last{wd}}}
                                   : sys_days{date::year_month_weekday{ym.year(), ym.month(), wd[w.week]}};
        return sys_seconds{day} + w.time - offset;
    }

    seconds rule_offset(long long t) const {
        const PosixRule& r = *footer;
        if (!r.has_dst) return r.std_offset;
        sys_seconds instant{seconds{t}};
        int year = int(date::year_month_day{date::floor<days>(instant)}.year());
        sys_seconds start = rule_instant(year, r.start, r.std_offset);
        sys_seconds end = rule_instant(year, r.end, r.dst_offset);
        // If the start comes later in the year than the end, as in the southern hemisphere, summer
        // time spans the new year and is what lies outside end..start.
        bool dst = start < end ? (instant >= start && instant < end) : !(instant >= end && instant < start);
        return dst ? r.dst_offset : r.std_offset;
    }
};

struct Reader {
    std::string_view data;
    size_t pos = 0;
    void need(size_t n) const {
        if (pos + n > data.size()) throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
    }
    long long be(size_t width) {
        need(width);
        unsigned long long v = 0;
        for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
        pos += width;
        // Transition times and offsets are signed, so the sign bit has to be extended: FFFFF1F0
        // becomes -3600, not a large positive number.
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
    for (int i = 0; i < 3; ++i) {
        if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) {
            // Hours are mandatory; missing minutes or seconds count as zero.
            if (i == 0) return std::nullopt;
            break;
        }
        long v = 0;
        while (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
            v = v * 10 + (s[0] - '0');
            s.remove_prefix(1);
        }
        parts[i] = v;
        if (i < 2 && !s.empty() && s[0] == ':') s.remove_prefix(1);
        else break;
    }
    // The sign covers the whole time: -1:30 gives -(3600 + 1800) = -5400.
    return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

// Steps over a zone abbreviation without keeping it, as only offsets matter here. It takes the
// quoted form, such as <+03>, or at least three letters.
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

// Reads only the month.week.weekday form, so M10.5.0/3 is the last Sunday of October at 03:00.
// After a failure s may be partly consumed, so the caller has to give up.
std::optional<PosixRule::When> posix_when(std::string_view& s) {
    if (s.empty() || s[0] != 'M') return std::nullopt;
    s.remove_prefix(1);
    unsigned vals[3];
    for (int i = 0; i < 3; ++i) {
        if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
        unsigned v = 0;
        while (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
            v = v * 10 + static_cast<unsigned>(s[0] - '0');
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

// Reads from left to right, each helper shortening s by what it used. The result is all or
// nothing: trailing text, or a summer name without both change dates, gives nullopt.
std::optional<PosixRule> parse_posix_rule(std::string_view s) {
    PosixRule r;
    if (!posix_name(s)) return std::nullopt;
    auto off = posix_time(s);
    if (!off) return std::nullopt;
    // POSIX counts offsets west of UTC as positive, the reverse of this struct: CET-1 is stored as
    // +3600.
    r.std_offset = seconds{-*off};
    if (s.empty()) return r;
    if (!posix_name(s)) return std::nullopt;
    r.has_dst = true;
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
    if (!end || !s.empty()) return std::nullopt;
    r.start = *start;
    r.end = *end;
    return r;
}

// Held during loading too, so concurrent first calls to warsaw() load the zone once.
std::mutex g_zone_mutex;
std::shared_ptr<const WarsawZone> g_zone;

// Gives an empty string for a non-object, a missing key and null alike, so callers need only test
// for empty. Other non-string values come back as JSON text.
std::string text_member(const Record& r, const char* key) {
    if (!r.is_object()) return {};
    auto it = r.find(key);
    if (it == r.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string ymd_text(sys_days d) { return date::format("%Y-%m-%d", d); }

}  // namespace

// ---------------------------------------------------------------- zone
std::filesystem::path warsaw_tzif_path() { return std::filesystem::path("app") / "warsaw.tzif"; }

// Each data block is sized by the counts in its 44-byte header. From version 2 on, a second header
// and block with 64-bit times follow, then a POSIX rule between newlines. An unreadable rule is
// dropped without an error, and the last transition's offset then goes on applying.
std::shared_ptr<const WarsawZone> zone_from_tzif(std::string_view bytes) {
    Reader r{bytes};
    r.need(44);
    if (bytes.substr(0, 4) != "TZif") throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
    char version = bytes[4];
    auto read_header = [&](long long counts[6]) {
        r.need(44);
        if (r.data.substr(r.pos, 4) != "TZif") throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
        // Magic, version and reserved bytes take 4 + 1 + 15 = 20, which leaves 24 for the six
        // counts.
        r.skip(20);
        for (int i = 0; i < 6; ++i) counts[i] = r.be(4);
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
    if (typecnt < 1) throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
    for (long long i = 0; i < timecnt; ++i) zone->transitions.push_back(r.be(time_size));
    for (long long i = 0; i < timecnt; ++i) {
        long long t = r.be(1);
        // Keeps each index within type_offsets, where offset_at() looks it up.
        if (t >= typecnt) throw ValueError("Plik strefy czasowej nie jest poprawnym TZif");
        zone->transition_types.push_back(static_cast<unsigned>(t));
    }
    for (long long i = 0; i < typecnt; ++i) {
        zone->type_offsets.push_back(static_cast<long>(r.be(4)));
        r.skip(2);
    }
    r.skip(static_cast<size_t>(charcnt + leapcnt * (time_size + 4) + isstdcnt + isutcnt));
    if (version >= '2' && r.pos < bytes.size() && bytes[r.pos] == '\n') {
        size_t end = bytes.find('\n', r.pos + 1);
        if (end != std::string_view::npos) zone->footer = parse_posix_rule(bytes.substr(r.pos + 1, end - r.pos - 1));
    }
    return zone;
}

// If the system database has no such zone, the file is used. If that fails too, the exception
// reaches the caller and g_zone stays empty, so the next call tries again.
std::shared_ptr<const WarsawZone> warsaw() {
    std::lock_guard<std::mutex> lock(g_zone_mutex);
    if (g_zone) return g_zone;
    const date::time_zone* tz = nullptr;
    try {
        tz = date::locate_zone("Europe/Warsaw");
    } catch (const std::exception&) {
        tz = nullptr;
    }
    if (tz != nullptr) {
        g_zone = std::make_shared<SystemZone>(tz);
    } else {
        std::string bytes = velk::fs::read_file(warsaw_tzif_path());
        g_zone = zone_from_tzif(bytes);
    }
    return g_zone;
}

// ---------------------------------------------------------------- holidays
date::year_month_day easter_sunday(int y) {
    // Gregorian Easter in integer arithmetic. For 2025, h = 23, l = 6 and m = 0 give n = 143; 143
    // / 31 = 4 is the month and 143 % 31 + 1 = 20 the day.
    int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
    int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4;
    int l = (32 + 2 * e + 2 * i - h - k) % 7;
    int m = (a + 11 * h + 22 * l) / 451;
    int n = h + l - 7 * m + 114;
    return date::year{y} / date::month{static_cast<unsigned>(n / 31)} / date::day{static_cast<unsigned>(n % 31 + 1)};
}

// Keeps up to 32 years. The sets are shared and immutable, so a caller can go on reading one that
// has been evicted. The lock is free while a new set is built.
std::shared_ptr<const std::set<sys_days>> holidays(int year) {
    static std::mutex mutex;
    static std::list<std::pair<int, std::shared_ptr<const std::set<sys_days>>>> lru;  // most recent first
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = lru.begin(); it != lru.end(); ++it) {
            if (it->first == year) {
                lru.splice(lru.begin(), lru, it);
                return lru.front().second;
            }
        }
    }
    auto set = std::make_shared<std::set<sys_days>>();
    const date::year y{year};
    for (auto [m, d] : {std::pair{1u, 1u}, {1u, 6u}, {5u, 1u}, {5u, 3u}, {8u, 15u}, {11u, 1u}, {11u, 11u}, {12u, 25u}, {12u, 26u}})
        set->insert(sys_days{y / date::month{m} / date::day{d}});
    // Christmas Eve is a public holiday in Poland only from 2025.
    if (year >= 2025) set->insert(sys_days{y / date::December / 24});
    sys_days easter{easter_sunday(year)};
    // Easter Sunday and Monday, Pentecost and Corpus Christi. With Easter on 2025-04-20 the last
    // two are 8 and 19 June.
    for (int offset : {0, 1, 49, 60}) set->insert(easter + days{offset});
    std::shared_ptr<const std::set<sys_days>> result = set;
    std::lock_guard<std::mutex> lock(mutex);
    // Another thread may have added this year while the lock was free; its entry is used so the
    // list holds no duplicates.
    for (auto& entry : lru)
        if (entry.first == year) return entry.second;
    lru.emplace_front(year, result);
    if (lru.size() > 32) lru.pop_back();
    return result;
}

// Searches strictly after the given day. From 2025-12-23 it passes the holidays 24 to 26 and the
// weekend, and returns 2025-12-29.
sys_days next_business_day(sys_days day) {
    sys_days candidate = day + days{1};
    for (;;) {
        date::weekday wd{candidate};
        // Taken anew for each candidate, since the search can cross into January.
        int year = int(date::year_month_day{candidate}.year());
        if (wd != date::Saturday && wd != date::Sunday && !holidays(year)->count(candidate)) return candidate;
        candidate += days{1};
    }
}

// ---------------------------------------------------------------- assessment
std::string assessment(const Record& invoice, std::optional<sys_days> today) {
    const std::string issue = text_member(invoice, "issue_date");
    if (issue.empty()) return "Termin nieustalony: brak zapisanej daty P_1";
    const std::string invalid = "Termin nieustalony: nieprawidłowe daty";
    auto p = read_iso_date(issue);
    if (!p) return invalid;
    sys_days t;
    if (today) {
        t = *today;
    } else {
        auto zone = warsaw();
        // The local day is relabelled as sys_days so that it compares directly with the invoice
        // dates, which carry no zone.
        t = sys_days{zone->local_day(date::floor<seconds>(system_clock::now())).time_since_epoch()};
    }
    sys_days d = next_business_day(*p);

    std::string submitted = text_member(invoice, "ksef_submitted_at");
    if (!submitted.empty()) {
        std::string normalised;
        for (char ch : submitted) {
            if (ch == 'Z') normalised += "+00:00";
            else normalised += ch;
        }
        auto when = read_iso_datetime(normalised);
        if (!when) return invalid;
        // Without an offset the Warsaw day is uncertain near midnight, so no verdict is given.
        if (!when->offset) return "Termin wymaga weryfikacji: czas KSeF bez strefy";
        std::shared_ptr<const WarsawZone> zone;
        try {
            zone = warsaw();
        } catch (const ValueError&) {
            return invalid;
        }
        // Local time minus its offset is UTC: 00:30 at +02:00 is 22:30 the day before. local_day()
        // then applies Warsaw's offset, whatever offset the record used.
        auto utc = date::sys_time<microseconds>{when->local.time_since_epoch() - *when->offset};
        sys_days s{zone->local_day(date::floor<seconds>(utc)).time_since_epoch()};
        if (s == *p) return "Przesłana w dniu wystawienia";
        if (s < *p) return "Daty wymagają sprawdzenia: wysyłka przed P_1";
        // The reference day itself is still in time. For P_1 on Friday 2024-03-29, d is 2 April,
        // after the weekend and Easter Monday, so 3 April is the first late day.
        if (s > d) return "PRZYJĘTA PO TERMINIE offline24* (" + ymd_text(d) + ")";
        return "Przesłana po dniu wystawienia — w terminie odniesienia offline24*";
    }
    // A number proves acceptance but not when, so such an invoice is not measured against today.
    if (!text_member(invoice, "ksef_number").empty()) return "Przyjęta: brak zapisanego czasu KSeF do oceny terminu";
    if (*p > t) return "UWAGA: P_1 jest datą przyszłą";
    if (t > d) return "PO TERMINIE offline24* (" + ymd_text(d) + ")";
    if (t == d) return "TERMIN DZISIAJ offline24* (" + ymd_text(d) + ")";
    return "Termin odniesienia offline24*: " + ymd_text(d);
}

// ---------------------------------------------------------------- dates from XML
std::pair<std::optional<std::string>, std::optional<std::string>> xml_dates(std::string_view content) {
    try {
        xml::Document doc = xml::parse_memory(content);
        xmlNode* root = doc.root();
        if (root == nullptr) return {};
        std::string_view ns = xml::namespace_uri(root);
        if (ns.empty()) return {};  // names are matched in the root's namespace; none matches nothing
        auto pick = [&](const char* parent, const char* child) -> std::optional<std::string> {
            xmlNode* p = xml::first_child_ns(root, ns, parent);
            xmlNode* c = p ? xml::first_child_ns(p, ns, child) : nullptr;
            if (c == nullptr) return std::nullopt;
            return xml::own_text_raw(c);
        };
        std::optional<std::string> issue = pick("Fa", "P_1");
        std::optional<std::string> generated = pick("Naglowek", "DataWytworzeniaFa");
        // A P_1 that is present but not a date discards both values; an absent or empty one still
        // lets the second date through.
        if (issue && !issue->empty() && !read_iso_date(*issue)) return {};
        return {issue, generated};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace velk
