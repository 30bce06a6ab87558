/*
 * Checks how ReportUnexpected passes a failure to the reporter installed with
 * SetUnexpectedReporter, and what it writes to standard error when none is installed. The fixture
 * installs recordReport before each test and removes it after, so reports only ever holds what the
 * current test caused.
 */
#include "base/unexpected.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ov {
namespace {

std::mutex reportsMu;
std::vector<std::string> reports;

void recordReport(std::string_view where, std::string_view what) noexcept {
  const std::lock_guard lock(reportsMu);
  reports.push_back(std::string(where) + ": " + std::string(what));
}

// Turns any thrown value into an exception_ptr by throwing and catching it, so a test can report
// failures that are not std::exception, such as the int 42.
std::exception_ptr failureOf(auto thrown) {
  try {
    throw thrown;
  } catch (...) {
    return std::current_exception();
  }
}

class Unexpected : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    SetUnexpectedReporter(recordReport);
  }
  void TearDown() override { SetUnexpectedReporter(nullptr); }
};

TEST_F(Unexpected, TheReporterGetsTheWorkAndTheFailureText) {
  ReportUnexpected("collect.netinfo", failureOf(std::runtime_error("wmi hung")));
  ReportUnexpected("collect.netinfo", failureOf(42));
  // A null exception_ptr is reported with the same text as a non-standard exception.
  ReportUnexpected("collect.netinfo", nullptr);
  EXPECT_EQ(reports, (std::vector<std::string>{"collect.netinfo: wmi hung", "collect.netinfo: unknown exception",
                                               "collect.netinfo: unknown exception"}));
}

TEST_F(Unexpected, WithoutAReporterTheFailureGoesToStandardError) {
  SetUnexpectedReporter(nullptr);
  ::testing::internal::CaptureStderr();
  ReportUnexpected("collect.netinfo", failureOf(std::runtime_error("wmi hung")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unexpected failure in collect.netinfo: wmi hung\n");
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace ov
