// A started session on the emulator's default user, for tests that call
// operations directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"
#include "tesk/state/session.h"

namespace tesktest {

class EmulatedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = testsupport::Emulator::defaultUser();
    setenv("TESK_ENDPOINT", emu_.url().c_str(), 1);
    s_.Bucket = u.bucket;
    s_.Operator = u.op;
    s_.Password = u.password;
    ASSERT_FALSE(s_.Init());
  }
  testsupport::Emulator emu_;
  tesk::Session s_;
};

}  // namespace tesktest
