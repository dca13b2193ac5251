// Number and time texts, and the locale's settings.
#include <gtest/gtest.h>

#include "bookings/internal.h"
#include "tests/bookings/settings_util.h"
#include "tests/support/testsupport.h"

namespace tidoran::bookings::detail {
namespace {

TEST(GeneralNumberFormat, FloatAndBcdDigits) {
    struct Case {
        double value;
        int digits;
        const char* text;
    } cases[] = {
        {1.5, 15, "1,5"},
        {0.0001, 15, "0,0001"},
        {0.00001, 15, "1E-5"},
        {0.000123, 15, "0,000123"},
        {0.0000123, 15, "1,23E-5"},
        {2e20, 15, "2E20"},
        {-2e20, 15, "-2E20"},
        {1.0 / 3, 15, "0,333333333333333"},
        {2.0 / 3, 15, "0,666666666666667"},
        {999999999999999.9, 15, "1E15"},
        {999999999999999.0, 15, "999999999999999"},
        {123456789012345680.0, 19, "123456789012345680"},
        {1e18, 19, "1000000000000000000"},
        {1e19, 19, "1E19"},
        {1e20, 19, "1E20"},
        {-0.5, 15, "-0,5"},
        {0.0, 15, "0"},
        {-0.0, 15, "0"},
        {1e-300, 15, "1E-300"},
    };
    for (const Case& c : cases) EXPECT_EQ(GeneralFloatText(c.value, c.digits, ','), c.text) << c.value;
}

TEST(GeneralNumberFormat, DecimalDigitsRoundHalfAway) {
    struct Case {
        const char* decimal;
        int digits;
        const char* text;
    } cases[] = {
        {"12.2500", 19, "12.25"},
        {"100.0000", 19, "100"},
        {"-0.0001", 19, "-0.0001"},
        {"922337203685477.5807", 19, "922337203685477.5807"},
        {"1234567890123456789.5", 19, "1234567890123456790"},
        {"9999999999999999999.5", 19, "1E19"},
        {"0.00000", 19, "0"},
        {"-0", 19, "0"},
        {"1E3", 19, "1000"},
    };
    for (const Case& c : cases) {
        bool neg;
        std::string digits;
        int e;
        ASSERT_TRUE(ParseDecimal(c.decimal, neg, digits, e)) << c.decimal;
        EXPECT_EQ(GeneralDigitsText(neg, digits, e, c.digits, '.'), c.text) << c.decimal;
    }
    bool neg;
    std::string digits;
    int e;
    EXPECT_FALSE(ParseDecimal("12a", neg, digits, e));
    EXPECT_FALSE(ParseDecimal("", neg, digits, e));
    EXPECT_FALSE(ParseDecimal(".", neg, digits, e));
}

TEST(PlainDecimal, KeepsEveryDigitWithoutExponent) {
    struct Case {
        const char* decimal;
        const char* text;
    } cases[] = {
        {"12345678901234567890123.4500", "12345678901234567890123,45"},
        {"-000.000001", "-0,000001"},
        {"1E25", "10000000000000000000000000"},
        {"0.0", "0"},
    };
    for (const Case& c : cases) {
        bool neg;
        std::string digits;
        int e;
        ASSERT_TRUE(ParseDecimal(c.decimal, neg, digits, e));
        EXPECT_EQ(PlainDecimalText(neg, digits, e, ','), c.text);
    }
}

TEST(TimeText, RegionalClockStyles) {
    const TDateTime morning = EncodeDateTime({2011, 3, 15, 7, 5, 9, 0});
    const TDateTime afternoon = EncodeDateTime({2011, 3, 15, 14, 30, 0, 0});
    const TDateTime midnight = EncodeDateTime({2011, 3, 15, 0, 0, 0, 0});
    const TDateTime justAfter = EncodeDateTime({2011, 3, 15, 0, 0, 0, 500});
    const TDateTime noon = EncodeDateTime({2011, 3, 15, 12, 0, 0, 0});
    struct Case {
        const char* longTimeFormat;
        const char* separator;
        TDateTime value;
        const char* text;
    } cases[] = {
        {"hh:nn:ss", ":", morning, "07:05:09"},
        {"h:nn:ss", ":", morning, "7:05:09"},
        {"hh.nn.ss", ".", afternoon, "14.30.00"},
        {"h:nn:ss AMPM", ":", afternoon, "2:30:00 PM"},
        {"hh:nn:ss AMPM", ":", morning, "07:05:09 AM"},
        {"h:nn:ss AMPM", ":", midnight, "12:00:00 AM"},
        {"h:nn:ss AMPM", ":", noon, "12:00:00 PM"},
        {"AMPM h:nn:ss", ":", afternoon, "PM 2:30:00"},
        {"hh:nn:ss", "", justAfter, "00:00:00"},
        {"hh時nn分ss秒", "時", afternoon, "14時30時00"},
        {"hh h nn", " h ", afternoon, "14 h 30 h 00"},
    };
    for (const Case& c : cases) {
        TFormatSettings fs = PointClock12();
        fs.LongTimeFormat = c.longTimeFormat;
        fs.TimeSeparator = c.separator;
        EXPECT_EQ(TimeText(c.value, fs), c.text) << c.longTimeFormat;
    }
    const TFormatSettings fs = CommaClock24();
    EXPECT_EQ(DateText(afternoon, fs), "2011-03-15");
    EXPECT_EQ(DateTimeText(midnight, fs), "2011-03-15");
    EXPECT_EQ(DateTimeText(justAfter, fs), "2011-03-15");
    EXPECT_EQ(DateTimeText(afternoon, fs), "2011-03-15 14:30:00");
    EXPECT_EQ(DateTimeText(0, fs), "1899-12-30");
}

TEST(IsoDates, AcceptedForms) {
    TDateTime v;
    ASSERT_TRUE(ParseIsoDateTime("2011-03-15", v));
    EXPECT_EQ(v, 40617);
    ASSERT_TRUE(ParseIsoDateTime("2011-03-15T14:30", v));
    EXPECT_NEAR(v, 40617 + 14.5 / 24, 1e-9);
    ASSERT_TRUE(ParseIsoDateTime("2011-03-15 14:30:15.25", v));
    EXPECT_EQ(DecodeDateTime(v).millisecond, 250);
    ASSERT_TRUE(ParseIsoDateTime("2011-03-15 14:30:00+01", v));  // as a server with time zones writes it
    EXPECT_NEAR(v, 40617 + 14.5 / 24, 1e-9);
    ASSERT_TRUE(ParseIsoDateTime("2011-03-15T14:30:00.5-05:30", v));
    for (const char* bad : {"not a date", "2011-02-30", "2011-03-15 25:00", "15/03/2011", "2011-03-15 14", "", "2011-03-15 14:30:00.", "2011-03-15 14:30x"})
        EXPECT_FALSE(ParseIsoDateTime(bad, v)) << bad;
}

TEST(LocaleSettings, FromLangInfo) {
    struct Case {
        const char *radix, *tFmt, *tFmtAmPm, *am, *pm;
        char decimal;
        const char* longTime;
        const char* timeSep;
        const char* afternoon;
    } cases[] = {
        {",", "%H:%M:%S", "", "", "", ',', "hh:nn:ss", ":", "14:30:00"},          // sv_SE
        {".", "%r", "%I:%M:%S %p", "AM", "PM", '.', "hh:nn:ss AMPM", ":", "02:30:00 PM"},  // en_US
        {".", "%l:%M:%S %P", "", "am", "pm", '.', "h:nn:ss AMPM", ":", "2:30:00 pm"},
        {",", "%H.%M.%S", "", "", "", ',', "hh.nn.ss", ".", "14.30.00"},          // fi_FI
        {".", "%p %I:%M:%S", "", "AM", "PM", '.', "AMPM hh:nn:ss", ":", "PM 02:30:00"},
        {".", "%T", "", "", "", '.', "hh:nn:ss", ":", "14:30:00"},                // C
        {".", "%H時%M分%S秒", "", "", "", '.', "hh時nn分ss秒", "時", "14時30時00"},  // ja_JP: a whole character
        {",", "%H h %M", "", "", "", ',', "hh h nn", " h ", "14 h 30 h 00"},     // a word
    };
    const TDateTime afternoon = EncodeDateTime({2011, 3, 15, 14, 30, 0, 0});
    for (const Case& c : cases) {
        const TFormatSettings fs = FormatSettingsFromLangInfo(c.radix, c.tFmt, c.tFmtAmPm, c.am, c.pm);
        EXPECT_EQ(fs.DecimalSeparator, c.decimal) << c.tFmt;
        EXPECT_EQ(fs.LongTimeFormat, c.longTime) << c.tFmt;
        EXPECT_EQ(fs.TimeSeparator, c.timeSep) << c.tFmt;
        EXPECT_EQ(TimeText(afternoon, fs), c.afternoon) << c.tFmt;
    }
}

TEST(LocaleSettings, ReadFromTheEnvironment) {
    tidoran::test::ScopedEnv lcAll("LC_ALL", "C");
    const TFormatSettings c = TFormatSettings::FromLocale();
    EXPECT_EQ(c.DecimalSeparator, '.');
    EXPECT_EQ(c.LongTimeFormat, "hh:nn:ss");
}

}  // namespace
}  // namespace tidoran::bookings::detail
