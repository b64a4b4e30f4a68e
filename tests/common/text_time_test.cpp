#include "platform/error.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <gtest/gtest.h>

using namespace velk;

TEST(Unicode, CaseTrimNfkdAndLength) {
    EXPECT_EQ(unicode::to_upper("straße łódź"), "STRASSE ŁÓDŹ");
    EXPECT_EQ(unicode::to_lower("ŁÓDŹ"), "łódź");
    EXPECT_EQ(unicode::to_lower("@AZ[`az{"), "@az[`az{");
    EXPECT_EQ(unicode::to_upper("@AZ[`az{"), "@AZ[`AZ{");
    EXPECT_EQ(unicode::nfkd_ascii("Kraków Ł"), "Krakow ");
    EXPECT_EQ(unicode::trim("\u00a0\u3000 x y \t\n"), "x y");
    EXPECT_EQ(unicode::length("żółw"), 4u);
    EXPECT_EQ(unicode::slice("żółw", 1, 2), "ół");
    EXPECT_TRUE(unicode::is_letter(U'ł'));
    EXPECT_TRUE(unicode::is_digit(U'٣'));
    EXPECT_EQ(unicode::decode_codepage("\xa5\xb9", "windows-1250"), "Ąą");
    EXPECT_THROW(unicode::decode_codepage("x", "no-such-page"), ValueError);
}

TEST(Time, Iso8601AndForms) {
    bool offset = true;
    auto t = time::parse_iso8601("2025-03-30T01:30:00.1234567+02:00", &offset);
    EXPECT_TRUE(offset);
    EXPECT_EQ(time::utc_text(t), "2025-03-29 23:30:00");
    EXPECT_EQ(time::utc_iso_micro(t), "2025-03-29T23:30:00.123456Z");
    auto naive = time::parse_iso8601("2025-03-30 01:30:00", &offset);
    EXPECT_FALSE(offset);
    EXPECT_EQ(time::unix_millis(time::parse_iso8601("1970-01-01T00:00:01.5Z")), 1500);
    EXPECT_EQ(time::warsaw_text(naive), "2025-03-30 03:30:00");  // summer time began at 02:00
    EXPECT_EQ(time::warsaw_date(time::parse_iso8601("2025-01-01T23:30:00Z")), "2025-01-02");
    for (const char* bad : {"", "2025-13-01", "2025-01-01T25:00", "yesterday", "2025-01-01T10:00:00+"})
        EXPECT_THROW(time::parse_iso8601(bad), ValueError) << bad;
    // Days beyond the range of an instant are refused, not wrapped around (week dates included).
    for (const char* far : {"5025-W11-5", "9999-12-31T23:59:59Z", "2262-01-01", "1677-12-31T23:59:59Z", "0000-01-01"})
        EXPECT_THROW(time::parse_iso8601(far), ValueError) << far;
    EXPECT_EQ(time::utc_text(time::parse_iso8601("2261-12-31T23:59:59-23:59")), "2262-01-01 23:58:59");
    EXPECT_EQ(time::utc_text(time::parse_iso8601("1678-01-01T00:00:00+23:59")), "1677-12-31 00:01:00");
    EXPECT_EQ(time::utc_now_text().size(), 19u);
}

TEST(Time, Iso8601SharesTheDateGrammarOfTheReaders) {
    // Basic and week forms read as the extended one; fractions keep nanoseconds in instants and
    // microseconds (truncated) in the wall-time reader, offsets truncated toward zero.
    const long long expected = time::unix_seconds(time::parse_iso8601("2025-03-14T10:15:30+01:00"));
    for (const char* same : {"20250314T101530+0100", "2025-W11-5T10:15:30+01", " 2025W115 10:15:30+01:00 "})
        EXPECT_EQ(time::unix_seconds(time::parse_iso8601(same)), expected) << same;
    auto t = time::parse_iso8601("2025-03-14T10:15:30.123456789z");
    EXPECT_EQ((t.time_since_epoch() % std::chrono::seconds{1}).count(), 123456789);
    auto w = time::read_iso_datetime("2025-03-14T10:15:30.1234569-00:00:00.0000019");
    ASSERT_TRUE(w);
    EXPECT_EQ((w->local.time_since_epoch() % std::chrono::seconds{1}).count(), 123456);
    EXPECT_EQ(w->offset->count(), -1);
    EXPECT_FALSE(time::read_iso_datetime("2025-03-14T10:15:30Z"));
    for (const char* bad : {"2025-W54-1", "2025-03-14T10:15:60", "2025-03-14T10:15+24:00"})
        EXPECT_THROW(time::parse_iso8601(bad), ValueError) << bad;
}
