/*
 * Composes one server report per call from pluggable sources: SystemBackends wires this machine's
 * readers, New builds a shared Collector and starts its counter samplers' warm-ups, and Sample
 * fills a Report while holding the collector's lock. Static facts (host name, OS, CPU model,
 * memory and disk size) are read once and reused for kStaticMaxAge. Network and disk rates come
 * from the difference against the totals kept by the previous sample. Each source is optional and
 * is skipped when absent or failing, so Sample always returns a Report. Warmup primes the
 * process-wide CPU reading and resets the rate baseline.
 */
#include "collect/collect.h"

#include <thread>

#include "base/gotext.h"
#include "platform/drives.h"
#include "platform/wmi.h"

namespace ov::collect {
namespace {

using platform::sysinfo::HostFacts;
// Ages handed to the display, hardware-detail and diskless sources on every sample, as their
// maxAge argument.
constexpr std::chrono::minutes kDisplayMaxAge{5};
constexpr std::chrono::hours kDetailMaxAge{6};
constexpr std::chrono::hours kDisklessMaxAge{6};
// The pause between the two process-wide CPU readings in Warmup.
constexpr std::chrono::milliseconds kWarmupGap{120};

// The default starter when Backends.start is empty; nothing joins the thread, so the task must not
// depend on the caller's stack.
void startDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

std::int64_t unixSeconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Trims both parts, upper-cases only an ASCII first letter and joins with a space, then cuts to 64
// bytes: name " abc ", version "1.2" gives "Abc 1.2". With no name the trimmed version is returned
// as it is, uncut.
std::string osText(const HostFacts& h) {
  const std::string name = gotext::TrimSpace(h.platform), version = gotext::TrimSpace(h.platformVersion);
  if (name.empty()) return version;
  std::string out = name;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (!version.empty()) out += " " + version;
  return gotext::CutBytes(out, 64);
}

}  // namespace

// A platform drive "D:" gives "D:\".
std::string SystemDrive() { return platform::drives::SystemDrive() + "\\"; }

Backends SystemBackends() {
  Backends b;
  b.host = platform::sysinfo::Host;
  b.computerName = platform::sysinfo::ComputerName;
  b.cpuModel = platform::sysinfo::FirstCPUModel;
  b.logicalCPUs = platform::sysinfo::LogicalCPUs;
  b.memory = platform::sysinfo::MemoryStatus;
  b.systemDrive = SystemDrive;
  b.driveSpace = [](const std::string& drive) {
    return platform::sysinfo::DiskSpace(platform::drives::HostPath(drive));
  };
  b.netTotals = platform::sysinfo::NetworkTotals;
  b.diskTotals = platform::sysinfo::DiskIOTotals;
  b.cpuTimesPercent = [] { return ProcessCpuMeter().Percent(); };
  b.query = platform::wmi::Query;
  b.interfaces = platform::netif::List;
  b.lookupNet = LookupNet;
  b.hardware = [](std::chrono::seconds age) { return hwdetail::Cached(age); };
  b.display = [](std::chrono::seconds age) { return hwdetail::Display(age); };
  // A non-null counters pointer is what makes New build the GPU-load and counter CPU samplers.
  b.counters = &platform::pdh::System();
  b.gpuDevices = [] { return nvml::Devices(); };
  return b;
}

// Private: collectors are made only by New, which must own them through a shared_ptr.
Collector::Collector(Backends b) : b_(std::move(b)) {
  if (!b_.start) b_.start = startDetached;
}

std::shared_ptr<Collector> New(Backends b) {
  std::shared_ptr<Collector> c(new Collector(std::move(b)));
  Clock& clock = c->b_.clock.get();
  // Without counters, Sample reports no GPU load and takes CPU usage from the process-wide reading
  // alone.
  if (c->b_.counters != nullptr) {
    c->gpu_ = std::make_shared<CounterSampler>(clock, *c->b_.counters, std::string(kGpuEngineCounter), c->b_.start);
    c->gpu_->StartWarmup();
    c->cpuv_ = std::make_shared<CounterSampler>(clock, *c->b_.counters, std::string(kProcessorCounter), c->b_.start);
    c->cpuv_->StartWarmup();
  }
  // Always built, whether or not counters exist; it reads through gpuDevices.
  c->gpuTemp_ = std::make_shared<GpuTemperature>(clock, c->b_.gpuDevices);
  return c;
}

void Collector::SetPeer(std::string_view host) {
  const std::lock_guard lock(mu_);
  peer_ = gotext::TrimSpace(host);
}

void Collector::Warmup() {
  if (b_.cpuTimesPercent) {
    (void)b_.cpuTimesPercent();  // the readings only move the process-wide base
    (void)b_.clock.get().SleepFor(kWarmupGap, std::stop_token());
    (void)b_.cpuTimesPercent();
  }
  // Clearing primed_ makes the next rates() store only a baseline, so the first report after a
  // warm-up has zero rates.
  const std::lock_guard lock(mu_);
  lastAt_ = b_.clock.get().Steady();
  primed_ = false;
}

// Missing or failing sources leave zeros; host name falls back to computerName and then "unknown",
// OS to "windows".
Collector::StaticHW Collector::readStatic(const std::optional<HostFacts>& host) const {
  StaticHW s;
  s.cpuCores = b_.logicalCPUs ? b_.logicalCPUs() : 0;
  if (host) {
    s.hostname = host->hostname;
    s.os = osText(*host);
  }
  if (s.hostname.empty()) {
    // With no computerName backend an error result is made, which leads to "unknown" below.
    Result<std::string> name = b_.computerName ? b_.computerName() : Result<std::string>(std::unexpected(Error("")));
    s.hostname = name && !name->empty() ? *name : "unknown";
  }
  if (s.os.empty()) s.os = "windows";
  if (b_.cpuModel) {
    if (Result<std::string> m = b_.cpuModel()) s.cpuModel = gotext::CutBytes(gotext::TrimSpace(*m), 64);
  }
  if (b_.memory) {
    if (Result<platform::sysinfo::Memory> m = b_.memory())
      s.memTotalGB = static_cast<std::int64_t>(m->totalBytes >> 30);
  }
  if (b_.driveSpace && b_.systemDrive) {
    if (Result<platform::sysinfo::Space> sp = b_.driveSpace(b_.systemDrive())) {
      s.diskTotalGB = static_cast<std::int64_t>(sp->total >> 30);
    }
  }
  return s;
}

std::string Collector::firstInterfaceIPv4() const {
  if (!b_.interfaces) return {};
  Result<std::vector<platform::netif::Interface>> list = b_.interfaces();
  if (!list) return {};
  for (const platform::netif::Interface& i : *list) {
    if (!i.up || i.loopback || i.ipv4.empty()) continue;
    const std::uint32_t v = i.ipv4.front().ip;
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
           "." + std::to_string(v & 0xff);
  }
  return {};
}

// Needs mu_ held; reads both totals, derives rates from the stored baseline, then makes the
// current totals the new baseline.
void Collector::rates(Report& r, Clock::SteadyTime now) {
  mu_.AssertHeld();
  std::uint64_t tx = 0, rx = 0, rd = 0, wr = 0;
  bool netOK = false, diskOK = false;
  if (b_.netTotals) {
    if (Result<platform::sysinfo::NetTotals> n = b_.netTotals()) {
      tx = n->sent, rx = n->received, netOK = true;
    }
  }
  if (b_.diskTotals) {
    if (Result<platform::sysinfo::DiskTotals> d = b_.diskTotals()) {
      rd = d->read, wr = d->written, diskOK = true;
    }
  }
  if (primed_) {
    const double dt = std::chrono::duration<double>(now - lastAt_).count();
    // Samples less than 0.2 s apart give no rates, though the baseline below is still replaced.
    if (dt > 0.2) {
      const auto rate = [dt](std::uint64_t cur, std::uint64_t base, double scale) -> std::optional<double> {
        // A total that went down gives no rate and is reported as 0. Otherwise bytes per second
        // are scaled to mega-units: 1,000,000 bytes sent over 2 s with scale 8 gives 4 Mbps.
        if (cur < base) return std::nullopt;
        return Round2(static_cast<double>(cur - base) * scale / 1e6 / dt);
      };
      // A total whose read failed now or at the baseline gives no rate, never all traffic since boot.
      if (netOK && lastNetOK_) {
        r.netUpMbps = rate(tx, lastNetTx_, 8).value_or(0);
        r.netDownMbps = rate(rx, lastNetRx_, 8).value_or(0);
      }
      if (diskOK && lastDiskOK_) {
        r.diskReadMBs = rate(rd, lastRead_, 1).value_or(0);
        r.diskWriteMBs = rate(wr, lastWrite_, 1).value_or(0);
      }
    }
  }
  // The baseline is replaced even when a read failed; the OK flags keep that failed total from
  // producing a rate next time.
  lastAt_ = now;
  lastNetTx_ = tx, lastNetRx_ = rx, lastRead_ = rd, lastWrite_ = wr;
  lastNetOK_ = netOK, lastDiskOK_ = diskOK;
  primed_ = true;
}

Report Collector::Sample(std::string_view agentVersion) {
  const std::lock_guard lock(mu_);
  Clock& clock = b_.clock.get();
  const Clock::SteadyTime now = clock.Steady();
  Report r;
  r.ts = unixSeconds(clock.Now());
  r.agentVersion = std::string(agentVersion);

  std::optional<HostFacts> host;
  if (b_.host) {
    if (Result<HostFacts> h = b_.host()) host = std::move(*h);
  }
  if (host) {
    // The cap keeps ts - uptimeSec from overflowing when the host reports an absurd uptime.
    r.uptimeSec = static_cast<std::int64_t>(std::min<std::uint64_t>(host->uptimeSec, INT64_MAX / 2));
    r.bootAt = r.ts - r.uptimeSec;
  }
  // Static facts are re-read on the first sample and whenever they are older than kStaticMaxAge.
  if (!hw_ || now - hwAt_ > kStaticMaxAge) {
    hw_ = readStatic(host);
    hwAt_ = now;
  }
  r.hostname = hw_->hostname;
  r.os = hw_->os;
  r.cpuModel = hw_->cpuModel;
  r.cpuCores = hw_->cpuCores;
  r.memTotalGB = hw_->memTotalGB;
  r.diskTotalGB = hw_->diskTotalGB;

  std::optional<int> g;
  if (b_.cpuTimesPercent) {
    if (std::optional<double> p = b_.cpuTimesPercent()) g = PercentRound(*p);
  }
  // cpuUsage prefers the counter sampler's value clamped to 0..100, then the process-wide reading,
  // then 0; cpuGops always carries only the process-wide reading.
  const std::optional<int> counter = cpuv_ ? cpuv_->ReadValue() : std::nullopt;
  r.cpuUsage = counter ? std::clamp(*counter, 0, 100) : g.value_or(0);
  r.cpuGops = g;
  if (b_.memory) {
    if (Result<platform::sysinfo::Memory> m = b_.memory()) r.memUsage = PercentRound(m->loadPercent);
  }

  if (b_.driveSpace && b_.systemDrive) {
    if (Result<platform::sysinfo::Space> sp = b_.driveSpace(b_.systemDrive()); sp && sp->total > 0) {
      // Free space above total counts as nothing used; total 100 and free 25 give 75.
      const std::uint64_t used = sp->free > sp->total ? 0 : sp->total - sp->free;
      r.diskUsage = PercentRound(static_cast<double>(used) / static_cast<double>(sp->total) * 100);
    }
  }

  rates(r, now);

  if (gpu_) r.gpuUsage = gpu_->ReadArrayLoad();
  if (gpuTemp_) r.tempGpu = gpuTemp_->Read();
  if (b_.query) r.tempCpu = Temperatures(b_.query);

  // The first up interface's address is a guess that lookupNet may replace; peer_ is read under
  // the lock held since the start of Sample.
  r.ip = firstInterfaceIPv4();
  if (b_.lookupNet) {
    const NetInfo n = b_.lookupNet(r.ip, peer_);
    if (!n.IP.empty()) r.ip = n.IP;
    r.mac = n.MAC;
    r.netmask = n.Netmask;
    r.gateway = n.Gateway;
    r.nicName = n.NICName;
    r.nicSpeed = n.Speed;
    r.dns = n.DNS;
    r.dhcp = n.DHCP;
  }

  if (b_.diskless) r.diskless = b_.diskless(kDisklessMaxAge);

  if (b_.display) {
    const hwdetail::DisplayInfo d = b_.display(kDisplayMaxAge);
    // Display data wins; hardware detail below only fills GPU and resolution members the display
    // left empty.
    if (!d.GpuModel.empty()) {
      r.gpuModel = d.GpuModel;
      r.gpuVendor = d.GpuVendor;
      r.gpuExtra = d.GpuExtra;
    }
    if (!d.Resolution.empty()) {
      r.resolution = d.Resolution;
      r.refreshRate = d.RefreshRate;
    }
  }
  if (b_.hardware) {
    if (const std::optional<hwdetail::Detail> h = b_.hardware(kDetailMaxAge)) {
      r.mainboard = h->Mainboard;
      r.mainboardBrand = h->MainboardBrand;
      r.biosVersion = h->BiosVersion;
      r.biosDate = h->BiosDate;
      r.vtEnabled = h->VtEnabled;
      r.monitorModel = h->MonitorModel;
      r.memBrand = h->MemBrand;
      r.memDetail = h->MemDetail;
      r.diskDetail = h->DiskDetail;
      r.gpuPnp = h->GpuPnp;
      r.gpuDriver = h->GpuDriver;
      r.nicModel = h->NicModel;
      if (r.gpuModel.empty()) r.gpuModel = h->GpuModel;
      if (r.gpuVendor.empty()) r.gpuVendor = h->GpuVendor;
      // gpuExtra is taken from the hardware detail only when a GPU model exists and the display
      // gave none.
      if (!r.gpuModel.empty() && !r.gpuExtra) r.gpuExtra = h->GpuExtra;
      if (r.resolution.empty()) {
        r.resolution = h->Resolution;
        r.refreshRate = h->RefreshRate;
      }
    }
  }

  std::optional<json::Object> remote = b_.remoteDesktop ? b_.remoteDesktop() : std::nullopt;
  // Without a source or a reading, the report still carries the all-empty remote-desktop object.
  r.viruri = remote ? std::move(*remote) : EmptyRemoteDesktop();
  return r;
}

}  // namespace ov::collect
