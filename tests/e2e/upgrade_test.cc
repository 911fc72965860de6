// upgrade: a copy of the built program upgrades itself from release files
// that the emulator serves under /_www/.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "e2e/harness.h"

namespace {

const std::string kName = "tesk-linux-amd64-";

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<testsupport::Emulator>(std::vector<std::string>{"--www", www_.path()});
    char real[PATH_MAX];
    ASSERT_NE(::realpath(inst_.path().c_str(), real), nullptr);
    exe_ = std::string(real) + "/tesk";
    original_ = testsupport::readFile(e2e::teskPath());
    testsupport::writeFile(exe_, original_);
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(www_.file("softwares").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(www_.file("softwares/tesk").c_str(), 0755), 0);
  }

  std::string base() const { return emu_->url() + "/_www"; }
  std::string binAddress(const std::string& v) const { return base() + "/softwares/tesk/" + kName + v; }
  std::string binFile(const std::string& v) const { return www_.file("softwares/tesk/" + kName + v); }

  static std::string sha256(const std::string& path) {
    auto r = testsupport::run({"/usr/bin/sha256sum", path});
    return r.out.substr(0, 64);
  }

  // Publishes version v with its digest file in the form sha256sum writes.
  void publish(const std::string& v, const std::string& content) {
    testsupport::writeFile(www_.file("VERSION"), v + "\n");
    testsupport::writeFile(binFile(v), content);
    testsupport::writeFile(binFile(v) + ".sha256", sha256(binFile(v)) + "  " + kName + v + "\n");
  }

  testsupport::RunResult upgrade(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("TESK_VERSION_URL", base() + "/VERSION");
    env.emplace("TESK_DOWNLOAD_URL", base());
    env.emplace("USERPROFILE", inst_.path());
    env.emplace("HOME", inst_.path());
    testsupport::RunOptions o;
    o.env = env;
    o.cwd = inst_.path();
    o.timeout_seconds = 60;
    emu_->mark();
    return testsupport::run({exe_, "upgrade"}, o);
  }

  void expectUnchanged(const std::string& what) {
    EXPECT_TRUE(testsupport::readFile(exe_) == original_) << what << ": the executable was changed";
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << what;
  }

  std::string heading(const std::string& latest) const {
    return "Find Latest Version: " + latest + "\nCurrent Version: v0.3.8\n";
  }

  testsupport::TempDir www_, inst_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::string exe_, original_;
};

TEST_F(Upgrade, TheSameVersionDownloadsNothing) {
  for (std::string text : {"v0.3.8", "v0.3.8\n", " \tv0.3.8\r\n"}) {
    testsupport::writeFile(www_.file("VERSION"), text);
    auto r = upgrade();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, heading("v0.3.8"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e2e::requests(emu_->logSinceMark()), std::vector<std::string>{"GET /_www/VERSION"});
    expectUnchanged(text);
  }
}

TEST_F(Upgrade, ReplacesTheExecutableWithThePublishedOne) {
  const std::string script = "#!/bin/sh\necho upgraded to v0.4.0\n";
  // The digest file as sha256sum writes it, bare with a line end, and bare.
  for (std::string form : {"sum", "line", "bare"}) {
    SCOPED_TRACE(form);
    testsupport::writeFile(exe_, original_);
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    publish("v0.4.0", script);
    std::string digest = sha256(binFile("v0.4.0"));
    if (form == "line") testsupport::writeFile(binFile("v0.4.0") + ".sha256", digest + "\n");
    if (form == "bare") testsupport::writeFile(binFile("v0.4.0") + ".sha256", digest);

    auto r = upgrade();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, heading("v0.4.0") + binAddress("v0.4.0") + "Download Binary v0.3.8: OK\nChmod " + exe_ + ": OK\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::readFile(exe_), script);
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(testsupport::fileExists(exe_ + ".upgrade"));
    EXPECT_EQ(e2e::requests(emu_->logSinceMark()),
              (std::vector<std::string>{"GET /_www/VERSION", "GET /_www/softwares/tesk/" + kName + "v0.4.0",
                                        "GET /_www/softwares/tesk/" + kName + "v0.4.0.sha256"}));
    EXPECT_EQ(testsupport::run({exe_}).out, "upgraded to v0.4.0\n");
  }
}

