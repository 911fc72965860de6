#include "tesk/ops/listing.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/channel.h"
#include "common/stop.h"
#include "common/utf8.h"
#include "tesk/display/live_lines.h"
#include "tesk/front/console.h"
#include "tesk/state/json_writer.h"

namespace tesk::ops {

struct Listing::State {
  std::shared_ptr<nimbra::Nimbra> client;
  nimbra::GetObjectsConfig config;
  std::shared_ptr<common::StopToken> stop;
  std::function<common::Error(const common::Error&)> ending;
  common::StopCallback wake;  // the stop's wake-up, taken back when the listing goes
  common::Error err;
  common::Channel<bool> done{1};  // closed when the walk has returned
  std::thread worker;
  bool settled = false;  // waited for or stopped
};

Listing::Listing(std::shared_ptr<nimbra::Nimbra> client, const std::string& path, ListingOptions options)
    : state_(std::make_shared<State>()) {
  state_->client = std::move(client);
  state_->stop = std::move(options.stop);
  state_->ending = std::move(options.ending);
  auto& c = state_->config;
  c.Path = path;
  c.DescOrder = options.descending;
  c.MaxListTries = options.maxTries;
  c.MaxListLevel = options.maxLevel;
  c.Skip = std::move(options.skip);
  c.PagesAhead = options.pagesAhead;
  c.ObjectsChan_ = std::make_shared<nimbra::ObjectsChan>(options.queue);
  c.QuitChan_ = std::make_shared<nimbra::QuitChan>(0);
  if (state_->stop) {
    // The queues themselves, not the state: the wake-up may run after the
    // listing is gone.
    state_->wake = state_->stop->onStop([quit = c.QuitChan_, objects = c.ObjectsChan_] {
      quit->close();
      objects->close();
    });
  }
  // The job keeps the state alive, so it may outlive a stopped Listing.
  auto job = [s = state_] {
    s->err = s->client->List(s->config);
    if (s->err && s->ending && s->stop && !isRefusedNames(s->err) && !s->config.QuitChan_->closed()) {
      if (common::Error why = s->ending(s->err)) s->stop->stop(std::move(why));
    }
    s->done.close();
  };
  if (options.spawn) {
    options.spawn(std::move(job));
  } else {
    // The walk blocks on the queue while the consumer works: a thread of
    // its own, joined by wait() or left behind by stop().
    state_->worker = std::thread(std::move(job));
  }
}

Listing::~Listing() {
  if (!state_->settled) stop();
  state_->wake.reset();
}

std::optional<nimbra::FileInfo> Listing::next() {
  auto entry = state_->config.ObjectsChan_->recv();
  if (state_->stop && state_->stop->stopped()) return std::nullopt;
  return entry;
}

std::optional<nimbra::FileInfo> Listing::ready() {
  nimbra::FileInfo entry;
  if (state_->config.ObjectsChan_->poll(&entry) != common::PollState::Value) return std::nullopt;
  if (state_->stop && state_->stop->stopped()) return std::nullopt;
  return entry;
}

bool Listing::nextUpTo(std::vector<nimbra::FileInfo>* out, size_t max) {
  if (!state_->config.ObjectsChan_->recvUpTo(out, max)) return false;
  if (state_->stop && state_->stop->stopped()) {
    out->clear();
    return false;
  }
  return true;
}

const std::string& Listing::path() const { return state_->config.Path; }

common::Error Listing::wait() {
  state_->settled = true;
  if (state_->worker.joinable()) {
    state_->worker.join();
  } else {
    state_->done.recv();
  }
  return state_->err;
}

void Listing::quit() { state_->config.QuitChan_->close(); }

void Listing::stop() {
  state_->settled = true;
  state_->config.QuitChan_->close();
  state_->config.ObjectsChan_->close();
  // A page request in flight is given a moment; the run does not wait for
  // a slow service beyond that.
  if (state_->done.recv_for(std::chrono::seconds(1)) == common::PollState::Closed) {
    if (state_->worker.joinable()) state_->worker.join();
  } else if (state_->worker.joinable()) {
    // Left to finish its request alone; it holds all it uses.
    state_->worker.detach();
  }
}

common::Error listingFailure(const std::string& path, const common::Error& err) {
  return common::newError("ls " + path + ": " + err.text());
}

void exitIfStopped(const common::StopToken& stop) {
  if (stop.stopped()) PrintErrorAndExit("%s", stop.reason().text());
}

bool isNotFound(const common::Error& err) {
  auto* e = err.as<nimbra::Error>();
  return e && e->StatusCode == 404;
}

bool isRefusedNames(const common::Error& err) { return err.as<nimbra::RefusedNamesError>() != nullptr; }

namespace {

// RFC 3339 in UTC, with microseconds only when there are any.
std::string utcTime(nimbra::Time t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (hms.subseconds().count() != 0) out += fmt::format(".{:06d}", hms.subseconds().count());
  return out + "Z";
}

}  // namespace

std::string jsonEntry(const nimbra::FileInfo& entry, const std::string& path) {
  JSONWriter w;
  w.forDisplay().beginObject();
  w.key("name").string(common::markInvalidBytes(entry.Name));
  w.key("path").string(common::markInvalidBytes(path));
  w.key("type").string(entry.IsDir ? "folder" : "file");
  w.key("size").integer(entry.Size);
  w.key("time").string(utcTime(entry.time));
  w.key("content_type").string(common::markInvalidBytes(entry.ContentType));
  if (!entry.MD5.empty()) w.key("md5").string(common::markInvalidBytes(entry.MD5));
  w.endObject();
  return w.text();
}

std::string dirName(const std::string& name, bool color) {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  if (!color || !terminal || !colourWanted()) return name;
  return "\x1b[34m" + name + "\x1b[0m";
}

}  // namespace tesk::ops
