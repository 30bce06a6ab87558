// Pack folders as the task-file cache leaves them, for the tests of the pack archives: the files with
// the ".ok" manifest that lists them, and the replacement of a whole folder by renaming.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "testutil/testutil.h"

namespace ov::clientgw {

using PackFiles = std::map<std::string, std::string>;  // path in the pack ("/" separated) → bytes

inline void makePack(const std::string& folder, const PackFiles& files) {
  json::Array list;
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(files::MkdirAll(files::Dir(folder + "/" + name), 0755));
    testutil::WriteAll(folder + "/" + name, data);
    list.push_back(json::Object{{"p", name}, {"s", static_cast<std::int64_t>(data.size())}});
  }
  testutil::WriteAll(folder + "/.ok", json::Write(json::Object{{"sha", "x"}, {"files", std::move(list)}}));
}

// The new folder made beside the old one, the old one removed, the new one renamed into place.
inline void replacePack(const std::string& folder, const PackFiles& files) {
  ASSERT_TRUE(files::RemoveAll(folder + ".tmp"));
  makePack(folder + ".tmp", files);
  ASSERT_TRUE(files::RemoveAll(folder));
  ASSERT_EQ(::rename((folder + ".tmp").c_str(), folder.c_str()), 0);
}

}  // namespace ov::clientgw
