// The listing pages of a walk asked for ahead: while the walk hands on the
// entries of one page, the next one is already on its way, on a thread and
// connection of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/error.h"
#include "nimbra/http.h"

namespace nimbra {

class Nimbra;

// One page as it came: the request's failure, or the body (or its failure).
struct FetchedPage {
  common::Error requestErr;
  common::Result<std::string> body;
};

// GET of a listing page and its whole body, on the calling thread.
FetchedPage fetchPage(Nimbra& n, const std::string& path, const Headers& headers);

// The page's "iter" member, read without decoding the rest: none when the
// page has none that is a plain string (the full decoding then decides).
std::optional<std::string> scanPageIter(std::string_view body);

// One thread that asks for pages ahead, for every directory of a walk.
class PageAhead {
 public:
  // The pages of one directory that follow a given one, each asked for
  // with the iterator the page before it holds, as soon as that page came,
  // and at most kAhead pages ahead of the reader.
  class Run : public std::enable_shared_from_this<Run> {
   public:
    // The next page and the iterator it was asked for with; false when
    // the run asks for no more (a failure, a last page, an iterator seen
    // before, or one it could not read).
    bool take(FetchedPage* page, std::string* askedIter);
    // Nothing more is asked for.
    void stop();

   private:
    friend class PageAhead;
    std::mutex mu;
    std::condition_variable arrived;
    std::string path;
    Headers headers;  // of the next request
    std::deque<std::pair<std::string, FetchedPage>> pages;
    std::unordered_set<std::string> seen;
    bool ended = false;   // asks for no more
    bool parked = false;  // kAhead pages wait: asked for again once one is taken
    PageAhead* owner = nullptr;
  };

  static constexpr size_t kAhead = 2;

  explicit PageAhead(Nimbra& n) : n_(n) {}
  // Waits for the page on its way; what is not asked for yet is dropped.
  ~PageAhead();
  PageAhead(const PageAhead&) = delete;
  PageAhead& operator=(const PageAhead&) = delete;

  // Starts a run at the page that headers ask for (its X-List-Iter); it
  // never asks with an iterator of sent, those the walk has sent already.
  std::shared_ptr<Run> follow(const std::string& path, Headers headers, const std::unordered_set<std::string>& sent);

 private:
  void queue(std::shared_ptr<Run> run);
  void fetchNext(Run& run);
  void loop();

  Nimbra& n_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Run>> due_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace nimbra
