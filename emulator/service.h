// The emulated service: one HTTP server for the REST, processing, purge,
// web and admin paths, told apart by path, method and headers.
//
// Two platform tricks hold it up; each breaks silently, so each has a test:
// - Its own definition of httplib::detail::decode_url (service.cc). The
//   Debian cpp-httplib is a shared library that percent-decodes every header
//   value (and the path) before a handler runs; it calls the decoder through
//   its PLT, so the executable's definition wins and values stay as sent.
//   It stops working if httplib is linked statically or inlined (header-only
//   build), or if the function's signature changes: then metadata such as
//   "100%25" comes back as "100%". Caught by EmulatorObjects.HeaderValuesAsSent.
// - Finding a connection's socket among the open descriptors
//   (connectionSocket: /proc/self/fd, matched by both ports of the request).
//   It serves the reset fault, the closing of a connection whose body broke
//   off, and reading large bodies past httplib's small reads. Without /proc,
//   or if httplib changes its port fields, no socket is found: the reset
//   fault answers instead of dropping (EmulatorFaults.EachAction fails) and
//   large bodies fall back to httplib's slow reads; a wrong socket would put
//   a connection out of step (EmulatorObjects.LargeBodiesKeepTheConnectionInStep).
#pragma once

#include "codec.h"
#include "common/channel.h"
#include "faults.h"
#include "listing.h"
#include "options.h"
#include "request_log.h"
#include "store.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace emu {

// Bodies at least this long are read past httplib (see streamBody).
inline constexpr int64_t kDirectBody = 4 << 20;

// One request while it is being handled.
struct Exchange {
  Exchange(const httplib::Request& q, httplib::Response& r, const httplib::ContentReader* c)
      : req(q), res(r), reader(c) {}
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // null when httplib read the body already

  std::string rawPath;  // escaped, as received
  std::string query;    // after "?", as received
  bool hasQuery = false;
  std::string path;     // rawPath decoded
  std::string bucket;   // first segment of path
  std::string key;      // the rest, "/" for the bucket root; no trailing "/"
  bool trailingSlash = false;
  const User* user = nullptr;  // the signer, once checked
  bool unified = false;        // signed by the unified scheme
  bool bodyDone = false;
  bool plainSocket = true;  // false under TLS: the socket holds no plain bytes

  bool isHead() const { return req.method == "HEAD"; }
  bool has(const std::string& name) const { return req.has_header(name.c_str()); }
  std::string header(const std::string& name) const { return req.get_header_value(name.c_str()); }
  bool headerTrue(const std::string& name) const;

  bool bodyAnnounced() const;  // Content-Length or chunked coding
  bool lengthValid() const;    // no Content-Length, or a plain decimal one
  // Reads the whole body (at most limit bytes); false when it is larger or
  // the client went away (an answer has then been set).
  bool readBody(std::string& out, size_t limit = 16 << 20);
  // Streams the body; false when the receiver or the connection failed.
  bool streamBody(const std::function<bool(const char*, size_t)>& sink);
  // Reads and drops the body so that the connection stays usable.
  void drain();
};

// 127.0.0.0/8, ::1 or "localhost": only this machine can connect.
bool isLoopbackHost(const std::string& host);

class Service {
 public:
  explicit Service(Options opts);
  ~Service();
  // Binds, prints the address line and serves until stop().
  int run();
  void stop();

 private:
  void setupServer();
  // Listens again on the bound socket with the largest backlog.
  bool relisten();
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void dispatch(Exchange& x);

  // Answers.
  void error(Exchange& x, int status, const std::string& msg);
  void json(Exchange& x, int status, const nlohmann::json& body);

  // Signatures.
  bool checkDate(Exchange& x);
  const User* findUser(const std::string& bucket, const std::string& op) const;
  bool bucketKnown(const std::string& bucket) const;
  bool authRest(Exchange& x);

  // REST (rest.cc).
  void rest(Exchange& x);
  void headOrGet(Exchange& x);
  void sendObject(Exchange& x, const ObjectInfo& oi, const std::string& file, bool nimbraHeaders);
  void listDir(Exchange& x);
  void put(Exchange& x);
  void moveOrCopy(Exchange& x, bool move);
  // Streams the body into a new file with its digest; false once an answer is set.
  bool receiveToFile(Exchange& x, const std::string& path, std::string& digest, int64_t& size);
  // The body written into fd from offset on; the file is left open. No
  // digest is computed when digest is null.
  bool receiveInto(Exchange& x, int fd, int64_t offset, std::string* digest, int64_t& size);
  void post(Exchange& x);
  void del(Exchange& x);
  void patch(Exchange& x);

