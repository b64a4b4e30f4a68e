// Shared text building blocks: ASCII trimming and case mapping, and the UTF-8 step every
// decoder of the program walks with.
#include "common/codepages.hpp"
#include "common/http.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(TextHelpers, AsciiTrimCaseAndTrailing) {
    EXPECT_EQ(text::trim_ascii(" \t\v\f\r\n a b \n"), "a b");
    EXPECT_EQ(text::trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII
    EXPECT_EQ(text::trim_ascii("\fx\v", " \t\n\r"), "\fx\v");              // a narrower blank set
    EXPECT_EQ(text::trim_ascii(std::string(" a\0b ", 5)), std::string("a\0b", 3));
    EXPECT_EQ(text::trim_ascii(" \t "), "");
    EXPECT_TRUE(text::is_blank_ascii(""));
    EXPECT_TRUE(text::is_blank_ascii(" \r\n"));
    EXPECT_FALSE(text::is_blank_ascii(" . "));
    EXPECT_EQ(text::to_upper_ascii("Zażółć test"), "ZAżółć TEST");
    EXPECT_EQ(text::to_lower_ascii("ŻÓŁW Demo"), "ŻÓŁw demo");
    EXPECT_EQ(text::strip_trailing("https://x/v2//", "/"), "https://x/v2");
    EXPECT_EQ(text::strip_trailing("C:\\erp\\/", "\\/"), "C:\\erp");
    EXPECT_EQ(text::strip_trailing("///", "/"), "");
}

TEST(TextHelpers, Utf8StepRejectsEveryMalformedForm) {
    struct Case {
        std::string bytes;
        char32_t cp;
        std::size_t length;
        bool valid;
    } cases[] = {
        {"A", U'A', 1, true},
        {"ż", U'ż', 2, true},
        {"€", U'€', 3, true},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
        {"\x80", U'\uFFFD', 1, false},              // stray continuation byte
        {"\xC5", U'\uFFFD', 1, false},              // cut off at the end
        {"\xC5(", U'\uFFFD', 1, false},             // not followed by a continuation byte
        {"\xC0\xAF", U'\uFFFD', 1, false},          // overlong "/"
        {"\xE0\x80\xAF", U'\uFFFD', 1, false},      // overlong "/"
        {"\xED\xA0\x80", U'\uFFFD', 1, false},      // surrogate
        {"\xF4\x90\x80\x80", U'\uFFFD', 1, false},  // past U+10FFFF
        {"\xFF", U'\uFFFD', 1, false},
    };
    for (const auto& c : cases) {
        auto got = unicode::next_code_point(c.bytes, 0);
        EXPECT_EQ(got.code_point, c.cp) << testing::PrintToString(c.bytes);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(unicode::is_valid_utf8("x" + c.bytes + "y"), c.valid);
    }
    // The decoders built on the step agree on what is broken.
    const std::string broken = "a\xC0\xAF\xED\xA0\x80z";
    EXPECT_EQ(http::sanitize_utf8(broken), "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz");
    EXPECT_EQ(unicode::to_code_points(broken), U"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz");
    EXPECT_EQ(codepages::encode_cp1250(broken), "a?????z");
}

TEST(TextHelpers, JsonEscapingNeverSwallowsAQuoteAfterABrokenByte) {
    // A lead byte without its continuation must not carry the next character past the escaping.
    Record r = std::string("\xC5\"}");
    EXPECT_EQ(to_compact(r), "\"\xC5\\\"}\"");
    EXPECT_EQ(to_compact_ascii(r), "\"\\ufffd\\\"}\"");
    EXPECT_EQ(to_compact_ascii(Record("ż\U0001F600")), "\"\\u017c\\ud83d\\ude00\"");
}

TEST(TextHelpers, OneDecodingPathPerCodePage) {
    const std::string all_high = [] {
        std::string s;
        for (int b = 0x80; b <= 0xFF; ++b) s += static_cast<char>(b);
        return s;
    }();
    for (const char* name : {"windows-1250", "Windows-1250", "cp1250", "CP1250"})
        EXPECT_EQ(unicode::decode_codepage(all_high, name), codepages::decode_cp1250(all_high)) << name;
    for (const char* name : {"cp437", "CP437", "ibm-437", "IBM437"})
        EXPECT_EQ(unicode::decode_codepage(all_high, name), codepages::decode_cp437(all_high)) << name;
    EXPECT_EQ(unicode::decode_codepage("\x81\x83\x88\x90\x98", "windows-1250"), "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(unicode::decode_codepage("\xA5\xA4", "cp852"), "ąĄ");
}

}  // namespace
}  // namespace velk
