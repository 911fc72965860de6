#include "tesk/ops/listing.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/utf8.h"
#include "tesk/json_writer.h"

namespace tesk::ops {

struct Listing::State {
  std::shared_ptr<nimbra::Nimbra> client;
  nimbra::GetObjectsConfig config;
  std::function<void(const common::Error&)> onFailure;
  common::Error err;
  common::Channel<bool> done{1};  // closed when the walk has returned
  std::thread worker;
};

Listing::Listing(std::shared_ptr<nimbra::Nimbra> client, const std::string& path, bool descending,
                 std::function<void(const common::Error&)> onFailure)
    : state_(std::make_shared<State>()) {
  state_->client = std::move(client);
  state_->onFailure = std::move(onFailure);
  auto& c = state_->config;
  c.Path = path;
  c.DescOrder = descending;
  c.ObjectsChan_ = std::make_shared<nimbra::ObjectsChan>(kListQueue);
  c.QuitChan_ = std::make_shared<nimbra::QuitChan>(0);
  // The worker keeps the state alive, so it may outlive a stopped Listing.
  state_->worker = std::thread([s = state_] {
    s->err = s->client->List(s->config);
    if (s->err && s->onFailure && !isRefusedNames(s->err) && !s->config.QuitChan_->closed()) s->onFailure(s->err);
    s->done.close();
  });
}

Listing::~Listing() {
  if (state_->worker.joinable()) stop();
}

std::optional<nimbra::FileInfo> Listing::next() { return state_->config.ObjectsChan_->recv(); }

common::Error Listing::wait() {
  if (state_->worker.joinable()) state_->worker.join();
  return state_->err;
}

void Listing::stop() {
  state_->config.QuitChan_->close();
  state_->config.ObjectsChan_->close();
  // A page request in flight is given a moment; the run does not wait for
  // a slow service beyond that.
  if (state_->done.recv_for(std::chrono::seconds(1)) == common::PollState::Closed) {
    state_->worker.join();
  } else {
    state_->worker.detach();
  }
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
  w.beginObject();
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
  if (!color || !terminal) return name;
  return "\x1b[34m" + name + "\x1b[0m";
}

}  // namespace tesk::ops
