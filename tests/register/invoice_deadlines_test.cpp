/*
 * Checks the invoice deadline code with fixed examples, from the holiday calendar up to the Polish
 * status text shown for an invoice. ISO texts are read into days, the calendar gives the next
 * business day after the issue date, and the assessment compares that day with the submission time
 * in Warsaw or with today. The zone tests read app/warsaw.tzif from the source tree, and one
 * compares it with the system zone database, so both must be present. The XML test covers the step
 * that takes the issue date and generation time out of an invoice document.
 */
#include "app/register/invoice_deadlines.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <date/tz.h>

using namespace date;
using velk::Record;

namespace {
// Text that does not read is recorded as a failure, but the test goes on with 1970-01-01, so look
// at that failure first when later ones make no sense.
sys_days D(const std::string& text) {
    auto d = velk::read_iso_date(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d.value_or(sys_days{});
}
std::string S(sys_days d) { return date::format("%Y-%m-%d", d); }

// Values left out become empty strings, not missing keys; the table below covers missing keys
// separately with an empty object.
Record invoice(std::string issue, std::string submitted = "", std::string number = "") {
    return Record{{"issue_date", issue}, {"ksef_submitted_at", submitted}, {"ksef_number", number}};
}
}  // namespace

// The movable feasts follow from Easter: in 2025 it falls on 20 April, so Pentecost is 49 days
// later, on 8 June, and Corpus Christi 60 days later, on 19 June.
TEST(Holidays, EasterAndMovableFeasts) {
    EXPECT_EQ(S(sys_days{velk::easter_sunday(2024)}), "2024-03-31");
    EXPECT_EQ(S(sys_days{velk::easter_sunday(2025)}), "2025-04-20");
    EXPECT_EQ(S(sys_days{velk::easter_sunday(2026)}), "2026-04-05");
    EXPECT_EQ(S(sys_days{velk::easter_sunday(2027)}), "2027-03-28");
    auto h2025 = velk::holidays(2025);
    EXPECT_TRUE(h2025->count(D("2025-06-19")));  // Corpus Christi
    EXPECT_TRUE(h2025->count(D("2025-06-08")));  // Pentecost
    // 24 December counts as a holiday in 2025 but not in 2024, so the set depends on the year and
    // not on fixed dates alone.
    EXPECT_TRUE(h2025->count(D("2025-12-24")));
    EXPECT_FALSE(velk::holidays(2024)->count(D("2024-12-24")));
    // The size pins the whole set: an extra or a lost day shows here even if no line above names
    // it.
    EXPECT_EQ(h2025->size(), 14u);
    EXPECT_EQ(velk::holidays(2025), h2025);  // cached and shared
}

// The result is strictly later than the given day, even when that day is itself a business day.
// 2025-12-23 runs over three holidays and a weekend to 29 December, while 2024-12-23 moves one day
// only. 2025-12-31 gives 2 January, which needs the holidays of the following year too.
TEST(Holidays, NextBusinessDay) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-05-02", "2025-05-05"}, {"2025-12-23", "2025-12-29"}, {"2024-12-23", "2024-12-24"},
        {"2025-12-31", "2026-01-02"}, {"2025-04-18", "2025-04-22"}, {"2025-06-18", "2025-06-20"},
        {"2025-01-03", "2025-01-07"}, {"2025-03-14", "2025-03-17"},
    };
    for (auto [issue, expected] : cases) EXPECT_EQ(S(velk::next_business_day(D(issue))), expected) << issue;
}

