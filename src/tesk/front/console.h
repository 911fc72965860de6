// Every message of the program goes through these, under one mutex shared
// by standard output and standard error. Standard output is block-buffered
// when it is not a terminal; standard error is written at once, one write
// per message, after what standard output holds.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace tesk {

// On at start; "quiet, q" turns it off.
extern std::atomic<bool> IsVerbose;
// Off at start; the entry point turns it on. No progress bar while off.
extern std::atomic<bool> ShowProgress;

// The status of a run ended by Ctrl-C, as a shell reports SIGINT.
inline constexpr int kInterruptedStatus = 130;

namespace detail {
void writeOut(std::string text);  // adds the line feed rule, locks, one write
void writeErr(std::string text);
void writeOutAsIs(const std::string& text);  // locks, one write, no line feed added
[[noreturn]] void exitFailure();
// The same end with another status.
[[noreturn]] void exitWith(int status);
// Ctrl-C while the live lines are shown: what standard output holds is
// written out, the live lines are ended and one line says the run was
// interrupted. The caller then ends the process.
void endForInterrupt();

// printf-style formatting; "%v" prints a value's default text form.
std::string sprintf(const std::string& format, const std::vector<std::string>& values);
// Text forms of the values.
inline std::string toText(const std::string& s) { return s; }
inline std::string toText(const char* s) { return s; }
inline std::string toText(const common::Error& e) { return e.text(); }
inline std::string toText(std::string_view s) { return std::string(s); }
// Numbers, truth values and characters in their shortest exact text form
// (formatted in console.cc, so that the formatting library stays out of
// every file that prints).
std::string boolText(bool v);
std::string charText(char v);
std::string signedText(long long v);
std::string unsignedText(unsigned long long v);
std::string floatText(float v);
std::string doubleText(double v);
std::string longDoubleText(long double v);
template <class T>
std::string toText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolText(v);
  } else if constexpr (std::is_same_v<T, char>) {
    return charText(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return signedText(v);
  } else if constexpr (std::is_integral_v<T>) {
    return unsignedText(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return floatText(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return doubleText(v);
  } else if constexpr (std::is_same_v<T, long double>) {
    return longDoubleText(v);
  } else {
    static_assert(std::is_arithmetic_v<T>, "no text form for this type");
    return {};
  }
}
}  // namespace detail

// A name or any other text that came from the service, ready for a line on
// standard output: escaped as common::escapeShown does when standard output
// is a terminal, its bytes kept otherwise (scripts read names as they are).
std::string OutName(std::string_view s);
// The same for standard error: names in messages and progress labels. A
// message text of the service inside an error is escaped always, at any
// stream (common::escapeShown where the error is made).
std::string ErrName(std::string_view s);

// With no values the format is written unchanged; a line feed is added
// unless the text already ends with one (an empty text becomes "\n").
template <class... Args>
void Print(const std::string& format, const Args&... values) {
  if constexpr (sizeof...(Args) == 0) {
    detail::writeOut(format);
  } else {
    detail::writeOut(detail::sprintf(format, {detail::toText(values)...}));
  }
}

// Writes what standard output holds; for anything that writes to its
// descriptor directly or waits for the user.
void FlushOutput();

// Writes text to standard output as it is, with no line feed: the start of
// a line that a later message completes.
inline void PrintPartial(const std::string& text) { detail::writeOutAsIs(text); }

// Always formats, also without values.
template <class... Args>
void PrintError(const std::string& format, const Args&... values) {
  detail::writeErr(detail::sprintf(format, {detail::toText(values)...}));
}

// PrintError, then the end of the process with status -1 (255).
template <class... Args>
[[noreturn]] void PrintErrorAndExit(const std::string& format, const Args&... values) {
  PrintError(format, values...);
  detail::exitFailure();
}

template <class... Args>
void PrintOnlyVerbose(const std::string& format, const Args&... values) {
  if (IsVerbose.load()) Print(format, values...);
}

}  // namespace tesk
