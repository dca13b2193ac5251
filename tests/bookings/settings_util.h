#pragma once
// The two regional settings the text rules are checked under.
#include "bookings/bookings.h"

namespace tidoran::bookings {

// Dates as the window sets them, "yyyy-mm-dd"; the rest as a region has it.
inline TFormatSettings Region(char decimal, const char* longTime, const char* am, const char* pm) {
    TFormatSettings fs;
    fs.DecimalSeparator = decimal;
    fs.LongTimeFormat = longTime;
    fs.TimeSeparator = ":";
    fs.DateSeparator = '-';
    fs.ShortDateFormat = "yyyy/mm/dd";
    fs.TimeAMString = am;
    fs.TimePMString = pm;
    return fs;
}

// Swedish style: decimal comma, 24-hour clock with leading zero.
inline TFormatSettings CommaClock24() { return Region(',', "hh:nn:ss", "", ""); }

// US style: decimal point, 12-hour clock without leading zero, AM/PM after the time.
inline TFormatSettings PointClock12() { return Region('.', "h:nn:ss AMPM", "AM", "PM"); }

}  // namespace tidoran::bookings
