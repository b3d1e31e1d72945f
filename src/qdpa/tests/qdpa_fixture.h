// The fixture of qdpa's in-process tests: a fresh disk file, an optional
// disk I/O shim, and a library that is terminated before the shim goes.
#pragma once
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qdpa.h"
#include "qdpa_blocks.h"
#include "qdpa_test_util.h"

namespace qdpa_test {

class qdpa_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    callback_recorder::reset();
    disk_ = make_disk();
  }
  void TearDown() override {
    if (qdpa_api_enable) {
      EXPECT_EQ(qdpa_terminate(), QDPA_RC_OK);
    }
  }
  // A disk I/O shim for the rest of the test.
  io_shim& install_shim() {
    shim_ = std::make_unique<io_shim>();
    return *shim_;
  }
  std::string disk_;

 private:
  // Ends after TearDown, once the heartbeat thread has ended.
  std::unique_ptr<io_shim> shim_;
};

}  // namespace qdpa_test
