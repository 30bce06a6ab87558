// Counter stand-in: one processor-time counter from /proc/stat deltas between a query's collections.
#include "platform/pdh.h"

#include <map>
#include <memory>
#include <optional>

#include "base/threadcheck.h"
#include "platform/sysinfo.h"

namespace ov::platform::pdh {
namespace {

const std::u16string kProcessorTotal = u"\\Processor(_Total)\\% Processor Time";

// Holds the two latest CPU-time samples of a query; a reading needs both, so two collections must
// come before the first valid value.
struct Query {
  std::optional<sysinfo::CPUTimes> prev, last;
};

// Keeps queries and counters in maps keyed by handles drawn from one shared counter that starts at
// 1, so a query and a counter never share a handle and 0 is never handed out; every method takes
// mu_.
class Backend {
 public:
  Status open(Handle* q) {
    const std::lock_guard lock(mu_);
    const Handle h = next_++;
    queries_[h] = Query{};
    *q = h;
    return kOK;
  }
  Status add(Handle q, const std::u16string& path, Handle* c) {
    const std::lock_guard lock(mu_);
    if (!queries_.contains(q)) return kInvalidHandle;
    // Only the total processor time path is known, and any other path gives kNoObject.
    if (path != kProcessorTotal) return kNoObject;
    const Handle h = next_++;
    counters_[h] = q;
    *c = h;
    return kOK;
  }
  Status collect(Handle q) {
    // The sample is taken before the lock, so reading the CPU times does not hold mu_; on a failed
    // read, the handle is still checked first.
    Result<sysinfo::CPUTimes> now = sysinfo::CPUTimesTotal();
    const std::lock_guard lock(mu_);
    auto it = queries_.find(q);
    if (it == queries_.end()) return kInvalidHandle;
    if (!now) return kInvalidData;
    it->second.prev = it->second.last;
    it->second.last = *now;
    return kOK;
  }
  Status value(Handle c, std::uint32_t format, FmtValue* v) {
    const std::lock_guard lock(mu_);
    auto ci = counters_.find(c);
    if (ci == counters_.end()) return kInvalidHandle;
    const Query& q = queries_[ci->second];
    v->status = kOK;
    // The call itself succeeds, and v->status carries kInvalidData when fewer than two samples
    // exist, the total did not grow, or busy went backwards; this also rules out a division by
    // zero.
    if (!q.prev || !q.last || q.last->total <= q.prev->total || q.last->busy < q.prev->busy) {
      v->status = kInvalidData;
      v->num = 0;
      return kOK;
    }
    // For example, busy going from 200 to 250 while total goes from 1000 to 1200 gives 50 * 100 /
    // 200 = 25.
    double pct =
        static_cast<double>(q.last->busy - q.prev->busy) * 100.0 / static_cast<double>(q.last->total - q.prev->total);
    // The value is capped at 100 unless kFmtNoCap100 is set; with kFmtLarge it is truncated toward
    // zero into large, and otherwise the double goes to num.
    if ((format & kFmtNoCap100) == 0 && pct > 100) pct = 100;
    if ((format & kFmtLarge) != 0) {
      v->large = static_cast<std::int64_t>(pct);
    } else {
      v->num = pct;
    }
    return kOK;
  }
  Status close(Handle q) {
    const std::lock_guard lock(mu_);
    if (queries_.erase(q) == 0) return kInvalidHandle;
    // The counters of the closed query go with it, so value returns kInvalidHandle for them
    // afterwards.
    std::erase_if(counters_, [q](const auto& kv) { return kv.second == q; });
    return kOK;
  }

 private:
  Mutex mu_;
  Handle next_ OV_GUARDED_BY(mu_) = 1;
  std::map<Handle, Query> queries_ OV_GUARDED_BY(mu_);
  std::map<Handle, Handle> counters_ OV_GUARDED_BY(mu_);  // counter → its query
};

Api makeApi() {
  auto* b = new Backend;  // lives for the process: detached samplers may use it while the process ends
  Api api;
  api.openQuery = [b](Handle* q) { return b->open(q); };
  api.addEnglishCounter = [b](Handle q, const std::u16string& p, Handle* c) { return b->add(q, p, c); };
  api.collectQueryData = [b](Handle q) { return b->collect(q); };
  api.getFormattedCounterValue = [b](Handle c, std::uint32_t f, FmtValue* v) { return b->value(c, f, v); };
  api.getFormattedCounterArray = [](Handle, std::uint32_t, std::uint32_t*, std::uint32_t*, void*) {
    return kInvalidHandle;  // no wildcard counter can be added, so no array counter exists
  };
  api.closeQuery = [b](Handle q) { return b->close(q); };
  return api;
}

}  // namespace

const Api& System() {
  // The Api is built once on first use and never freed, so every caller shares the same Backend.
  static const Api* api = new Api(makeApi());
  return *api;
}

}  // namespace ov::platform::pdh
