// A fresh temporary folder per test with a legacy folder and a migration folder in it.
#pragma once
#include "support/legacy_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace q7::test {

class MigrateTest : public ::testing::Test {
 protected:
  MigrateTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    tmp_ = std::filesystem::temp_directory_path() / ("q7-migrate-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(tmp_);
    std::filesystem::create_directories(tmp_);
  }
  ~MigrateTest() override { std::filesystem::remove_all(tmp_); }

  std::filesystem::path legacy() const { return tmp_ / "legacy"; }
  std::filesystem::path migration() const { return tmp_ / "migration"; }

  std::filesystem::path tmp_;
};

}  // namespace q7::test
