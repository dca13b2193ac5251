#pragma once
// A run's result in the transfer history.
#include <filesystem>
#include <iosfwd>
#include <string>

#include "history/history.h"
#include "transfer/transfer.h"

namespace tidoran::transfer {

// The history's row of a run: its outcome, counts and messages, the user who ran it.
history::Run HistoryRun(const TransferResult& result, const std::string& user);

// Adds the run with its SMS to `file` and forgets what is older than `retention` allows. A failure
// to record is one line on `err`; the run itself is never affected.
void RecordRun(const TransferResult& result, const std::string& user, const std::filesystem::path& file,
               const history::Retention& retention, std::ostream& err);

// The messages of a run one after the other, "\n" as line ends, control characters replaced.
std::string MessagesText(const std::vector<Message>& messages);

}  // namespace tidoran::transfer
