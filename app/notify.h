#pragma once
// Desktop notifications and the journal: how a failed run without a window reaches a person.
#include <string>

namespace tidoran::app {

// Sends a notification through org.freedesktop.Notifications on the session bus. False, without
// waiting long, when there is no session bus or nobody there shows notifications.
bool NotifyDesktop(const std::string& summary, const std::string& body);

// True when `fd` is the stream that JOURNAL_STREAM names ("device:inode"): lines written there go
// to the journal, which reads a "<N>" priority at the start of each line.
bool IsJournalStream(int fd);

}  // namespace tidoran::app
