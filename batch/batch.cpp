#include "batch/batch.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "batch/clean_text.h"
#include "batch/ini_writer.h"
#include "bookings/bookings.h"
#include "common/safe_file.h"
#include "common/text.h"

namespace tidoran::batch {

namespace {

// What the file holds for a text: Windows-1252 read back as UTF-8. Plain ASCII is the same both ways.
std::string AsWritten(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return text::Cp1252ToUtf8(text::Utf8ToCp1252(text));
    return std::string(text);
}

// Where each key's value stands in an SMS as the file holds it: a key written again (letter case
// ignored) takes its new value where the first one stands. Worked out once per query.
struct SmsLayout {
    std::vector<std::string> keys;  // as written, in order of first appearance
    std::vector<size_t> slot;       // per key of the section, its place in `keys`
};

SmsLayout LayoutOf(const std::vector<std::string_view>& sectionKeys) {
    SmsLayout layout;
    for (std::string_view key : sectionKeys) {
        std::string k = AsWritten(key);
        size_t at = 0;
        while (at < layout.keys.size() && !text::EqualsFoldingLatin1(layout.keys[at], k)) ++at;
        if (at == layout.keys.size()) layout.keys.push_back(std::move(k));
        layout.slot.push_back(at);
    }
    return layout;
}

// A column the run cannot do without, named as the clinic knows its table rather than as the query is called.
bookings::TField& RequiredColumn(bookings::TADOQuery& query, const char* name) {
    for (int i = 0; i < query.FieldCount(); ++i)
        if (text::EqualsFoldingLatin1(query.Fields(i).FieldName(), name)) return query.Fields(i);
    throw bookings::EDatabaseError(std::string("Kolumnen ") + name + " saknas i tabellen SMSBOKNINGAR.");
}

std::vector<bool> WriteSections(IniWriter& ini, bookings::TADOQuery& query, const BatchIdentity& identity,
                                const bookings::TFormatSettings& settings, const Clock& clock,
                                const std::function<void()>& rowStepped,
                                const std::function<void(SmsFields&&)>& smsWritten,
                                const std::function<bool()>& rowHeld,
                                const std::function<void(SmsFields&&)>& passedSkipped) {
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
    bookings::TField& dueField = RequiredColumn(query, "SMSDATUM");
    bookings::TField& sendField = RequiredColumn(query, "SENDSMS");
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

    const SmsLayout layout = smsWritten ? LayoutOf(keys) : SmsLayout{};
    // A passed booking's own columns, without the keys the program adds.
    const SmsLayout passedLayout =
        passedSkipped ? LayoutOf(std::vector<std::string_view>(keys.begin(), keys.begin() + count)) : SmsLayout{};
    // Each value is turned into text once, for the file and for `smsWritten` alike.
    auto record = [&](SmsFields& sms, size_t i, std::string& value) {
        CleanInPlace(value);
        sms[layout.slot[i]].second = AsWritten(value);
    };

    long n = 0;
    std::string text, section = "SMS";
    while (!query.Eof()) {
        const bool held = rowHeld && rowHeld();
        const TDateTime due = dueField.AsDateTime();
        const TDateTime now = clock.Now();
        // A booking whose time has come goes out only when it is marked "F" (exactly that letter).
        bool selected = !held && now < due;
        if (!held && !selected) {
            text.clear();
            sendField.AppendString(text, settings);
            selected = text == "F";
        }
        if (selected) {
            ++n;
            char digits[24];
            section.resize(3);
            section.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
            SmsFields sms;
            if (smsWritten) {
                sms.reserve(layout.keys.size());
                for (const std::string& key : layout.keys) sms.emplace_back(key, std::string());
            }
            if (distinct && ini.BeginNewSection(section)) {
                for (int i = 0; i < count; ++i) {
                    text.clear();
                    fields[i]->AppendString(text, settings);
                    ini.AppendNewKey(prepared[i], text, true);
                    if (smsWritten) record(sms, static_cast<size_t>(i), text);
                }
                ini.AppendNewKey(prepared[count], identity.runningNumber, false);
                ini.AppendNewKey(prepared[count + 1], identity.runningNumber, false);
            } else {
                for (int i = 0; i < count; ++i) {
                    text.clear();
                    fields[i]->AppendString(text, settings);
                    CleanInPlace(text);
                    ini.WriteString(section, keys[i], text);
                    if (smsWritten) record(sms, static_cast<size_t>(i), text);
                }
                ini.WriteString(section, "KUNDLOPNR", identity.runningNumber);
                ini.WriteString(section, "SMSTEXT", identity.runningNumber);
            }
            ini.FinishSections();  // nothing writes into this section again
            if (smsWritten) {
                for (size_t i = static_cast<size_t>(count); i < keys.size(); ++i)
                    sms[layout.slot[i]].second = AsWritten(identity.runningNumber);
                smsWritten(std::move(sms));
            }
        }
        if (!held && !selected && passedSkipped) {
            SmsFields columns;
            columns.reserve(passedLayout.keys.size());
            for (const std::string& key : passedLayout.keys) columns.emplace_back(key, std::string());
            for (int i = 0; i < count; ++i) {
                text.clear();
                fields[i]->AppendString(text, settings);
                CleanInPlace(text);
                columns[passedLayout.slot[static_cast<size_t>(i)]].second = AsWritten(text);
            }
            passedSkipped(std::move(columns));
        }
        sent.push_back(selected);
        query.Next();
        if (rowStepped) rowStepped();
    }
    ini.UpdateFile();
    return sent;
}

}  // namespace

std::vector<bool> WriteBatchFile(const std::filesystem::path& file, bookings::TADOQuery& query,
                                 const BatchIdentity& identity, const bookings::TFormatSettings& settings,
                                 const Clock& clock, const std::function<void()>& rowStepped,
                                 const std::function<void(SmsFields&&)>& smsWritten,
                                 const std::function<bool()>& rowHeld,
                                 const std::function<void(SmsFields&&)>& passedSkipped) {
    // The work folder may be shared, and the batch holds the customer's password: it is written
    // into a new file of ours under a name nobody can guess, then renamed into place. Whatever was
    // planted under its name (a link, someone else's file) is replaced, never written through.
    const std::string failed = "Unable to write to " + file.string();
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    UniqueFd dir;
    std::optional<safe_file::NewFile> out;
    try {
        dir = safe_file::OpenFolder(folder);
        out.emplace(dir.get(), file.filename().string(), 0600, folder.string());
    } catch (const safe_file::EFileRefused&) {
        throw EIniFileException(failed);
    }
    std::vector<bool> sent;
    try {
        IniWriter ini(out->fd(), file);
        sent = WriteSections(ini, query, identity, settings, clock, rowStepped, smsWritten, rowHeld, passedSkipped);
    } catch (...) {
        // What got written stays in place, as it shows how far the run came.
        try {
            out->Commit(false);
        } catch (const safe_file::EFileRefused&) {
        }
        throw;
    }
    try {
        // Not synced: the batch is read back at once and made anew by every run, so a crash loses
        // nothing that a sync would keep (syncing 29 MiB cost a third of the stage).
        out->Commit(false);
    } catch (const safe_file::EFileRefused&) {
        throw EIniFileException(failed);
    }
    return sent;
}

}  // namespace tidoran::batch