TEST(Deadlines, AssessmentTexts) {
    // Used where the text must not depend on today. The July invoices show this: against this day
    // in March their issue date lies ahead, yet the stored submission time decides and no future
    // date warning appears.
    const sys_days any = D("2025-03-15");
    // A submission time is judged first, then a KSeF number without a time, and only then today
    // against the issue date. Friday 2025-03-14 gives Monday 2025-03-17 as the reference day:
    // 22:59:59.9999999 UTC on Monday is still Monday in Warsaw and in time, Tuesday 08:00 is late.
    // The basic form 20250314 and the week form 2025-W11-5 name the same Friday.
    struct Case {
        Record inv;
        sys_days today;
        std::string expected;
    } cases[] = {
        {invoice(""), any, "Termin nieustalony: brak zapisanej daty P_1"},
        {Record::object(), any, "Termin nieustalony: brak zapisanej daty P_1"},
        {invoice("2025-03-14", "2025-03-14T10:00:00", "X"), any, "Termin wymaga weryfikacji: czas KSeF bez strefy"},
        // 23:30 UTC in March is 00:30 of the next day in Warsaw (winter time).
        {invoice("2025-03-15", "2025-03-14T23:30:00Z"), any, "Przesłana w dniu wystawienia"},
        // Summer time: 22:30 UTC is 00:30 next day; 21:30 UTC is still the same day.
        {invoice("2025-07-02", "2025-07-01T22:30:00+00:00"), any, "Przesłana w dniu wystawienia"},
        {invoice("2025-07-02", "2025-07-01T21:30:00+00:00"), any, "Daty wymagają sprawdzenia: wysyłka przed P_1"},
        {invoice("2025-03-14", "2025-03-13T12:00:00+01:00"), any, "Daty wymagają sprawdzenia: wysyłka przed P_1"},
        {invoice("2025-03-14", "2025-03-18T08:00:00.1234567+01:00"), any, "PRZYJĘTA PO TERMINIE offline24* (2025-03-17)"},
        {invoice("2025-03-14", "2025-03-17T22:59:59.9999999Z"), any,
         "Przesłana po dniu wystawienia — w terminie odniesienia offline24*"},
        {invoice("2025-03-14", "", "5260250274-20250314-ABC"), D("2030-01-01"),
         "Przyjęta: brak zapisanego czasu KSeF do oceny terminu"},
        {invoice("2025-03-14"), D("2025-03-13"), "UWAGA: P_1 jest datą przyszłą"},
        {invoice("2025-03-14"), D("2025-03-18"), "PO TERMINIE offline24* (2025-03-17)"},
        {invoice("2025-03-14"), D("2025-03-17"), "TERMIN DZISIAJ offline24* (2025-03-17)"},
        {invoice("2025-03-14"), D("2025-03-14"), "Termin odniesienia offline24*: 2025-03-17"},
        {invoice("2025-03-14"), D("2025-03-16"), "Termin odniesienia offline24*: 2025-03-17"},
        {invoice("20250314"), D("2025-03-16"), "Termin odniesienia offline24*: 2025-03-17"},
        {invoice("2025-W11-5"), D("2025-03-16"), "Termin odniesienia offline24*: 2025-03-17"},
        {invoice("2025-02-30"), any, "Termin nieustalony: nieprawidłowe daty"},
        {invoice("2025-03-14T10:00"), any, "Termin nieustalony: nieprawidłowe daty"},
        {invoice("2025-03-14", "wczoraj"), any, "Termin nieustalony: nieprawidłowe daty"},
    };
    for (const auto& c : cases) EXPECT_EQ(velk::assessment(c.inv, c.today), c.expected) << c.inv.dump();
    // Without `today` the current Warsaw day is used.
    EXPECT_EQ(velk::assessment(invoice("2000-01-03")), "PO TERMINIE offline24* (2000-01-04)");
}

