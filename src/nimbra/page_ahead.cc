/*
 * Fetches listing pages on one background thread and hands them to a reader through a queue per
 * run. follow() makes a run and puts it in due_; loop() takes it out, fetchNext() requests one
 * page and scans its body for the next iterator, and the run goes back in due_ until kAhead pages
 * wait or it has ended. Run::take() removes a page and restarts a parked run. mu_ guards due_ and
 * closing_, the run's own mu guards its pages and flags, and the two are not held together.
 */
#include "nimbra/page_ahead.h"

#include "nimbra/answer.h"
#include "nimbra/detail.h"
#include "nimbra/nimbra.h"

namespace nimbra {

FetchedPage fetchPage(Nimbra& n, const std::string& path, const Headers& headers) {
  RESTRequestConfig r;
  r.Method = "GET";
  r.Uri = path;
  r.headers = headers;
  auto resp = detail::Blocks(n).doRESTRequest(r);
  // A failed request leaves body empty, so requestErr has to be looked at first; a failure while
  // reading the body lands in body.err instead.
  if (resp.err) return {resp.err, {}};
  return {{}, readAnswer(*resp.value)};
}

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    blanks();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A string's bytes between its quotes, escapes left as they are.
  bool string(std::string_view* raw, bool* escaped) {
    if (!take('"')) return false;
    const size_t start = i_;
    *escaped = false;
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        *escaped = true;
        // Steps over the escaped byte, so that \" does not end the string.
        ++i_;
      } else if (s_[i_] == '"') {
        *raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
    }
    return false;
  }
  // Any value, without looking into it.
  bool skipValue() {
    blanks();
    if (i_ >= s_.size()) return false;
    std::string_view raw;
    bool escaped;
    if (s_[i_] == '"') return string(&raw, &escaped);
    if (s_[i_] == '{' || s_[i_] == '[') {
      int depth = 0;
      // Counts brackets without matching their kinds. Strings are skipped whole, so a bracket
      // inside one does not count: [1,"]"] goes to depth 1, passes the string and ends at the last
      // bracket.
      while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c == '"') {
          if (!string(&raw, &escaped)) return false;
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\n' &&
           s_[i_] != '\r' && s_[i_] != '\t') {
      ++i_;
    }
    // An empty token, as after the colon in {"a":,}, is no value.
    return i_ > start;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::string> scanPageIter(std::string_view body) {
  Scanner sc(body);
  if (!sc.take('{')) return std::nullopt;
  std::optional<std::string> iter;
  if (sc.take('}')) return std::nullopt;
  for (;;) {
    std::string_view key;
    bool escaped = false;
    if (!sc.string(&key, &escaped) || !sc.take(':')) return std::nullopt;
    if (key == "iter" && !escaped) {
      std::string_view value;
      // The last one counts, as in the full decoding.
      if (!sc.string(&value, &escaped) || escaped) return std::nullopt;
      iter = std::string(value);
    } else if (!sc.skipValue()) {
      return std::nullopt;
    }
    if (sc.take(',')) continue;
    // Reached only after a whole object, so a body cut short yields no iterator even if one was
    // read.
    if (sc.take('}')) return iter;
    return std::nullopt;
  }
}

PageAhead::~PageAhead() {
  {
    // Set under the lock, so that loop() cannot test its condition, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> lk(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<PageAhead::Run> PageAhead::follow(const std::string& path, Headers headers,
                                                  const std::unordered_set<std::string>& sent) {
  auto run = std::make_shared<Run>();
  run->seen = sent;
  run->path = path;
  run->headers = std::move(headers);
  run->owner = this;
  // The starting iterator counts as seen, so a page that names itself as the next one ends the
  // run.
  if (auto it = run->headers.find("X-List-Iter"); it != run->headers.end()) run->seen.insert(it->second);
  queue(run);
  return run;
}

void PageAhead::queue(std::shared_ptr<Run> run) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    due_.push_back(std::move(run));
    // Made with the first run: a walk of single pages never starts it.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  wake_.notify_one();
}

void PageAhead::loop() {
  for (;;) {
    std::shared_ptr<Run> run;
    {
      std::unique_lock<std::mutex> lk(mu_);
      wake_.wait(lk, [this] { return closing_ || !due_.empty(); });
      // Closing comes before waiting runs, which are dropped.
      if (closing_) return;
      run = std::move(due_.front());
      due_.pop_front();
    }
    fetchNext(*run);
    bool again = false;
    {
      std::lock_guard<std::mutex> lk(run->mu);
      if (!run->ended) {
        // With kAhead at 2, one waiting page sends the run round again and two park it. Deciding
        // this under the run's lock means a concurrent take() either lowers the size first or
        // finds parked set.
        again = run->pages.size() < kAhead;
        run->parked = !again;
      }
    }
    run->arrived.notify_all();
    // Goes to the back of due_, so that several runs take turns on the one thread.
    if (again) queue(std::move(run));
  }
}

void PageAhead::fetchNext(Run& run) {
  std::string path, asked;
  Headers headers;
  {
    std::lock_guard<std::mutex> lk(run.mu);
    if (run.ended) return;
    // Copied out so that the lock is free during the request, and take() and stop() need not wait
    // for it.
    path = run.path;
    headers = run.headers;
  }
  if (auto it = headers.find("X-List-Iter"); it != headers.end()) asked = it->second;
  FetchedPage page = fetchPage(n_, path, headers);
  std::optional<std::string> iter;
  if (!page.requestErr && !page.body.err) iter = scanPageIter(page.body.value);
  std::lock_guard<std::mutex> lk(run.mu);
  // stop() may have come during the request; the page is then dropped.
  if (run.ended) return;
  // The insertion comes last, so only a usable iterator enters seen; it yields false for one
  // already there, which breaks a cycle of pages.
  const bool more = iter && !iter->empty() && *iter != kListEndMarker && run.seen.insert(*iter).second;
  if (more) {
    run.headers["X-List-Iter"] = *iter;
  } else {
    run.ended = true;
  }
  // Queued even when the run has just ended, so the reader still gets the last page, or the
  // failure, before take() returns false.
  run.pages.emplace_back(std::move(asked), std::move(page));
}

bool PageAhead::Run::take(FetchedPage* page, std::string* askedIter) {
  bool resume = false;
  {
    std::unique_lock<std::mutex> lk(mu);
    arrived.wait(lk, [this] { return !pages.empty() || ended; });
    if (pages.empty()) return false;
    *askedIter = std::move(pages.front().first);
    *page = std::move(pages.front().second);
    pages.pop_front();
    // Clearing parked lets just one take() queue the run again; otherwise it could stand in due_
    // twice.
    resume = parked && !ended;
    parked = false;
  }
  if (resume) {
    // The owner outlives the walk that takes the pages.
    owner->queue(shared_from_this());
  }
  return true;
}

void PageAhead::Run::stop() {
  std::lock_guard<std::mutex> lk(mu);
  ended = true;
  pages.clear();
}

}  // namespace nimbra
