// Requests that are safe to send again (the usage request, HEAD, mkdir, a
// multipart initiate, listing pages) against the emulator's faults: one
// transient failure is overcome, a refusal that would come again is not
// sent again, and a service that keeps failing is given up on after the
// first try and three more.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emu_helpers.h"
#include "nimbra/errors.h"
#include "nimbra/nimbra.h"

namespace nimbra {
namespace {

using emutest::clientConfig;

// One request to try under faults. The method and path serve twice, in the fault rule and in
// counting the log, so they must equal what the call really sends or the fault never fires and the
// count stays 0.
struct Op {
  const char* name;
  const char* method;
  const char* path;  // what the fault rules match
  std::function<common::Error(Nimbra&)> call;
};

const std::vector<Op>& ops() {
  static const std::vector<Op> o{
      {"usage", "GET", "/testbucket/", [](Nimbra& n) { return n.Usage().err; }},
      {"get info", "HEAD", "/testbucket/f.txt", [](Nimbra& n) { return n.GetInfo("/f.txt").err; }},
      {"mkdir", "POST", "/testbucket/d", [](Nimbra& n) { return n.Mkdir("/d"); }},
      {"init multipart", "PUT", "/testbucket/big.bin",
       [](Nimbra& n) {
         InitMultipartUploadConfig c;
         c.Path = "/big.bin";
         c.PartSize = kMinPartSize;
         c.ContentLength = 3 * kMinPartSize;
         auto r = n.InitMultipartUpload(c);
         // A success without an id becomes an error here, so the caller's check on err alone
         // catches it.
         if (!r.err && r.value.UploadID.empty()) return common::newError("no upload id");
         return r.err;
       }},
      {"list page", "GET", "/testbucket/r",
       [](Nimbra& n) {
         ListObjectsConfig c;
         c.Path = "/r";
         auto r = n.ListObjects(c);
         // The fixture stores just one object under r, so a retried page must hold exactly one
         // entry, neither lost nor doubled.
         if (!r.err && r.value.entries.size() != 1) return common::newError("the page lost its entry");
         return r.err;
       }},
      {"list walk", "GET", "/testbucket/r",
       [](Nimbra& n) {
         GetObjectsConfig c;
         c.Path = "/r";
         c.MaxListTries = 5;
         // The channel is drained only after List returns, on this same thread, so its capacity
         // must cover whatever List puts in. One entry is expected.
         c.ObjectsChan_ = std::make_shared<ObjectsChan>(10);
         common::Error err = n.List(c);
         // The drain also runs after a failed List, and it ends only once recv() yields a false
         // value.
         size_t got = 0;
         while (c.ObjectsChan_->recv()) ++got;
         if (!err && got != 1) return common::newError("the walk lost its entry");
         return err;
       }},
  };
  return o;
}

class SafeRetry : public ::testing::Test {
 protected:
  SafeRetry() {
    emu_.putObject("testbucket", "f.txt", "f");
    emu_.putObject("testbucket", "r/x.txt", "x");
  }
  NimbraConfig config() const {
    NimbraConfig c = clientConfig(emu_);
    // Short pauses keep the many retries below quick.
    c.RetryPauseUnit = std::chrono::milliseconds(1);
    return c;
  }
  // Requests of this method and path since the mark.
  int sent(const Op& op) {
    int n = 0;
    for (const auto& e : emutest::logSinceMark(emu_, 1)) {
      const std::string target = e.value("target", "");
      // The query is cut off before comparing, and without a '?' the whole target is compared. For
      // /testbucket/r, a target /testbucket/r?a=b counts as 1 and /testbucket/r/x.txt as 0.
      n += e.value("method", "") == op.method && target.substr(0, target.find('?')) == op.path;
    }
    return n;
  }
  testsupport::Emulator emu_;
};

TEST_F(SafeRetry, OneTransientFailureIsOvercome) {
  for (const Op& op : ops()) {
    for (const char* fault : {"503", "500", "429", "reset"}) {
      SCOPED_TRACE(std::string(op.name) + " " + fault);
      // A fresh client: its first request opens its first connection.
      Nimbra n(config());
      emu_.clearFaults();
      // For the usage request this gives GET:/testbucket/:503:1. The last field, 1, lets the fault
      // hit one request, so the repeat gets through.
      emu_.addFault(std::string(op.method) + ":" + op.path + ":" + fault + ":1");
      emu_.mark();
      common::Error err = op.call(n);
      EXPECT_FALSE(err) << err.text();
      // The failed request and its one repeat.
      EXPECT_EQ(sent(op), 2);
    }
  }
}

TEST_F(SafeRetry, ARefusalIsNotSentAgainAndAFailingServiceIsGivenUpOn) {
  for (const Op& op : ops()) {
    SCOPED_TRACE(op.name);
    Nimbra n(config());
    emu_.clearFaults();
    emu_.addFault(std::string(op.method) + ":" + op.path + ":403:1");
    emu_.mark();
    common::Error err = op.call(n);
    ASSERT_TRUE(err);
    // The assertion must stop the test here, since the next line dereferences the pointer.
    ASSERT_NE(err.as<Error>(), nullptr) << err.text();
    EXPECT_EQ(err.as<Error>()->StatusCode, 403);
    EXPECT_EQ(sent(op), 1);

    if (std::string(op.name) == "list walk") continue;  // its budget is the caller's
    emu_.clearFaults();
    // A count of 0 keeps the fault in place for every try, unlike the 1 above.
    emu_.addFault(std::string(op.method) + ":" + op.path + ":503:0");
    emu_.mark();
    err = op.call(n);
    ASSERT_TRUE(err);
    ASSERT_NE(err.as<Error>(), nullptr) << err.text();
    EXPECT_EQ(err.as<Error>()->StatusCode, 503);
    // One try and three more make 4, while the single list page is expected to take 5.
    EXPECT_EQ(sent(op), std::string(op.name) == "list page" ? 5 : 4);
  }
  emu_.clearFaults();
}

TEST(SafeRetryRule, WhichFailuresAreTransient) {
  auto refusal = [](int status, const std::string& msg) {
    auto e = std::make_shared<Error>();
    e->StatusCode = status;
    e->Message = msg;
    return common::Error(e);
  };
  struct Case {
    common::Error err;
    // Both flags are checked for each case: of the 400 refusals only those whose message reports a
    // digest mismatch count as digest, and none is transient.
    bool transient, digest;
  } cases[] = {
      {refusal(500, ""), true, false},
      {refusal(503, "busy"), true, false},
      {refusal(429, "slow down"), true, false},
      {refusal(404, "not found"), false, false},
      {refusal(400, "Content-MD5 mismatch"), false, true},
      {refusal(400, "X-Nimbra-Multi-Md5 mismatch"), false, true},
      {refusal(400, "invalid Content-MD5"), false, false},
      {common::newError("no such file"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    EXPECT_EQ(isTransientFailure(c.err), c.transient);
    EXPECT_EQ(isDigestRefusal(c.err), c.digest);
    // Wrapping an error with errorOperation must not change the verdict, so the check has to see
    // through the wrapper.
    EXPECT_EQ(isTransientFailure(errorOperation("op", c.err)), c.transient);
  }
}

}  // namespace
}  // namespace nimbra
