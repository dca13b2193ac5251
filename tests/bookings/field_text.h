#pragma once
// The text of every kind of field a back end gives, from one table of cases: each case a column of
// a table T whose first row holds the value and second row NULL.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "bookings/bookings.h"
#include "tests/bookings/settings_util.h"

namespace tidoran::bookings::test {

struct TextCase {
    const char* type;     // as declared in CREATE TABLE
    const char* literal;  // the value, in the back end's SQL
    // What the field reports itself as: its class, or the ADO type code a driver's type maps to.
    std::variant<TFieldClass, int> kind;
    const char* commaClock24;
    const char* pointClock12;
};

// The statements that make T: CREATE TABLE, the row of values, the row of NULLs.
struct TextTable {
    std::string create, values, nulls;
};
inline TextTable MakeTextTable(std::span<const TextCase> cases) {
    TextTable t{"CREATE TABLE T (", "INSERT INTO T VALUES (", "INSERT INTO T VALUES ("};
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string sep = i ? ", " : "";
        t.create += sep + "c" + std::to_string(i) + " " + cases[i].type;
        t.values += sep + cases[i].literal;
        t.nulls += sep + "NULL";
    }
    t.create += ")";
    t.values += ")";
    t.nulls += ")";
    return t;
}

// `q` open on "SELECT * FROM T": every value as text under both regions, then the NULLs.
inline void ExpectFieldTexts(TADOQuery& q, std::span<const TextCase> cases) {
    ASSERT_EQ(q.FieldCount(), static_cast<int>(cases.size()));
    for (int region = 0; region < 2; ++region) {
        const TFormatSettings f = region == 0 ? CommaClock24() : PointClock12();
        q.First();
        for (size_t i = 0; i < cases.size(); ++i) {
            const TextCase& c = cases[i];
            SCOPED_TRACE(std::string(c.type) + " " + c.literal + (region ? " (point, 12h)" : " (comma, 24h)"));
            TField& field = q.Fields(static_cast<int>(i));
            if (const auto* cls = std::get_if<TFieldClass>(&c.kind)) {
                EXPECT_EQ(field.FieldClass(), *cls);
            } else {
                EXPECT_EQ(field.DataType(), std::get<int>(c.kind));
            }
            EXPECT_FALSE(field.IsNull());
            EXPECT_EQ(field.AsString(f), region == 0 ? c.commaClock24 : c.pointClock12);
        }
        q.Next();
        ASSERT_FALSE(q.Eof());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string("NULL ") + cases[i].type);
            TField& field = q.Fields(static_cast<int>(i));
            EXPECT_TRUE(field.IsNull());
            EXPECT_EQ(field.AsString(f), "");
            EXPECT_EQ(field.AsDateTime(), 0);
        }
        q.Next();
        EXPECT_TRUE(q.Eof());
    }
}

}  // namespace tidoran::bookings::test