TEST(Deadlines, IsoReaders) {
    EXPECT_FALSE(velk::read_iso_date("2025-074"));  // ordinal dates do not read
    EXPECT_FALSE(velk::read_iso_date(" 2025-03-14"));
    // 2020 has 53 ISO weeks and 2025 only 52, so the week number is checked against its year.
    EXPECT_TRUE(velk::read_iso_date("2020-W53-7"));
    EXPECT_FALSE(velk::read_iso_date("2025-W53-1"));
    // A blank instead of T, a comma before the fraction and a negative offset are all accepted in
    // one text.
    auto t = velk::read_iso_datetime("2025-03-14 10:15:30,5-02:30");
    ASSERT_TRUE(t);
    // The minus sign covers the minutes as well: -02:30 is minus 150 minutes, not minus 90.
    EXPECT_EQ(*t->offset, -(std::chrono::hours{2} + std::chrono::minutes{30}));
    // A bare date reads as a date and time without an offset, but a trailing T with no time after
    // it is refused below.
    EXPECT_FALSE(velk::read_iso_datetime("2025-03-14").value().offset);
    EXPECT_FALSE(velk::read_iso_datetime("2025-03-14T25:00"));
    EXPECT_FALSE(velk::read_iso_datetime("2025-03-14T"));
}

TEST(Deadlines, ShippedTzifMatchesSystemZone) {
    std::string bytes = velk::fs::read_file(velk::test::source_dir() / "app" / "warsaw.tzif");
    auto tzif = velk::zone_from_tzif(bytes);
    const time_zone* sys = locate_zone("Europe/Warsaw");
    // Every 5 days 16 hours from 1970 to 2037 (the system reader stops at its last listed transition).
    for (sys_seconds t = sys_days{1970_y / 1 / 1}; t < sys_days{2037_y / 1 / 1}; t += std::chrono::hours{5 * 24 + 16}) {
        // The step of 136 hours moves the time of day by 16 hours, so the samples fall at 00:00,
        // 16:00 and 08:00 UTC in turn. The assertion stops at the first mismatch instead of
        // reporting up to about 4,300 of them.
        ASSERT_EQ(tzif->offset_at(t), sys->get_info(t).offset) << format("%F %T", t);
    }
    // Right around the 2025 change to summer time (30 March, 01:00 UTC).
    EXPECT_EQ(tzif->offset_at(sys_days{2025_y / 3 / 30} + std::chrono::minutes{59}), std::chrono::hours{1});
    // The instant of the change already belongs to the new offset.
    EXPECT_EQ(tzif->offset_at(sys_days{2025_y / 3 / 30} + std::chrono::hours{1}), std::chrono::hours{2});
    // The text is longer than the 44 byte TZif header, so its length alone cannot be the reason
    // for the refusal.
    EXPECT_THROW(velk::zone_from_tzif("not tzif data at all, clearly not; padding padding padding"), velk::ValueError);
}

// A footer with unusable numbers is tolerated and ignored, while unusable counts in the header
// refuse the whole file.
TEST(Deadlines, HostileTzifFooterAndCountsAreRefusedWithoutOverflow) {
    const std::string bytes = velk::fs::read_file(velk::test::source_dir() / "app" / "warsaw.tzif");
    // The search starts before the final newline, so it finds the one that opens the footer. The
    // body keeps that newline, and each test footer is put right after it.
    const size_t footer_start = bytes.rfind('\n', bytes.size() - 2) + 1;
    const std::string body = bytes.substr(0, footer_start);
    const sys_seconds far = sys_days{2040_y / 7 / 1};
    // Each footer puts its oversized number in another place: standard offset, summer offset, time
    // of a rule, negative time, month and week.
    for (const char* footer : {"CET-99999999999999999999", "CET-1CEST-99999999999999999999,M3.5.0,M10.5.0/3",
                               "CET-1CEST,M3.5.0/99999999999999999999,M10.5.0/3",
                               "CET-1CEST,M3.5.0,M10.5.0/-9999999999:99999999999:9999999999",
                               "CET-1CEST,M99999999999.5.0,M10.5.0/3", "CET-1CEST,M3.99999999999.0,M10.5.0/3"}) {
        SCOPED_TRACE(footer);
        std::shared_ptr<const velk::WarsawZone> zone;
        ASSERT_NO_THROW(zone = velk::zone_from_tzif(body + footer + "\n"));
        // The footer is not used: the last listed transition stays in force.
        EXPECT_NO_THROW((void)zone->offset_at(far));
    }
    // Counts in the header that are negative or larger than the file.
    for (const unsigned char first : {0x80, 0x7F}) {
        std::string broken = bytes;
        // Four byte counts start at offset 20, so 20 + 4 * 3 = 32 is the highest byte of the
        // fourth. As a signed number, 0x80 there makes it negative and 0x7F makes it more than two
        // billion.
        broken[20 + 4 * 3] = static_cast<char>(first);  // timecnt of the version 1 header
        EXPECT_THROW(velk::zone_from_tzif(broken), velk::ValueError);
    }
}

