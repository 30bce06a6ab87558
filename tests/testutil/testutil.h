// Helpers shared by the unit tests: a private temporary folder and scoped environment variables.
#pragma once

#include <optional>
#include <string>

namespace ov::testutil {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Reads and writes whole files (test set-up only).
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

// The source tree (for fixtures under tests/fixtures).
std::string SourceDir();

}  // namespace ov::testutil
