// --debug (or TESK_DEBUG): a line on standard error for every request the
// client sends, as it ends; with headers, its headers too.
#pragma once

namespace tesk {

void showRequests(bool headers);

}  // namespace tesk
