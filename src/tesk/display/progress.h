// Progress of file transfers: the bar factory, the label of a bar, and the
// byte-counting reader and writer that move a bar while data flows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/io.h"
#include "tesk/display/progress_bar.h"

namespace tesk {

// None while ShowProgress or IsVerbose is off, or when standard error is not
// a terminal (or TERM is "dumb"); otherwise a bar for total bytes labelled
// with the description (shortened in the middle to fit the row), already
// drawn at 0.
// While the overall line of a tree is shown, the bar is drawn above it and
// counts toward it.
std::unique_ptr<ProgressBar> AddBar(const std::string& description, int64_t total);

// A bar that is never drawn but counts its bytes toward the overall line,
// for transfers that show no bar of their own; none without that line.
std::unique_ptr<ProgressBar> AddCountingBar(int64_t total);

// Estimated display width: code points (each byte outside a valid UTF-8
// sequence counts as one) plus half the remaining bytes, so that a
// three-byte CJK character counts two columns.
int64_t slen(const std::string& text);

// The path itself when it fits width, else its head, "..." and its tail, cut
// at byte positions.
std::string shortPath(const std::string& path, int width);

// Blanks appended until slen reaches width.
std::string leftAlign(const std::string& text, int width);

// Counts the bytes read through it and moves the bar (may be null) to them.
class WrappedReader : public common::Reader {
 public:
  WrappedReader(common::Reader* r, ProgressBar* bar, int64_t copyed = 0) : Copyed(copyed), r_(r), bar_(bar) {}
  // Returns exactly what the source returned; bytes that come with an
  // error are counted too.
  common::Error read(char* buf, size_t cap, size_t* n) override;

  int64_t Copyed;

 private:
  common::Reader* r_;  // not owned
  ProgressBar* bar_;   // not owned
};

// A local file being downloaded: Copyed starts at the file's size when opened
// and grows with every byte written; the bar (may be null) follows it.
class WrappedWriter : public common::Writer {
 public:
  WrappedWriter(std::unique_ptr<common::File> w, ProgressBar* bar, int64_t copyed)
      : Copyed(copyed), w_(std::move(w)), bar_(bar) {}
  common::Error write(const char* buf, size_t n) override;
  // Closes the file; the bar is left alone.
  common::Error Close();
  common::File& file() { return *w_; }

  int64_t Copyed;

 private:
  std::unique_ptr<common::File> w_;
  ProgressBar* bar_;  // not owned
};

// Moves a download's bar with the bytes of its ranges as they arrive,
// ahead of the in-order writes to the file: an attempt that is not kept
// takes its bytes back, and the total is shown only once the download
// ended well. Safe for the range workers to share.
class ArrivalMeter {
 public:
  // bar may be null; at is where the download starts.
  ArrivalMeter(ProgressBar* bar, int64_t at, int64_t total) : bar_(bar), at_(at), total_(total) {}
  void add(int64_t n);
  // The download ended: the bar shows what the file holds.
  void settle(int64_t held);

 private:
  ProgressBar* bar_;
  std::mutex mu_;
  int64_t at_;
  const int64_t total_;
};

// Opens the file name in the directory dirfd (localPath names it in
// messages) for a download: appended to when continuing, truncated
// otherwise; a new file is created with 0666 before the umask either way (a
// download is never made executable). The name is never followed as a
// link, and only a regular file is written. The bar's starting offset
// becomes the size found. absent: the caller just found no file there, and
// the file is then made new in one call when that still holds.
common::Result<std::unique_ptr<WrappedWriter>> NewFileWrappedWriter(int dirfd, const std::string& name,
                                                                    const std::string& localPath, ProgressBar* bar,
                                                                    bool continue_, bool absent = false);
// The same for localPath relative to the working directory.
common::Result<std::unique_ptr<WrappedWriter>> NewFileWrappedWriter(const std::string& localPath, ProgressBar* bar,
                                                                    bool continue_);

}  // namespace tesk
