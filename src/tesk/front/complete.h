// Remote path completion for the shell: the candidates for a word being
// typed where a command takes a remote path.
#pragma once

#include <string>

namespace tesk {

// Prints the entries of the directory that word names (relative to the
// session's working directory) whose names start with word's last element,
// one a line, directories first with a trailing "/". One listing request,
// at most kMaxCompletions entries, bounded to kCompletionDeadlineSeconds
// (TESK_COMPLETION_TIMEOUT, whole seconds above 0, replaces it); prints
// nothing when there is no session or the request fails or is late.
void PrintRemoteCompletions(const std::string& word);

inline constexpr int kMaxCompletions = 1000;
inline constexpr int kCompletionDeadlineSeconds = 2;

}  // namespace tesk
