/*
 * Keeps the lock-screen record as JSON in lock.json under the data directory, sealed at rest
 * through the sealed module. Save normalises the record, seals it and then clears the .bak file
 * beside it. LoadFrom first tries a one-time migration of a plain file, then reads, unseals and
 * decodes it. A process-wide set under a mutex records which paths have already had their first
 * load, so the migration is tried at most once per path string in each process.
 */
#include "lock/lock.h"

#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "paths/paths.h"
#include "sealed/sealed.h"

namespace ov::lock {

namespace {

constexpr std::int64_t kDefaultIdleMinutes = 10;

// The paths whose first load in this process has happened (and tried the migration).
struct Migrated {
  Mutex mu;
  std::set<std::string> paths OV_GUARDED_BY(mu);
};

Migrated& migrated() {
  static Migrated* m = new Migrated();  // never destroyed: loads may run on threads at exit
  return *m;
}

// True only on the first call for a given path string in this process. Two spellings of the same
// file count separately.
bool firstLoad(const std::string& path) {
  Migrated& m = migrated();
  const std::lock_guard lock(m.mu);
  return m.paths.insert(path).second;
}

}  // namespace

std::string Path() { return files::Join(paths::DataDir(), "lock.json"); }

std::string Encode(const Config& c) {
  json::Object o;
  o["enabled"] = c.enabled;
  o["idle_minutes"] = c.idleMinutes;
  o["lock_text"] = c.lockText;
  o["unlock_password"] = c.unlockPassword;
  if (!c.companyName.empty()) o["company_name"] = c.companyName;
  if (!c.supportPhone.empty()) o["support_phone"] = c.supportPhone;
  o["updated_at"] = c.updatedAt;
  return json::Write(o);
}

Result<Config> Decode(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  // A parse error is passed on unchanged, so an unreadable file fails Load instead of falling back
  // to the zero record.
  if (!v) return Fail(v.error());
  Config c;
  json::ObjectDecoder d(*v, "lock.Config");
  d.Field("enabled", c.enabled)
      .Field("idle_minutes", c.idleMinutes)
      .Field("lock_text", c.lockText)
      .Field("unlock_password", c.unlockPassword)
      .Field("company_name", c.companyName)
      .Field("support_phone", c.supportPhone)
      .Field("updated_at", c.updatedAt);
  // A field of the wrong type fails the whole decode, and no partial record is returned.
  if (Result<void> r = d.Finish(); !r) return Fail(r.error());
  return c;
}

Result<void> Save(const Config& config, Config* normalised, Clock& clock) {
  Config c = config;
  if (c.idleMinutes <= 0) c.idleMinutes = kDefaultIdleMinutes;
  // Whole seconds since the clock's epoch, which is Unix time for the real clock. Fractions are
  // truncated.
  c.updatedAt = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // Filled in before the write, so the caller gets the normalised record even when sealing fails.
  if (normalised != nullptr) *normalised = c;
  const std::string path = Path();
  if (Result<void> w = sealed::WriteFile(path, Encode(c)); !w) return w;
  // Runs only after the new file is written. A missing .bak is success, but any other removal
  // error is returned even though lock.json already holds the new record.
  if (Result<void> r = files::Remove(path + ".bak"); !r && r.error().Kind() != ErrKind::NotFound) return r;
  return {};
}

Result<Config> LoadFrom(const std::string& path) {
  // firstLoad runs first, so the path is marked as seen even when no migration is needed or the
  // migration fails.
  if (firstLoad(path) && sealed::NeedsMigration(path)) {
    (void)sealed::MigrateFile(path);  // a plain file still reads; the next process tries again
  }
  Result<std::string> plain = sealed::ReadFile(path);
  if (!plain) {
    // A missing file is the normal state before any save, and it yields the disabled zero record.
    if (plain.error().Kind() == ErrKind::NotFound) return Config{};
    return Fail(plain.error());
  }
  return Decode(*plain);
}

Result<Config> Load() { return LoadFrom(Path()); }

}  // namespace ov::lock
