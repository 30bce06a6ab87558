// The task-file list derived from the policy's client section.
#include <set>

#include "base/gotext.h"
#include "link/link.h"

namespace ov::link {
namespace {

constexpr std::size_t kShaLength = 64;

// The members of a client task, a wallpaper or a seat-map asset that a task file takes.
struct FileSource {
  std::string kind, sha, url;
  std::vector<std::string> urls;
  std::int64_t size = 0;
  std::string pack, entry;
};

Result<void> FromJSON(const json::Value& v, FileSource& out) {
  json::ObjectDecoder d(v, "ClientTask");
  d.Field("kind", out.kind)
      .Field("sha", out.sha)
      .Field("url", out.url)
      .Field("urls", out.urls)
      .Field("size", out.size)
      .Field("pack", out.pack)
      .Field("entry", out.entry);
  return d.Finish();
}

// The elements of the list member key of obj that decode; others are skipped.
std::vector<FileSource> sources(const json::Value& obj, std::string_view key) {
  std::vector<FileSource> out;
  json::ObjectDecoder d(obj, "ClientCfg");
  const json::Value* list = d.Find(key);
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& item : list->get_array()) {
    FileSource src;
    if (item.is_object() && json::Decode(item, src)) out.push_back(std::move(src));
  }
  return out;
}

}  // namespace

std::vector<TaskFile> TaskFilesFromClient(const std::optional<json::Value>& client) {
  std::vector<TaskFile> files;
  if (!client || !client->is_object()) return files;
  std::set<std::string> seen;
  auto add = [&](TaskFile file) {
    if (seen.insert(file.sha).second) files.push_back(std::move(file));
  };

  for (FileSource& t : sources(*client, "tasks")) {
    if (t.kind != "exe" || t.sha.size() != kShaLength) continue;
    add(TaskFile{.url = std::move(t.url),
                 .urls = std::move(t.urls),
                 .sha = gotext::ToLowerASCII(t.sha),
                 .size = t.size,
                 .pack = std::move(t.pack),
                 .entry = std::move(t.entry)});
  }
  auto addWallpapers = [&](std::vector<FileSource> list) {
    for (FileSource& w : list) {
      std::string sha = gotext::ToLowerASCII(gotext::TrimSpace(w.sha));
      if (sha.size() != kShaLength) continue;
      add(TaskFile{.url = std::move(w.url),
                   .urls = std::move(w.urls),
                   .sha = std::move(sha),
                   .size = w.size,
                   .kind = "wallpaper"});
    }
  };
  addWallpapers(sources(*client, "wallpapers"));
  json::ObjectDecoder d(*client, "ClientCfg");
  if (const json::Value* seatmap = d.Find("seatmap"); seatmap != nullptr && seatmap->is_object()) {
    addWallpapers(sources(*seatmap, "assets"));
  }
  return files;
}

}  // namespace ov::link