  // Multipart uploads (multipart.cc).
  void multipartStage(Exchange& x);
  void multipartInitiate(Exchange& x);
  void multipartUpload(Exchange& x);
  void multipartComplete(Exchange& x);
  void multipartListUploads(Exchange& x);
  void multipartListParts(Exchange& x);
  void multipartInfo(Exchange& x);

  // Processing and purge (tasks.cc), form upload (form.cc), web files.
  void processing(Exchange& x);
  void syncTask(Exchange& x);
  void purge(Exchange& x);
  void form(Exchange& x);
  void www(Exchange& x);
  void admin(Exchange& x);

  std::string newId();
  nlohmann::json logEntry(const httplib::Request& req, int status) const;
  // Writes the pending log entry once, with the answer's body size.
  void finishLog(uint64_t respBytes);

  Options opts_;
  Store store_;
  Listings listings_;
  FaultTable faults_;
  // Requests held by an injected delay, or handled after it, not yet done.
  std::atomic<int> delayed_{0};
  // Requests held by a hold rule wait for the next release (or the stop).
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  uint64_t releases_ = 0;
  int held_ = 0;
  bool stopping_ = false;
  RequestLog log_;
  std::unique_ptr<httplib::Server> svr_;  // an SSLServer when TLS is on
  std::atomic<int> listenFd_{-1};         // the bound socket, seen while it is made

  std::mutex mu_;  // multipart uploads and tasks
  std::map<std::string, nlohmann::json> tasks_;  // processing task id -> record
  struct Part {
    int64_t size = 0;
    std::string md5;  // empty until first asked for, when no Content-MD5 came
    int64_t mtime = 0;
  };
  // The object of an upload, built while its parts arrive: a part is
  // received straight into its place, and the object's digest follows the
  // parts held from the first on, so that completing costs little more
  // than a rename. Locked before mu_ when both are held.
  struct Assembly {
    std::mutex mu;
    std::string path;
    int fd = -1;
    std::unique_ptr<Md5> md5 = std::make_unique<Md5>();  // of the parts before next, and partDone bytes of next
    int64_t next = 0;
    int64_t partDone = 0;
    bool stale = false;  // a digested part was replaced: digest it all again
    std::atomic<int> waiting{0};  // threads that want mu: the digester steps aside
    // Takes mu, with the digester stepping aside meanwhile.
    std::unique_lock<std::mutex> take() {
      ++waiting;
      std::unique_lock<std::mutex> l(mu);
      --waiting;
      return l;
    }
    ~Assembly();
  };
  struct Upload {
    std::string uuid, bucket, key, type;
    int64_t partSize = 0, length = -1;  // -1: not announced
    bool disorder = false, completed = false, completing = false;
    int64_t created = 0;
    uint64_t seq = 0;
    std::map<int64_t, Part> parts;
    std::set<int64_t> receiving;  // parts whose place is being written
    std::shared_ptr<Assembly> assembly;
  };
  std::map<std::string, Upload> uploads_;
  // With mu_: a part left receiving, or a completion gave up.
  std::condition_variable recvCv_;
  // Objects whose digest is still being finished behind their completion's
  // answer (bucket + key -> count), and the threads that finish them.
  std::mutex pendMu_;
  std::condition_variable pendCv_;
  std::map<std::string, int> pending_;
  int finishers_ = 0;
  // Waits (bounded) until no digest of the object is on its way.
  void awaitDigest(const std::string& bucket, const std::string& key);
  // Finishes an object's digest from fd on a thread of its own and records
  // it if the object is still the one committed; takes fd.
  void finishDigest(int fd, std::unique_ptr<Md5> md5, int64_t from, int64_t total, const std::string& bucket,
                    const std::string& key);
  uint64_t uploadSeq_ = 0;
  Upload* findUpload(Exchange& x);
  // Fills in the digests of the held parts that have none yet.
  void digestParts(Upload& snapshot, const std::string& uuid);
  // Digests the held parts that follow the digest's end; held is a.mu.
  // yield: stop early once another thread waits for a.mu.
  void digestHeldParts(Assembly& a, const std::string& uuid, bool yield);
  // Uploads with new parts, digested on a thread of their own so that no
  // answer waits for it.
  common::Channel<std::string> toDigest_{4096};
  std::thread digester_;
  std::atomic<uint64_t> idSeq_{0};
  uint64_t idSalt_ = 0;
  bool logOk_ = true;
};

}  // namespace emu
