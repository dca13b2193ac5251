#pragma once
// The two regional settings the text rules are checked under.
#include "bookings/bookings.h"

namespace tidoran::bookings {

// Swedish style: decimal comma, 24-hour clock with leading zero.
inline TFormatSettings CommaClock24() {
    TFormatSettings fs;
    fs.DecimalSeparator = ',';
    fs.LongTimeFormat = "hh:nn:ss";
    fs.TimeSeparator = ':';
    fs.DateSeparator = '-';
    fs.ShortDateFormat = "yyyy/mm/dd";
    fs.TimeAMString = "";
    fs.TimePMString = "";
    return fs;
}

// US style: decimal point, 12-hour clock without leading zero, AM/PM after the time.
inline TFormatSettings PointClock12() {
    TFormatSettings fs;
    fs.DecimalSeparator = '.';
    fs.LongTimeFormat = "h:nn:ss AMPM";
    fs.TimeSeparator = ':';
    fs.DateSeparator = '-';
    fs.ShortDateFormat = "yyyy/mm/dd";
    fs.TimeAMString = "AM";
    fs.TimePMString = "PM";
    return fs;
}

}  // namespace tidoran::bookings
