// The history file: what goes in comes out, newest first; retention; the file's mode and what it
// refuses to open.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "history/history.h"
#include "settings/registry.h"
#include "support/testsupport.h"

using namespace tidoran;
using namespace tidoran::history;
using tidoran::test::ScopedEnv;
using tidoran::test::TempDir;
using tidoran::test::WriteFile;
namespace fs = std::filesystem;

namespace {

// Every test gets a folder of its own. The registry variable points settings into it, and
// history.db is only created when a History opens it.
class HistoryTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv registry{"TIDORAN_REGISTRY", (dir / "registry").string()};
    fs::path file = dir / "history.db";

    // Start and end are the same time. The message has two lines and a non-ASCII letter, so text
    // must survive a round trip.
    static history::Run At(const std::string& start, Outcome outcome = Outcome::Sent) {
        history::Run r;
        r.start = start;
        r.end = start;
        r.user = "anna";
        r.outcome = outcome;
        r.gatewayHost = "127.0.0.1:1";
        r.message = "rad ett\nrad två";
        return r;
    }
};

// Restores the umask when it goes.
struct ScopedUmask {
    // umask returns the mask it replaces, which is kept so the destructor can restore it.
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

}  // namespace

TEST_F(HistoryTest, RunsComeBackNewestFirstWithEveryOutcomeAndTheirSms) {
    const Outcome outcomes[] = {Outcome::Sent,          Outcome::Refused,        Outcome::NoConnection,
                                Outcome::DatabaseError, Outcome::NothingToSend,  Outcome::AnotherRunning,
                                Outcome::Failed};
    History h(file);
    int day = 1;
    for (Outcome o : outcomes) {
        history::Run r = At("2026-12-0" + std::to_string(day++) + " 10:00:00", o);
        // day is already incremented here, so the k-th run (from 0) gets smsSent k+2. Read newest
        // first at index i, that is 7-i+1: the oldest, at i=6, has 2.
        r.smsSent = day;
        r.bytesUploaded = 1000 + day;
        // Only the Sent run gets SMS; every other outcome is added with none.
        h.Add(r, o == Outcome::Sent ? std::vector<Fields>{{{"NAMN", "Åsa"}, {"MOBILNR", "0701"}}, {{"NAMN", "Björn"}}}
                                    : std::vector<Fields>{});
    }
    const std::vector<history::Run> runs = h.Runs();
    ASSERT_EQ(runs.size(), std::size(outcomes));
    for (size_t i = 0; i < runs.size(); ++i) {
        const Outcome expected = outcomes[std::size(outcomes) - 1 - i];
        EXPECT_EQ(runs[i].outcome, expected);
        // Each outcome's key must parse back to the same outcome.
        EXPECT_EQ(ParseOutcomeKey(OutcomeKey(expected)), expected);
        EXPECT_EQ(runs[i].user, "anna");
        EXPECT_EQ(runs[i].message, "rad ett\nrad två");
        EXPECT_EQ(runs[i].smsSent, static_cast<int64_t>(std::size(outcomes) - i + 1));
    }
    // runs.back() is the oldest run, which is the Sent one, the first added.
    const history::Run& sent = runs.back();
    EXPECT_EQ(h.SmsOf(sent.id), (std::vector<Fields>{{{"NAMN", "Åsa"}, {"MOBILNR", "0701"}}, {{"NAMN", "Björn"}}}));
    EXPECT_TRUE(h.SmsOf(runs.front().id).empty());
    EXPECT_EQ(h.Find(sent.id)->start, "2026-12-01 10:00:00");
    // An id that was never given out finds nothing.
    EXPECT_FALSE(h.Find(9999));

    // The runs from the argument's own day and the next day make 2, so the bound is inclusive.
    EXPECT_EQ(h.Runs("2026-12-06").size(), 2u);  // the day itself counts
    EXPECT_TRUE(h.Runs("2027-01-01").empty());
}

// Keys and values come back exactly, also those holding what separates them where they are kept.
TEST_F(HistoryTest, EveryKeyAndValueComesBackAsGiven) {
    // Keys and values hold '=', '%', '%'-escapes, line breaks, and an empty key and value. The
    // third SMS has no fields at all.
    const std::vector<Fields> sms = {
        {{"A=B", "x=y"}, {"PROCENT", "100%"}, {"%41", "%4"}, {"RADER", "ett\ntvå\r\n"}, {"", ""}},
        {{"TOM", ""}},
        {},
    };
    History h(file);
    const int64_t id = h.Add(At("2026-12-01 10:00:00", Outcome::Sent), sms);
    // The empty third SMS comes back as its own empty entry, so the number of SMS is kept.
    EXPECT_EQ(h.SmsOf(id), (std::vector<Fields>{sms[0], sms[1], {}}));
}

