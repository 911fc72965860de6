// --debug (or TESK_DEBUG): a line on standard error for every request the
// client sends, as it ends; with headers, its headers too.
#pragma once

namespace tesk {

void showRequests(bool headers);
// True once showRequests ran: the run shows its requests (mount adds a line
// per file system call then).
bool showingRequests();

}  // namespace tesk
