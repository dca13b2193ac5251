#pragma once
// A field: one column of the query's copy, read at the query's current row.
#include "bookings/internal.h"

namespace tidoran::bookings::detail {

struct CursorState {
    const RowStore* rows = nullptr;
    const std::vector<ColumnInfo>* columns = nullptr;
    size_t row = 0;
    bool onRow = false;  // false when the query has no current row
};

class FieldImpl final : public TField {
public:
    FieldImpl(const ColumnInfo& col, size_t index, const CursorState& cursor)
        : col_(col), index_(index), cursor_(cursor) {}

    const std::string& FieldName() const override { return col_.name; }
    int DataType() const override { return col_.adoType; }
    TFieldClass FieldClass() const override { return col_.cls; }
    bool IsNull() const override;
    std::string AsString(const TFormatSettings& fs) const override;
    void AppendString(std::string& out, const TFormatSettings& fs) const override;
    TDateTime AsDateTime() const override;
    int64_t AsInteger() const override;

private:
    RowStore::Tag tag() const;
    // " (in the row where <first column> is '<its value>')", so that a user can find the row.
    std::string RowNamed() const;

    const ColumnInfo& col_;
    size_t index_;
    const CursorState& cursor_;
};

// The text of one cell by the rule of its field class, appended to `out`. A date stored as a
// number outside 0100-01-01 to 9999-12-31 (or not finite) raises EConvertError.
void AppendCellText(std::string& out, const ColumnInfo& col, const RowStore& rows, size_t row, size_t index,
                    const TFormatSettings& fs);

}  // namespace tidoran::bookings::detail