TEST_F(HistoryTest, RetentionForgetsSmsBeforeRunsCountedBackFromTheClock) {
    // Prune is given the clock's fixed noon. Default retention, as the next test reads it, is 400
    // days for runs and 90 for SMS, and each boundary is kept at exactly that age and dropped one
    // second beyond it.
    FixedClock clock(EncodeDateTime({2026, 12, 12, 12, 0, 0}));
    History h(file);
    const Fields one = {{"NAMN", "Åsa"}};
    const int64_t old = h.Add(At("2025-11-06 11:59:59"), {one});      // 401 days back
    const int64_t keptRun = h.Add(At("2025-11-07 12:00:00"), {one});  // 400 days back exactly
    const int64_t smsGone = h.Add(At("2026-09-13 11:59:59"), {one});  // just over 90 days
    const int64_t smsKept = h.Add(At("2026-09-13 12:00:00"), {one});  // 90 days exactly
    h.Prune(clock.Now(), Retention{});
    EXPECT_FALSE(h.Find(old));
    EXPECT_TRUE(h.Find(keptRun));
    // keptRun is far past 90 days, so its SMS go while the run itself stays.
    EXPECT_TRUE(h.SmsOf(keptRun).empty());
    EXPECT_TRUE(h.Find(smsGone));
    EXPECT_TRUE(h.SmsOf(smsGone).empty());
    EXPECT_EQ(h.SmsOf(smsKept).size(), 1u);

    clock.Set(clock.Now() + 1);
    // One second later, a retention of one and two days is shorter than every run's age, so all
    // runs go.
    h.Prune(clock.Now(), Retention{1, 2});
    EXPECT_TRUE(h.Runs().empty());
}

TEST_F(HistoryTest, RetentionComesFromTheComputersSettingsAndUnusableValuesKeepTheDefaults) {
    // Empty, zero, negative, non-numeric and too large values all fall back to 90 SMS days. Run
    // days stay 400 until RunHistoryDays is set.
    const std::pair<std::string, int> cases[] = {{"", 90}, {"30", 30}, {"0", 90}, {"-5", 90}, {"7 days", 90},
                                                 {"9999999", 90}};
    for (const auto& [value, days] : cases) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_LOCAL_MACHINE, settings::kServerKey,
                                                  "SmsHistoryDays", value));
        EXPECT_EQ(ReadRetention().smsDays, days);
        EXPECT_EQ(ReadRetention().runDays, 400);
    }
    ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_LOCAL_MACHINE, settings::kServerKey,
                                              "RunHistoryDays", "800"));
    EXPECT_EQ(ReadRetention().runDays, 800);
    // The default file lives in the registry's HKEY_LOCAL_MACHINE folder, so it follows
    // TIDORAN_REGISTRY.
    EXPECT_EQ(DefaultFile(), dir / "registry" / "HKEY_LOCAL_MACHINE" / "history.db");
}

