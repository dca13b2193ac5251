#pragma once
// An ordered list of header lines ("Name: value"), with continuation lines.
#include <string>
#include <vector>

namespace tidoran::net {

class THeaderList {
public:
    // The first value of `name` (compared without case), trimmed, with its continuation lines
    // joined by one space; empty when there is none.
    std::string Values(const std::string& name) const;
    // Every value of `name`, in order.
    std::vector<std::string> AllValues(const std::string& name) const;
    // Replaces the first line of `name` (with its continuation lines) in place, or appends one;
    // an empty value deletes it.
    void SetValue(const std::string& name, const std::string& value);
    // Always appends.
    void Add(const std::string& name, const std::string& value);
    void AddLine(const std::string& rawLine) { lines_.push_back(rawLine); }
    void Clear() { lines_.clear(); }
    const std::vector<std::string>& Lines() const { return lines_; }
    size_t Count() const { return lines_.size(); }

    // Folds a line longer than `width` at spaces, tabs or commas into continuation lines that
    // begin with a space.
    static std::vector<std::string> Fold(const std::string& line, size_t width = 1024);

private:
    // Index of the first line named `name` and the index past its continuation lines.
    bool Find(const std::string& name, size_t from, size_t& first, size_t& end) const;
    std::vector<std::string> lines_;
};

// The pieces of `text` between the separators that stand outside double quotes (at least one).
std::vector<std::string> SplitOutsideQuotes(const std::string& text, char separator);
// A decimal integer of the whole trimmed text, else `fallback`.
long long StrToInt64Def(const std::string& text, long long fallback);

}  // namespace tidoran::net
