// The log of a test program: the internal errors that tests provoke are
// logged, and the log goes to a fresh temporary folder, removed at the end,
// instead of the working folder.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "log.h"

namespace logsandbox {

class LogSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = "/tmp/omlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(0, logSetPath((dir_ + "/omail.log").c_str()));
  }
  void TearDown() override {
    logClose();
    logSetEnabled(false);  // nothing reopens it in the working folder at exit
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

inline ::testing::Environment* const kLogSandbox =
    ::testing::AddGlobalTestEnvironment(new LogSandbox);

}  // namespace logsandbox
