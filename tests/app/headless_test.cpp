// The window without a display: messages shown safely, a status history that stays bounded.
#include <gtest/gtest.h>

#include <sstream>

#include "app/headless.h"

using namespace tidoran::app;

TEST(ConsoleMessages, TextFromTheNetworkCannotDriveTheTerminal) {
    std::ostringstream out;
    ConsoleUserInterface ui(out);
    // A gateway's page: a new window title, a cleared screen and a fake result in red.
    ui.MessageBox("Det gick inte att skicka data till Verdalund!\r\r\x1b]0;hacked\x07\x1b[2J\x1b[31m4 SMS överfördes!\x1b[0m\tslut",
                  "Information", MessageIcon::Warning, true);
    EXPECT_EQ(out.str(), "Information: Det gick inte att skicka data till Verdalund!\n\n"
                         "?]0;hacked??[2J?[31m4 SMS överfördes!?[0m\tslut\n\n");
    EXPECT_EQ(ui.failures(), 1);
}

TEST(StatusHistory, KeepsOnlyTheLastTexts) {
    HeadlessView view;
    const size_t n = HeadlessView::kStatusHistoryLimit;
    for (size_t i = 0; i < 3 * n; ++i) view.SetText(Control::StatusLabel, std::to_string(i) + " bytes.");
    ASSERT_EQ(view.statusHistory.size(), n);
    EXPECT_EQ(view.statusHistory.front(), std::to_string(2 * n) + " bytes.");
    EXPECT_EQ(view.statusHistory.back(), std::to_string(3 * n - 1) + " bytes.");
    EXPECT_EQ(view.Text(Control::StatusLabel), view.statusHistory.back());
}
