/*
 * Checks the sampling helpers with fakes. Counter samplers start their warm-up through
 * QueuedTasks, so the warm-up only runs when the test calls RunAll, which moves the fake clock
 * past the settle wait. Thermal zones are read from rows returned by a query lambda, and GPU
 * temperature comes from a probe lambda. The CPU meter is fed a scripted sequence of totals.
 * Reading a counter before its warm-up has run gives no value.
 */
#include "collect/samplers.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/json.h"
#include "collect/queued_tasks.h"
#include "pdh/fake_counters.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::collect {
namespace {

using testutil::FakeCounters;

using Tasks = QueuedTasks;

TEST(CounterSampler, WarmsOnceAndAReadingDuringTheWarmupStartsNoSecondQuery) {
  FakeClock clock;
  FakeCounters fake;
  fake.single = 42.5;
  const pdh::Api api = fake.Api();
  Tasks tasks;
  // tasks.Fn() makes StartWarmup push its work onto the queue instead of running it, so the test
  // decides when the warm-up happens.
  auto s = std::make_shared<CounterSampler>(clock, api, std::string(kProcessorCounter), tasks.Fn());
  s->StartWarmup();
  EXPECT_FALSE(s->ReadValue().has_value());
  EXPECT_FALSE(s->ReadValue().has_value());
  EXPECT_EQ(tasks.Size(), 1u);
  EXPECT_EQ(s->Tries(), 1);
  tasks.RunAll(clock);
  EXPECT_EQ(fake.opens, 1);
  EXPECT_EQ(fake.collects, 2);  // twice, 650 ms apart
  ASSERT_TRUE(s->Ready());
  // 42.5 is rounded up to 43.
  EXPECT_EQ(s->ReadValue(), 43);
  EXPECT_EQ(fake.added, std::vector<std::u16string>{u"\\Processor(_Total)\\% Processor Time"});
  // Readings are clamped to 0..100 and rounded: 150 gives 100, -3 gives 0, 0.49 rounds down to 0
  // and 99.5 rounds up to 100.
  const std::pair<double, std::optional<int>> values[] = {{150, 100}, {-3, 0}, {0.49, 0}, {99.5, 100}};
  for (const auto& [v, want] : values) {
    fake.single = v;
    EXPECT_EQ(s->ReadValue(), want) << v;
  }
  // With this collect status set, the read gives nothing and, as the size check shows, starts no
  // new warm-up.
  fake.singleStatus = 0xC0000BC6;
  EXPECT_FALSE(s->ReadValue().has_value());
  EXPECT_EQ(tasks.Size(), 0u);
}

TEST(CounterSampler, TwoFailedAttemptsTenMinutesApartThenItGivesUp) {
  FakeClock clock;
  FakeCounters fake;
  // Adding the counter fails, so every warm-up attempt in this test fails.
  fake.failAdd = platform::pdh::kNoObject;
  const pdh::Api api = fake.Api();
  Tasks tasks;
  auto s = std::make_shared<CounterSampler>(clock, api, std::string(kGpuEngineCounter), tasks.Fn());
  s->StartWarmup();
  tasks.RunAll(clock);
  EXPECT_EQ(fake.closes, 1);  // the query of the failed add is closed
  EXPECT_FALSE(s->ReadArrayLoad().has_value());
  EXPECT_EQ(tasks.Size(), 0u);  // before the retry time
  clock.Advance(std::chrono::minutes(10));
  // Once ten minutes have passed, the read itself queues the second attempt.
  EXPECT_FALSE(s->ReadArrayLoad().has_value());
  EXPECT_EQ(tasks.Size(), 1u);
  tasks.RunAll(clock);
  EXPECT_TRUE(s->GaveUp());
  // After the second failure the sampler has given up: an hour later a read still queues nothing
  // and Tries stays 2.
  clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(s->ReadArrayLoad().has_value());
  EXPECT_EQ(tasks.Size(), 0u);
  EXPECT_EQ(s->Tries(), 2);
}

TEST(CounterSampler, GpuLoadIsTheBusiestEngineSummedOverProcesses) {
  FakeClock clock;
  FakeCounters fake;
  // Worked example: the two 3D entries on engine 0 of 0xA sum to 55.2, the Copy engine gives 50
  // and the 0xB engine 10, while "no parts" and "other" add up to 56 under one key, so 56 is the
  // busiest.
  fake.instances = {{u"pid_1_luid_0x0_0xA_phys_0_eng_0_engtype_3D", 0, 30},
                    {u"pid_2_luid_0x0_0xA_phys_0_eng_0_engtype_3D", 0, 25.2},
                    {u"pid_2_luid_0x0_0xA_phys_0_eng_4_engtype_Copy", 0, 50},
                    {u"pid_3_luid_0x0_0xB_phys_0_eng_0_engtype_3D", 0, 10},
                    {u"no parts", 0, 40},
                    {u"other", 0, 16}};
  const pdh::Api api = fake.Api();
  Tasks tasks;
  auto s = std::make_shared<CounterSampler>(clock, api, std::string(kGpuEngineCounter), tasks.Fn());
  s->StartWarmup();
  tasks.RunAll(clock);
  EXPECT_EQ(s->ReadArrayLoad(), 56);  // names without parts count together under the empty key
  fake.instances.clear();
  // With no instances the load is 0, not an empty result.
  EXPECT_EQ(s->ReadArrayLoad(), 0);
  // A load above 100 is clamped to 100.
  fake.instances = {{u"x_luid_1_2_engtype_3D", 0, 180}};
  EXPECT_EQ(s->ReadArrayLoad(), 100);
}

TEST(Thermal, ZoneValuesToDegrees) {
  struct Case {
    const char* rows;
    std::optional<int> want;
  };
  // Values are tenths of a kelvin: 2732 gives 0 °C and 3232 gives 50 °C. 3942 (121 °C) and 2000
  // (about −73 °C) are rejected, as are absurd, negative, non-numeric and missing values, and a
  // set with nothing usable gives no value.
  const Case cases[] = {
      {R"([{"CurrentTemperature":0},{"CurrentTemperature":2732}])", 0},
      {R"([{"CurrentTemperature":3942},{"CurrentTemperature":3232},{"CurrentTemperature":3000}])", 50},
      {R"([{"CurrentTemperature":3942}])", std::nullopt},
      {R"([{"CurrentTemperature":1e300},{"CurrentTemperature":-5},{"CurrentTemperature":"hot"},{}])", std::nullopt},
      {R"([{"CurrentTemperature":2000}])", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Value rows = *json::Parse(c.rows);
    // The lambda also checks that the namespace and query text are exactly these.
    const auto query = [&](std::string_view ns, std::string_view wql) -> Result<std::vector<hwdetail::Row>> {
      EXPECT_EQ(ns, "root\\wmi");
      EXPECT_EQ(wql, "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature");
      std::vector<hwdetail::Row> out;
      for (const json::Value& r : rows.get_array()) out.push_back(r.get_object());
      return out;
    };
    EXPECT_EQ(Temperatures(query), c.want) << c.rows;
  }
  // A failed query and one that throws both give no value rather than propagating.
  EXPECT_FALSE(Temperatures([](std::string_view, std::string_view) -> Result<std::vector<hwdetail::Row>> {
                 return Fail("0x80041010");
               }).has_value());
  EXPECT_FALSE(Temperatures([](std::string_view, std::string_view) -> Result<std::vector<hwdetail::Row>> {
                 throw std::runtime_error("crash");
               }).has_value());
}

TEST(GpuTemperature, ProbesAtMostEveryTenMinutesAndKeepsTheDevice) {
  FakeClock clock;
  int probes = 0;
  std::shared_ptr<const nvml::Library> lib;
  GpuTemperature t(clock, [&]() -> Result<std::vector<nvml::Device>> {
    ++probes;
    if (!lib) return Fail("未找到 nvml.dll（无 NVIDIA 驱动）");
    return lib->Devices();
  });
  EXPECT_FALSE(t.Read().has_value());
  EXPECT_FALSE(t.Read().has_value());
  // The second read, at the same fake time, does not probe again.
  EXPECT_EQ(probes, 1);
  lib = nvml::Library::Load({OV_FAKE_NVML_NEW});
  ASSERT_FALSE(lib->Err().has_value());
  // Ten minutes and a second later, a read probes again and finds the device.
  clock.Advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  EXPECT_EQ(t.Read(), 61);
  EXPECT_EQ(probes, 2);
  // When FAKE_NVML_TEMP makes the library report 0 or 151, the read gives no value.
  for (const char* bad : {"0", "151"}) {
    const testutil::ScopedEnv temp("FAKE_NVML_TEMP", bad);
    EXPECT_FALSE(t.Read().has_value()) << bad;
  }
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(t.Read(), 61);
  // The device is kept: an hour later the read still gives 61 without a third probe.
  EXPECT_EQ(probes, 2);
}

TEST(CpuTimesMeter, BusyShareSinceThePreviousReading) {
  std::vector<platform::sysinfo::CPUTimes> script = {{300, 1000}, {300, 1000}, {100, 900}};
  std::size_t at = 0;
  bool fail = false;
  // The meter starts from the given baseline, and each Percent takes the next scripted totals and
  // compares them with the previous ones.
  CpuTimesMeter m(
      [&]() -> Result<platform::sysinfo::CPUTimes> {
        if (fail) return Fail("/proc/stat");
        return script[at++];
      },
      platform::sysinfo::CPUTimes{100, 600});
  EXPECT_EQ(m.Percent(), 50.0);  // 200 busy of 400 since process start
  EXPECT_EQ(m.Percent(), 0.0);   // no time passed
  EXPECT_EQ(m.Percent(), 0.0);   // totals that went backwards
  fail = true;
  EXPECT_FALSE(m.Percent().has_value());
}

}  // namespace
}  // namespace ov::collect
