/*
 * Implements the shared test helpers: a temporary folder made with mkdtemp under TMPDIR (or /tmp)
 * and removed recursively, environment variables set and put back around a scope, a TZ rule
 * applied through ScopedEnv with tzset at both ends, and small reads of whole files, permission
 * bits and folder listings.
 */
#include "testutil/testutil.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ov::testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ovtest-XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place, so path_ gets the created name; on failure the
  // test is marked failed and the unfilled template is still kept.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // An unset variable leaves old_ empty, so the destructor unsets it again instead of setting it
  // to an empty string.
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

LocalZone::LocalZone(const char* rule) : env_(std::in_place, "TZ", rule) { tzset(); }

LocalZone::~LocalZone() {
  // env_ is reset first so that tzset reads the restored TZ.
  env_.reset();
  tzset();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

std::string SourceDir() {
  const char* dir = std::getenv("OV_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

}  // namespace ov::testutil
