/*
 * Rates the sending of an invoice against the first Polish business day after its issue date.
 * assessment() gets that day from next_business_day(), which tests each candidate against
 * holidays(), whose movable feasts are counted from easter_sunday(). It then compares the stored
 * KSeF time or, when there is none, today's date, and both are taken as calendar days in Warsaw
 * unless the caller supplies today. Holiday sets are shared between threads through a
 * mutex-guarded cache. xml_dates() stands apart: it reads two dates from the invoice XML and
 * returns an empty pair on failure.
 */
#include "app/register/invoice_deadlines.hpp"

#include "platform/error.hpp"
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

namespace {

std::string ymd_text(sys_days d) { return date::format("%Y-%m-%d", d); }

}  // namespace

// ---------------------------------------------------------------- holidays
date::year_month_day easter_sunday(int y) {
    int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
    int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4;
    int l = (32 + 2 * e + 2 * i - h - k) % 7;
    int m = (a + 11 * h + 22 * l) / 451;
    // Month and day are packed into n. For 2025, h = 23, l = 6 and m = 0, so n = 143; 143 / 31 = 4
    // and 143 % 31 + 1 = 20, which is 20 April.
    int n = h + l - 7 * m + 114;
    return date::year{y} / date::month{static_cast<unsigned>(n / 31)} / date::day{static_cast<unsigned>(n % 31 + 1)};
}

// The shared pointer keeps a set alive for a caller that still holds it after the cache has
// evicted that year.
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
    // Christmas Eve counts as a holiday from 2025 on, so earlier years keep it as a possible
    // business day.
    if (year >= 2025) set->insert(sys_days{y / date::December / 24});
    sys_days easter{easter_sunday(year)};
    // Days after Easter Sunday: itself, Easter Monday, Pentecost and Corpus Christi. With Easter
    // on 20 April 2025 the last falls on 19 June.
    for (int offset : {0, 1, 49, 60}) set->insert(easter + days{offset});
    std::shared_ptr<const std::set<sys_days>> result = set;
    std::lock_guard<std::mutex> lock(mutex);
    // The set was built without the lock, so another thread may have stored this year meanwhile;
    // returning its set keeps one entry per year.
    for (auto& entry : lru)
        if (entry.first == year) return entry.second;
    lru.emplace_front(year, result);
    if (lru.size() > 32) lru.pop_back();
    return result;
}

sys_days next_business_day(sys_days day) {
    sys_days candidate = day + days{1};
    for (;;) {
        date::weekday wd{candidate};
        // The year is taken afresh for each candidate, as the walk can cross into January and
        // needs that year's holidays. From 23 December 2025 it passes the 24th to 26th as holidays
        // and the 27th and 28th as a weekend, and returns the 29th.
        int year = int(date::year_month_day{candidate}.year());
        if (wd != date::Saturday && wd != date::Sunday && !holidays(year)->count(candidate)) return candidate;
        candidate += days{1};
    }
}

// ---------------------------------------------------------------- assessment
std::string assessment(const Record& invoice, std::optional<sys_days> today) {
    const std::string issue = text_of(invoice, "issue_date");
    if (issue.empty()) return "Termin nieustalony: brak zapisanej daty P_1";
    const std::string invalid = "Termin nieustalony: nieprawidłowe daty";
    auto p = read_iso_date(issue);
    if (!p) return invalid;
    sys_days t;
    if (today) {
        t = *today;
    } else {
        auto zone = warsaw();
        t = sys_days{zone->local_day(date::floor<seconds>(system_clock::now())).time_since_epoch()};
    }
    sys_days d = next_business_day(*p);

    std::string submitted = text_of(invoice, "ksef_submitted_at");
    if (!submitted.empty()) {
        std::string normalised;
        for (char ch : submitted) {
            if (ch == 'Z') normalised += "+00:00";
            else normalised += ch;
        }
        auto when = read_iso_datetime(normalised);
        if (!when) return invalid;
        if (!when->offset) return "Termin wymaga weryfikacji: czas KSeF bez strefy";
        std::shared_ptr<const WarsawZone> zone;
        try {
            zone = warsaw();
        } catch (const ValueError&) {
            return invalid;
        }
        // Subtracting the offset gives UTC, and only then is the Warsaw day taken. In winter
        // 23:30Z is 00:30 of the next day there, so the day written in the text would be one too
        // early.
        auto utc = date::sys_time<microseconds>{when->local.time_since_epoch() - *when->offset};
        sys_days s{zone->local_day(date::floor<seconds>(utc)).time_since_epoch()};
        if (s == *p) return "Przesłana w dniu wystawienia";
        if (s < *p) return "Daty wymagają sprawdzenia: wysyłka przed P_1";
        // Earlier days and the issue day are already handled, so what remains after this check
        // lies between the issue day and the deadline, with the deadline itself still in time.
        if (s > d) return "PRZYJĘTA PO TERMINIE offline24* (" + ymd_text(d) + ")";
        return "Przesłana po dniu wystawienia — w terminie odniesienia offline24*";
    }
    // A KSeF number shows the invoice was accepted, so comparing today with the deadline would say
    // nothing about when it was sent.
    if (!text_of(invoice, "ksef_number").empty()) return "Przyjęta: brak zapisanego czasu KSeF do oceny terminu";
    // Tested first because a future issue date also lies before its deadline and would otherwise
    // get the ordinary deadline text.
    if (*p > t) return "UWAGA: P_1 jest datą przyszłą";
    if (t > d) return "PO TERMINIE offline24* (" + ymd_text(d) + ")";
    if (t == d) return "TERMIN DZISIAJ offline24* (" + ymd_text(d) + ")";
    return "Termin odniesienia offline24*: " + ymd_text(d);
}

// ---------------------------------------------------------------- dates from XML
std::pair<std::optional<std::string>, std::optional<std::string>> xml_dates(std::string_view content) {
    try {
        // Parsing happens outside the other overload's try block, so its exceptions must be caught
        // here.
        return xml_dates(xml::parse_memory(content));
    } catch (const std::exception&) {
        return {};
    }
}

std::pair<std::optional<std::string>, std::optional<std::string>> xml_dates(const xml::Document& doc) {
    try {
        xmlNode* root = doc.root();
        if (root == nullptr) return {};
        std::string_view ns = xml::namespace_uri(root);
        if (ns.empty()) return {};  // names are matched in the root's namespace; none matches nothing
        auto pick = [&](const char* parent, const char* child) -> std::optional<std::string> {
            xmlNode* p = xml::first_child_ns(root, ns, parent);
            xmlNode* c = p ? xml::first_child_ns(p, ns, child) : nullptr;
            // A missing element gives nullopt, while one that is present but empty still gives a
            // value.
            if (c == nullptr) return std::nullopt;
            return xml::own_text_raw(c);
        };
        std::optional<std::string> issue = pick("Fa", "P_1");
        std::optional<std::string> generated = pick("Naglowek", "DataWytworzeniaFa");
        // A malformed P_1 discards the generation time as well, whereas a missing or empty P_1
        // leaves it in the result.
        if (issue && !issue->empty() && !read_iso_date(*issue)) return {};
        return {issue, generated};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace velk