TEST_F(Upgrade, NothingUncheckedIsInstalled) {
  const std::string v = "v0.4.0";
  const std::string addr = binAddress(v);
  const std::string prefix = "Download Binary v0.3.8: ";
  const std::string malformed = prefix + "Digest " + addr + ".sha256: not a SHA-256 digest (64 lower-case hex digits)\n";
  struct Case {
    std::string name;
    std::function<void()> prepare;  // after a correct publish
    std::string err;                // exact, or a prefix when it ends in "..."
    bool tmpRemoved = true;
  } cases[] = {
      {"executable missing", [&] { ::unlink(binFile(v).c_str()); }, prefix + "Download " + addr + " 404: {...",
       false},
      {"digest missing", [&] { ::unlink((binFile(v) + ".sha256").c_str()); },
       prefix + "Download " + addr + ".sha256 404: {..."},
      {"digest of another file",
       [&] { testsupport::writeFile(binFile(v) + ".sha256", std::string(64, 'a') + "  " + kName + v + "\n"); },
       prefix + "Verify " + addr + ": SHA-256 %s of the download does not match the published " +
           std::string(64, 'a') + "\n"},
      {"upper-case digest",
       [&] {
         std::string d = sha256(binFile(v));
         for (auto& c : d) c = char(std::toupper(static_cast<unsigned char>(c)));
         testsupport::writeFile(binFile(v) + ".sha256", d + "\n");
       },
       malformed},
      {"short digest", [&] { testsupport::writeFile(binFile(v) + ".sha256", sha256(binFile(v)).substr(0, 63) + "\n"); },
       malformed},
      {"digest run on", [&] { testsupport::writeFile(binFile(v) + ".sha256", sha256(binFile(v)) + "0\n"); }, malformed},
      {"empty digest", [&] { testsupport::writeFile(binFile(v) + ".sha256", ""); }, malformed},
      {"download cut short", [&] { emu_->addFault("GET:/_www/softwares/tesk/" + kName + v + ":cut=10"); },
       prefix + "Download " + addr + ": copy ...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(v, std::string(100000, 'x') + "\n");
    ::unlink((exe_ + ".upgrade").c_str());
    c.prepare();
    auto r = upgrade();
    emu_->clearFaults();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, heading(v) + addr);  // the address waits for its message
    std::string want = c.err;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, sha256(binFile(v)));
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, want);
    }
    if (c.tmpRemoved) {
      EXPECT_FALSE(testsupport::fileExists(exe_ + ".upgrade"));
    }
    expectUnchanged(c.name);
  }
}

TEST_F(Upgrade, VersionFileFailures) {
  const std::string url = base() + "/VERSION";
  const std::string invalid = "Find Latest Version: Get " + url +
                              ": not a version name (1 to 64 letters, digits, \".\", \"-\", \"_\" or \"+\")\n";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no VERSION file
    std::string fault;
    std::string err;  // exact, or a prefix when it ends in "..."
    std::string versionURL = "";
  } cases[] = {
      {"missing", std::nullopt, "", "Find Latest Version: Get " + url + ": 404\n"},
      {"server error", "v0.4.0", "GET:/_www/VERSION:503", "Find Latest Version: Get " + url + ": 503\n"},
      {"unreachable", "v0.4.0", "", "Find Latest Version: GetVersion: Get \"http://127.0.0.1:1/VERSION\": ...",
       "http://127.0.0.1:1/VERSION"},
      {"cut short", "v0.4.0.1", "GET:/_www/VERSION:cut=4", "Find Latest Version: GetVersion: ..."},
      {"path in the name", "../../../etc/x", "", invalid},
      {"query in the name", "v1?x=1", "", invalid},
      {"blank inside", "v0.4.0 beta", "", invalid},
      {"empty", "\n", "", invalid},
      {"control character", "v0.4.0\x1b[2J", "", invalid},
      {"too long a name", std::string(65, '1'), "", invalid},
      {"too long a file", std::string(2000, ' ') + "v0.4.0", "",
       "Find Latest Version: Get " + url + ": longer than 1024 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(www_.file("VERSION").c_str());
    if (c.content) testsupport::writeFile(www_.file("VERSION"), *c.content);
    if (!c.fault.empty()) emu_->addFault(c.fault);
    std::map<std::string, std::optional<std::string>> env;
    if (!c.versionURL.empty()) env["TESK_VERSION_URL"] = c.versionURL;
    auto r = upgrade(env);
    emu_->clearFaults();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    std::string want = c.err;
    if (want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, want);
    }
    auto reqs = e2e::requests(emu_->logSinceMark());
    EXPECT_LE(reqs.size(), 1u);  // nothing was downloaded
    expectUnchanged(c.name);
  }
}

TEST_F(Upgrade, ATemporaryFileThatCannotBeCreated) {
  publish("v0.4.0", "new\n");
  ASSERT_EQ(::mkdir((exe_ + ".upgrade").c_str(), 0755), 0);
  auto r = upgrade();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, heading("v0.4.0"));
  EXPECT_EQ(r.err, "Download Binary v0.3.8: Create " + exe_ + ".upgrade: Is a directory\n");
  EXPECT_EQ(e2e::requests(emu_->logSinceMark()), std::vector<std::string>{"GET /_www/VERSION"});
  expectUnchanged("create");
}

}  // namespace