TEST_F(HistoryTest, NewFileIsReadableAndWritableByTheGroupWhateverTheUmaskAndAnOldOneKeepsItsMode) {
    {
        // A 077 umask would strip the group bits, yet the new file still gets 0660, so the mode is
        // set explicitly on creation.
        ScopedUmask mask(077);
        History h(file);
        h.Add(At("2026-12-12 10:00:00"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    // Reopening a file narrowed to 0600 leaves its mode alone: the mode is only applied when the
    // file is made.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    History again(file);
    EXPECT_EQ(again.Runs().size(), 1u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HistoryTest, SymbolicLinksAndOtherKindsOfFileAreRefused) {
    const fs::path target = dir / "elsewhere.db";
    { History h(target); }
    // A link to a working database is refused too, so refusal depends on the file's kind, not on
    // where it points.
    fs::create_symlink(target, file);
    EXPECT_THROW(History{file}, EHistoryError);
    fs::remove(file);
    fs::create_symlink(dir / "missing.db", file);  // a dangling link is not followed to create its target
    EXPECT_THROW(History{file}, EHistoryError);
    EXPECT_FALSE(fs::exists(dir / "missing.db"));
    fs::remove(file);
    // A directory and a non-database file are both refused with EHistoryError.
    fs::create_directory(file);
    EXPECT_THROW(History{file}, EHistoryError);
    fs::remove(file);
    WriteFile(file, "not a database at all, but long enough to have a header of some sort......");
    EXPECT_THROW(History{file}, EHistoryError);
}

TEST_F(HistoryTest, TimesAreWrittenAsLocalDateAndTime) {
    // Milliseconds are dropped; only whole seconds are formatted.
    EXPECT_EQ(FormatTime(EncodeDateTime({2026, 1, 2, 3, 4, 5, 999})), "2026-01-02 03:04:05");
}

// A run's SMS go in as the batch is written: unlisted until the run's outcome is known, kept only
// when it was sent; a run that never says how it ended is forgotten a day later.
TEST_F(HistoryTest, PendingSmsAreListedOnlyOnceTheRunCompletesAndKeptOnlyWhenSent) {
    History h(file);
    const std::vector<std::string> sections = {SectionText({{"NAMN", "Åsa"}}), SectionText({{"NAMN", "Björn"}})};
    // Opens a pending run, adds both section texts and commits it, giving the id that Complete
    // later takes.
    auto pendingWith = [&](const std::string& start) {
        History::PendingRun p(h, start);
        for (const std::string& s : sections) p.Add(s);
        return p.Commit();
    };
    struct Case {
        Outcome outcome;
        size_t smsKept;
    };
    size_t listed = 0;
    for (const Case c : {Case{Outcome::Sent, 2}, Case{Outcome::Refused, 0}, Case{Outcome::Stopped, 0}}) {
        SCOPED_TRACE(OutcomeKey(c.outcome));
        // A committed but not completed run is neither found nor listed. listed counts the runs
        // completed by earlier iterations.
        const int64_t id = pendingWith("2026-12-12 10:00:00");
        EXPECT_FALSE(h.Find(id));
        EXPECT_EQ(h.Runs().size(), listed++);
        history::Run run = At("2026-12-12 10:00:00", c.outcome);
        run.smsSent = static_cast<int64_t>(c.smsKept);
        // The section passed to Complete is kept as removed unsent, whatever the outcome.
        h.Complete(id, run, {SectionText({{"NAMN", "Karin"}})});
        ASSERT_TRUE(h.Find(id));
        EXPECT_EQ(h.Find(id)->outcome, c.outcome);
        EXPECT_EQ(h.Find(id)->user, "anna");
        EXPECT_EQ(h.SmsOf(id).size(), c.smsKept);
        EXPECT_EQ(h.RemovedUnsentOf(id), (std::vector<Fields>{{{"NAMN", "Karin"}}}));
        EXPECT_THROW(h.Complete(id, run, {}), EHistoryError);  // completed once only
    }
    // The third listed run keeps its section texts exactly as they were added.
    EXPECT_EQ(h.SectionsOf(h.Runs().at(2).id), sections);

    // Discarded, or never committed: nothing stays.
    const int64_t discarded = pendingWith("2026-12-12 11:00:00");
    // After Discard the run has no SMS and can no longer be completed.
    h.Discard(discarded);
    EXPECT_TRUE(h.SmsOf(discarded).empty());
    EXPECT_THROW(h.Complete(discarded, At("2026-12-12 11:00:00"), {}), EHistoryError);
    {
        // A PendingRun that goes out of scope without Commit leaves no run, so the count stays 3.
        History::PendingRun p(h, "2026-12-12 11:00:00");
        p.Add(sections[0]);
    }
    EXPECT_EQ(h.Runs().size(), 3u);

    // Left pending by a run that ended without recording itself: gone after a day, with its SMS.
    const int64_t left = pendingWith("2026-12-12 11:00:00");
    // One second before a day has passed since its start, the pending run's sections are still
    // there. One second after, Prune removes them, and Complete then throws.
    h.Prune(EncodeDateTime({2026, 12, 13, 10, 59, 59}), Retention{});
    EXPECT_EQ(h.SectionsOf(left).size(), 2u);
    h.Prune(EncodeDateTime({2026, 12, 13, 11, 0, 1}), Retention{});
    EXPECT_TRUE(h.SectionsOf(left).empty());
    EXPECT_THROW(h.Complete(left, At("2026-12-12 11:00:00"), {}), EHistoryError);
    EXPECT_EQ(h.Runs().size(), 3u);
}
