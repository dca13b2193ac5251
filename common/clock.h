#pragma once
#include <cstdint>
#include <memory>

namespace tidoran {

// Days since 30 December 1899 00:00, the time of day as the fraction (as Access stores dates).
using TDateTime = double;

struct DateTimeParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Throws tidoran::Exception for a date or time out of range.
TDateTime EncodeDateTime(const DateTimeParts& p);
DateTimeParts DecodeDateTime(TDateTime value);

// Where "now" comes from, so that a boundary such as "dated exactly now" can be tested.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TDateTime Now() const = 0;  // local date and time, with milliseconds
    // Milliseconds of a clock that never jumps (for time limits), from an arbitrary start.
    virtual int64_t MonotonicMs() const;
};

class SystemClock final : public Clock {
public:
    TDateTime Now() const override;
};

class FixedClock final : public Clock {
public:
    explicit FixedClock(TDateTime now = 0) : now_(now) {}
    TDateTime Now() const override { return now_; }
    void Set(TDateTime now) { now_ = now; }

private:
    TDateTime now_;
};

}  // namespace tidoran
