#include "common/codepages.hpp"

#include <gtest/gtest.h>

using namespace velk::codepages;

TEST(Codepages, Windows1250PolishLettersAndUndefinedBytes) {
    // ĄĆĘŁŃÓŚŹŻ ąćęłńóśźż
    EXPECT_EQ(decode_cp1250("\xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF \xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF"),
              "ĄĆĘŁŃÓŚŹŻ ąćęłńóśźż");
    EXPECT_EQ(decode_cp1250("\x80\x81\x83\x88\x90\x98\xFF"), "€\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD˙");
    EXPECT_EQ(decode_cp1250(std::string("a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(encode_cp1250("Zażółć gęślą jaźń €"), "Za\xBF\xF3\xB3\xE6 g\xEA\x9C\x6C\xB9 ja\x9F\xF1 \x80");
    EXPECT_EQ(encode_cp1250("漢"), "?");
    for (int b = 0; b < 256; ++b) {
        if (b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98) continue;
        std::string one(1, static_cast<char>(b));
        EXPECT_EQ(encode_cp1250(decode_cp1250(one)), one) << b;
    }
}

TEST(Codepages, Cp437) {
    EXPECT_EQ(decode_cp437("\x80\x81\xB0\xC9\xE1\xFF"), "Çü░╔ß\u00A0");
    EXPECT_EQ(decode_cp437("abc"), "abc");
}
