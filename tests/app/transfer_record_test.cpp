// What a run's messages and batch file tell of it: its outcome, its SMS and its summary line.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/transfer_record.h"
#include "support/testsupport.h"

using namespace tidoran;
using namespace tidoran::app;
using namespace tidoran::test;
using history::Outcome;

// The three counts are SMS sent, past bookings removed and bookings left; each part takes its
// singular form for exactly 1. The part for bookings left is dropped only when that count is
// unknown, and a known 0 is still written.
TEST(RunSummary, SingularAndPluralAndTheRowsLeftOnlyWhenKnown) {
    const std::pair<RunCounts, const char*> cases[] = {
        {{3, 1, 0}, "3 SMS skickade, 1 passerad bokning borttagen, 0 bokningar kvar"},
        {{1, 2, 1}, "1 SMS skickat, 2 passerade bokningar borttagna, 1 bokning kvar"},
        {{0, 0, 0}, "0 SMS skickade, 0 passerade bokningar borttagna, 0 bokningar kvar"},
        {{0, 0, std::nullopt}, "0 SMS skickade, 0 passerade bokningar borttagna"},
    };
    for (const auto& [counts, line] : cases) EXPECT_EQ(SummaryLine(counts), line);
}

// Each shown message has its text and a failure flag. The first failure's text decides the outcome
// and later ones are ignored: a refusal followed by a failure reading "fel" stays Refused. With no
// failure, the upload flag alone picks Sent or NothingToSend, and a failure text that none of the
// known beginnings matches gives Failed.
TEST(RunOutcome, TheFirstFailureDecidesAndWithoutOneTheUpload) {
    const struct {
        std::vector<MessageLog::Shown> shown;
        bool uploaded;
        Outcome outcome;
    } cases[] = {
        {{}, false, Outcome::NothingToSend},
        {{{"2 SMS överfördes!", false}}, true, Outcome::Sent},
        {{{"Det gick inte att skicka data till Verdalund!\r\rNej", true}, {"0 SMS överfördes!", false}}, true,
         Outcome::Refused},
        {{{"Det gick inte att ansluta till Internet!\r\rtimeout", true}}, false, Outcome::NoConnection},
        {{{"Det gick inte att ansluta till Internet genom fjärranslutningen X!", true}, {"fel", true}}, false,
         Outcome::NoConnection},
        {{{"Det gick inte att öppna databasen /a.db!\r\rx", true}}, false, Outcome::DatabaseError},
        {{{"Det gick inte att öppna tabellen SMSBOKNINGAR!\r\rx", true}}, false, Outcome::DatabaseError},
        {{{"En överföring pågår redan. Försök igen senare.", true}}, false, Outcome::AnotherRunning},
        {{{"Inget Lösenord!  Lösenord måste fyllas i!", true}}, false, Outcome::Failed},
    };
    // The streamed size only tells the cases apart when one fails.
    for (const auto& c : cases) EXPECT_EQ(ClassifyRun(c.shown, c.uploaded), c.outcome) << c.shown.size();
}

// Sections before the first numbered SMS section are skipped, so the password is not returned, and
// so is the section with no number. Lines end in CR LF, a value keeps everything after its first
// "=", and the single-byte letters come back as the UTF-8 text the expected fields show.
TEST(BatchSms, SectionsAfterTheMessageInUtf8AndNothingButARegularFile) {
    TempDir dir;
    const auto batch = dir / "whoz987.zi~";
    WriteFile(batch,
              "[Message]\r\nType=SMS\r\nPassword=hemligt\r\n[SMS1]\r\nNAMN=\xC5sa\r\nMEDDELANDE=a=b\r\n"
              "[SMS2]\r\nNAMN=G\xF6sta\r\n[SMSX]\r\nNAMN=inte\r\n");
    EXPECT_EQ(ReadBatchSms(batch), (std::vector<history::Fields>{{{"NAMN", "Åsa"}, {"MEDDELANDE", "a=b"}},
                                                                 {{"NAMN", "Gösta"}}}));
    // A link to a good file, a folder and a missing path all throw rather than being read.
    std::filesystem::create_symlink(batch, dir / "link");
    EXPECT_THROW(ReadBatchSms(dir / "link"), Exception);
    EXPECT_THROW(ReadBatchSms(dir.path()), Exception);
    EXPECT_THROW(ReadBatchSms(dir / "missing"), Exception);
}
