#include "batch/batch.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "batch/clean_text.h"
#include "batch/ini_writer.h"
#include "bookings/bookings.h"

namespace tidoran::batch {

std::vector<bool> WriteBatchFile(const std::filesystem::path& file, bookings::TADOQuery& query, const BatchIdentity& identity,
                    const Clock& clock, const std::function<void()>& rowStepped) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);  // a file that cannot be deleted shows up as a failed write

    IniWriter ini(file, 0600);
    ini.WriteString("Message", "Type", "SMS");
    ini.WriteString("Message", "FromName", identity.customerNumber);
    ini.WriteString("Message", "Password", identity.password);
    ini.WriteString("Message", "FromComputerName", identity.computerName);
    ini.WriteString("Message", "Dorvex.exe-version", "Verdalund 1.00");
    ini.FinishSections();

    std::vector<bool> sent;
    if (query.Eof()) {
        ini.UpdateFile();
        return sent;
    }
    // Looked up once: the columns stay as they are while the query is open.
    bookings::TField& dueField = query.FieldByName("SMSDATUM");
    bookings::TField& sendField = query.FieldByName("SENDSMS");
    const int count = query.FieldCount();
    std::vector<bookings::TField*> fields;
    std::vector<std::string_view> keys;
    for (int i = 0; i < count; ++i) {
        fields.push_back(&query.Fields(i));
        keys.push_back(fields.back()->FieldName());
    }
    keys.push_back("KUNDLOPNR");
    keys.push_back("SMSTEXT");
    // With distinct keys a row's section is written straight out; otherwise a later key takes the
    // place of an earlier one of the same name, which the general way of the writer sees to.
    const bool distinct = IniWriter::DistinctKeys(keys);
    std::vector<IniWriter::PreparedKey> prepared;
    for (std::string_view key : keys) prepared.push_back(IniWriter::PrepareKey(key));

    long n = 0;
    std::string text, section = "SMS";
    while (!query.Eof()) {
        const TDateTime due = dueField.AsDateTime();
        const TDateTime now = clock.Now();
        // A booking whose time has come goes out only when it is marked "F" (exactly that letter).
        bool selected = now < due;
        if (!selected) {
            text.clear();
            sendField.AppendString(text);
            selected = text == "F";
        }
        if (selected) {
            ++n;
            char digits[24];
            section.resize(3);
            section.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
            if (distinct && ini.BeginNewSection(section)) {
                for (int i = 0; i < count; ++i) {
                    text.clear();
                    fields[i]->AppendString(text);
                    ini.AppendNewKey(prepared[i], text, true);
                }
                ini.AppendNewKey(prepared[count], identity.runningNumber, false);
                ini.AppendNewKey(prepared[count + 1], identity.runningNumber, false);
            } else {
                for (int i = 0; i < count; ++i) {
                    text.clear();
                    fields[i]->AppendString(text);
                    CleanInPlace(text);
                    ini.WriteString(section, keys[i], text);
                }
                ini.WriteString(section, "KUNDLOPNR", identity.runningNumber);
                ini.WriteString(section, "SMSTEXT", identity.runningNumber);
            }
            ini.FinishSections();  // nothing writes into this section again
        }
        sent.push_back(selected);
        query.Next();
        if (rowStepped) rowStepped();
    }
    ini.UpdateFile();
    return sent;
}

}  // namespace tidoran::batch
