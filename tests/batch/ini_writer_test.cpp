#include "batch/ini_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "support/testsupport.h"

using tidoran::batch::EIniFileException;
using tidoran::batch::IniWriter;
using tidoran::test::FileSizeLimit;
using tidoran::test::ReadFile;
using tidoran::test::TempDir;

namespace {

struct Write {
    std::string section, key, value;
};

std::string WriteAll(const std::filesystem::path& file, const std::vector<Write>& writes) {
    {
        IniWriter ini(file);
        for (const Write& w : writes) ini.WriteString(w.section, w.key, w.value);
        ini.UpdateFile();
    }
    return ReadFile(file);
}

struct FormatCase {
    const char* name;
    std::vector<Write> writes;
    std::string expected;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class IniFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(IniFormat, GivesTheExpectedBytes) {
    TempDir dir;
    EXPECT_EQ(WriteAll(dir / "out.ini", GetParam().writes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, IniFormat,
    ::testing::Values(
        FormatCase{"OrderFirstWritten",
                   {{"B", "z", "1"}, {"A", "y", "2"}, {"B", "a", "3"}, {"A", "x", "4"}},
                   "[B]\r\nz=1\r\na=3\r\n[A]\r\ny=2\r\nx=4\r\n"},
        FormatCase{"KeyRewrittenInPlaceIgnoringCase",
                   {{"S", "SMSTEXT", "col"}, {"S", "Other", "o"}, {"S", "smstext", "1"}},
                   "[S]\r\nSMSTEXT=1\r\nOther=o\r\n"},
        FormatCase{"SectionNameIgnoresCase",
                   {{"Message", "Type", "SMS"}, {"SMS1", "k", "v"}, {"MESSAGE", "Password", "p"}},
                   "[Message]\r\nType=SMS\r\nPassword=p\r\n[SMS1]\r\nk=v\r\n"},
        FormatCase{"ValuesUnchanged",
                   {{"S", "a", "  two blanks  "}, {"S", "b", "x=y;z \"q\" [w]"}, {"S", "c", ""}},
                   "[S]\r\na=  two blanks  \r\nb=x=y;z \"q\" [w]\r\nc=\r\n"},
        FormatCase{"Windows1252Text",
                   {{"S\xC3\x85", "\xC3\xA5r", "\xC3\xA5\xC3\xA4\xC3\xB6 \xC3\x85\xC3\x84\xC3\x96 \xE2\x82\xAC \xC3\xA9"}},
                   "[S\xC5]\r\n\xE5r=\xE5\xE4\xF6 \xC5\xC4\xD6 \x80 \xE9\r\n"},
        FormatCase{"CharactersOutsideWindows1252BecomeQuestionMarks",
                   {{"S", "k", "\xC5\x82\xC3\xB3" "d\xC5\xBA \xE2\x98\x83 \xF0\x9F\x98\x80"}},
                   "[S]\r\nk=?\xF3""d? ? ?\r\n"},
        FormatCase{"NonAsciiKeysFoldCaseToo",
                   {{"S", "\xC3\x85R", "1"}, {"s", "\xC3\xA5r", "2"}, {"S", "\xC5\xA0", "3"}, {"S", "\xC5\xA1", "4"}},
                   "[S]\r\n\xC5R=2\r\n\x8A=4\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A deterministic mixture of new sections, new keys and rewritten keys, including writes into
// sections that were finished long before.
std::vector<Write> MixedWrites() {
    std::vector<Write> w;
    unsigned x = 12345;
    for (int i = 0; i < 1000; ++i) {
        x = x * 1103515245u + 12345u;
        const unsigned r = (x >> 8) % 1000;
        const std::string section = (r % 7 == 0) ? "sms" + std::to_string(r % 40) : "SMS" + std::to_string(i / 10);
        const std::string key = (r % 3 == 0) ? "KEY" + std::to_string(r % 25) : "key" + std::to_string(r % 25);
        w.push_back({section, key, "v" + std::to_string(i)});
    }
    return w;
}

TEST(IniWriter, FinishingSectionsNeverChangesTheFile) {
    TempDir dir;
    const auto writes = MixedWrites();
    const std::string reference = WriteAll(dir / "reference.ini", writes);

    for (int every : {1, 7, 100}) {
        for (bool update : {false, true}) {
            const auto file = dir / ("finished" + std::to_string(every) + (update ? "u" : "f") + ".ini");
            {
                IniWriter ini(file);
                for (size_t i = 0; i < writes.size(); ++i) {
                    ini.WriteString(writes[i].section, writes[i].key, writes[i].value);
                    if (i % every == 0) update ? ini.UpdateFile() : ini.FinishSections();
                }
                ini.UpdateFile();
            }
            EXPECT_EQ(ReadFile(file), reference) << "every " << every << (update ? " UpdateFile" : " FinishSections");
        }
    }
    // Into a file the caller opened, read back and rewritten through that descriptor alone; the
    // name that messages give stays untouched.
    const auto file = dir / "descriptor.ini";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        IniWriter ini(fd, dir / "shown.ini");
        for (size_t i = 0; i < writes.size(); ++i) {
            ini.WriteString(writes[i].section, writes[i].key, writes[i].value);
            if (i % 7 == 0) ini.FinishSections();
        }
        ini.UpdateFile();
    }
    EXPECT_EQ(ReadFile(file), reference);
    EXPECT_FALSE(std::filesystem::exists(dir / "shown.ini"));
    EXPECT_EQ(::close(fd), 0);  // still open: the writer left it to its owner
}

TEST(IniWriter, ManyKeysAndSectionsStillReplaceInPlace) {
    TempDir dir;
    std::vector<Write> writes;
    std::string expected;
    for (int s = 0; s < 50; ++s) {
        expected += "[SMS" + std::to_string(s) + "]\r\n";
        for (int k = 0; k < 40; ++k) {
            writes.push_back({"SMS" + std::to_string(s), "Col" + std::to_string(k), "old"});
            expected += "Col" + std::to_string(k) + "=" + (k % 5 == 0 ? "new" : "old") + "\r\n";
        }
    }
    for (int s = 0; s < 50; ++s)
        for (int k = 0; k < 40; k += 5) writes.push_back({"sms" + std::to_string(s), "COL" + std::to_string(k), "new"});
    EXPECT_EQ(WriteAll(dir / "out.ini", writes), expected);
}

TEST(IniWriter, UpdatesAnExistingFile) {
    TempDir dir;
    const auto file = dir / "out.ini";
    tidoran::test::WriteFile(file, "[Message]\r\nType=SMS\r\nPassword=old\r\n[SMS1]\r\nk=v\r\n");
    EXPECT_EQ(WriteAll(file, {{"message", "PASSWORD", "new"}, {"SMS2", "a", "b"}}),
              "[Message]\r\nType=SMS\r\nPassword=new\r\n[SMS1]\r\nk=v\r\n[SMS2]\r\na=b\r\n");
}

TEST(IniWriter, WritesNoFileWhenNothingWasWritten) {
    TempDir dir;
    {
        IniWriter ini(dir / "out.ini");
        ini.FinishSections();
        ini.UpdateFile();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.ini"));
}

TEST(IniWriter, WritesWhatIsHeldWhenDestroyed) {
    TempDir dir;
    {
        IniWriter ini(dir / "out.ini");
        ini.WriteString("S", "k", "v");
    }
    EXPECT_EQ(ReadFile(dir / "out.ini"), "[S]\r\nk=v\r\n");
}

TEST(IniWriter, FileIsReadableByItsOwnerOnly) {
    TempDir dir;
    const mode_t old = ::umask(0);  // even a permissive umask must not open the file up
    {
        IniWriter ini(dir / "new.ini");
        ini.WriteString("S", "Password", "secret");
    }
    tidoran::test::WriteFile(dir / "old.ini", "[S]\r\n");
    ::chmod((dir / "old.ini").c_str(), 0644);
    {
        IniWriter ini(dir / "old.ini");
        ini.WriteString("S", "Password", "secret");
    }
    ::umask(old);
    for (const char* name : {"new.ini", "old.ini"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST(IniWriter, DoesNotWriteThroughASymbolicLink) {
    TempDir dir;
    tidoran::test::WriteFile(dir / "target", "untouched");
    std::filesystem::create_symlink(dir / "target", dir / "link.ini");
    IniWriter ini(dir / "link.ini");
    ini.WriteString("S", "k", "v");
    EXPECT_THROW(ini.UpdateFile(), EIniFileException);
    EXPECT_EQ(ReadFile(dir / "target"), "untouched");
}

// Tests run as root, whom missing permissions do not stop: a path below a regular file and the
// full device are failures that hold for root too.
TEST(IniWriterFailure, PathBelowARegularFileFailsAtTheFirstFinishedSection) {
    TempDir dir;
    tidoran::test::WriteFile(dir / "plain", "");
    const auto file = dir / "plain" / "out.ini";
    IniWriter ini(file);
    ini.WriteString("Message", "Type", "SMS");
    EXPECT_THAT([&] { ini.FinishSections(); },
                testing::ThrowsMessage<EIniFileException>(testing::StrEq("Unable to write to " + file.string())));
}

TEST(IniWriterFailure, FullDevice) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    IniWriter ini("/dev/full");
    ini.WriteString("S", "k", "v");
    EXPECT_THAT([&] { ini.UpdateFile(); },
                testing::ThrowsMessage<EIniFileException>(testing::StrEq("Unable to write to /dev/full")));
}

TEST(IniWriterFailure, WhatWasWrittenBeforeTheFailureStays) {
    TempDir dir;
    const auto file = dir / "out.ini";
    std::vector<Write> writes;
    for (int s = 0; s < 2000; ++s)
        for (int k = 0; k < 10; ++k) writes.push_back({"SMS" + std::to_string(s), "K" + std::to_string(k), "value"});
    const std::string complete = WriteAll(dir / "complete.ini", writes);
    ASSERT_GT(complete.size(), 200000u);

    bool failed = false;
    {
        FileSizeLimit limit(100000);
        IniWriter ini(file);
        try {
            for (const Write& w : writes) {
                if (w.key == "K0") ini.FinishSections();
                ini.WriteString(w.section, w.key, w.value);
            }
            ini.UpdateFile();
        } catch (const EIniFileException& e) {
            failed = true;
            EXPECT_EQ(e.Message(), "Unable to write to " + file.string());
        }
    }
    EXPECT_TRUE(failed);
    const std::string written = ReadFile(file);
    EXPECT_EQ(written.size(), 100000u);
    EXPECT_EQ(written, complete.substr(0, written.size()));
}

}  // namespace
