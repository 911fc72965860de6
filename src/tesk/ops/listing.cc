#include "tesk/ops/listing.h"

#include <unistd.h>

#include <chrono>
#include <thread>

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

std::string dirName(const std::string& name, bool color) {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  if (!color || !terminal) return name;
  return "\x1b[34m" + name + "\x1b[0m";
}

}  // namespace tesk::ops