TEST(XmlDates, ReadsIssueDateAndGenerationTime) {
    const std::string ns = "http://crd.gov.pl/wzor/2025/06/25/13775/";
    // An empty root_ns leaves the xmlns attribute out altogether, which differs from naming an
    // unknown namespace.
    auto doc = [&](const std::string& naglowek, const std::string& fa, const std::string& root_ns) {
        return "<Faktura" + (root_ns.empty() ? std::string() : " xmlns='" + root_ns + "'") + ">" + naglowek + fa +
               "</Faktura>";
    };
    using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
    const std::string nag = "<Naglowek><DataWytworzeniaFa>2025-03-14T09:15:00Z</DataWytworzeniaFa></Naglowek>";
    // The pair holds the issue date and the generation time. Any of the namespaces tried will do,
    // but a root without one yields nothing. P_1 counts only directly under Fa. An impossible or
    // padded date drops both values, a missing one drops only itself, and an empty element gives
    // an empty text.
    struct Case {
        std::string content;
        P expected;
    } cases[] = {
        {doc(nag, "<Fa><P_1>2025-03-14</P_1></Fa>", ns), {"2025-03-14", "2025-03-14T09:15:00Z"}},
        {doc(nag, "<Fa><P_1>2025-03-14</P_1></Fa>", "urn:inny"), {"2025-03-14", "2025-03-14T09:15:00Z"}},
        {doc(nag, "<Fa><P_1>2025-02-30</P_1></Fa>", ns), {std::nullopt, std::nullopt}},
        {doc(nag, "<Fa><P_1/></Fa>", ns), {"", "2025-03-14T09:15:00Z"}},
        {doc(nag, "<Fa><P_1> 2025-03-14</P_1></Fa>", ns), {std::nullopt, std::nullopt}},
        {doc("", "<Fa><P_1>2025-03-14</P_1></Fa>", ns), {"2025-03-14", std::nullopt}},
        {doc(nag, "<Fa><X><P_1>2025-03-14</P_1></X></Fa>", ns), {std::nullopt, "2025-03-14T09:15:00Z"}},
        {doc(nag, "<Fa><P_1>2025-03-14</P_1></Fa>", ""), {std::nullopt, std::nullopt}},
        {"<Faktura", {std::nullopt, std::nullopt}},
        {"", {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(velk::xml_dates(c.content), c.expected) << c.content;
}

// The years after the listed transitions depend on the rule in the footer. Both changes happen at
// 01:00 UTC, so in March and in October the offset is checked one minute before that time and
// exactly at it.
TEST(Deadlines, TzifFooterRuleCoversLaterYears) {
    auto tzif = velk::zone_from_tzif(velk::fs::read_file(velk::test::source_dir() / "app" / "warsaw.tzif"));
    // Last Sunday of March 2040 is 25 March; of October, 28 October.
    EXPECT_EQ(tzif->offset_at(sys_days{2040_y / 3 / 25} + std::chrono::minutes{59}), std::chrono::hours{1});
    EXPECT_EQ(tzif->offset_at(sys_days{2040_y / 3 / 25} + std::chrono::hours{1}), std::chrono::hours{2});
    EXPECT_EQ(tzif->offset_at(sys_days{2040_y / 10 / 28} + std::chrono::minutes{59}), std::chrono::hours{2});
    EXPECT_EQ(tzif->offset_at(sys_days{2040_y / 10 / 28} + std::chrono::hours{1}), std::chrono::hours{1});
}
