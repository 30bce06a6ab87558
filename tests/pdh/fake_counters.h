// A scripted counter library for tests: instances with names, statuses and values; the array call
// asks for more room as the library does; every call can be made to fail.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/pdh.h"

namespace ov::testutil {

// Api() returns callbacks that capture this. The FakeCounters must outlive every copy of that Api,
// and changing a field between calls changes the next answer.
struct FakeCounters {
  struct Instance {
    std::u16string name;
    std::uint32_t status = 0;
    double value = 0;
    // The element is reported with a null name pointer, but its text still takes up room in the
    // name area.
    bool nullName = false;
  };
  std::vector<Instance> instances;
  double single = 0;
  std::uint32_t singleStatus = 0;
  // Every callback except closeQuery checks this first; closeQuery always succeeds and only
  // counts.
  platform::pdh::Status failAll = 0;        // non-zero: every call answers it
  platform::pdh::Status failAdd = 0;        // non-zero: adding a counter answers it
  platform::pdh::Status failArrayCall = 0;  // non-zero: the array call answers it
  // arrayCalls is counted before any failure check, so failed array calls count too.
  int arrayCalls = 0, opens = 0, closes = 0, collects = 0;
  std::vector<std::u16string> added;

  platform::pdh::Api Api() {
    using platform::pdh::Status;
    platform::pdh::Api api;
    api.openQuery = [this](platform::pdh::Handle* q) -> Status {
      if (failAll) return failAll;
      ++opens;
      *q = 7;
      return 0;
    };
    api.addEnglishCounter = [this](platform::pdh::Handle, const std::u16string& path,
                                   platform::pdh::Handle* c) -> Status {
      if (failAll) return failAll;
      if (failAdd) return failAdd;
      added.push_back(path);
      *c = 9;
      return 0;
    };
    api.collectQueryData = [this](platform::pdh::Handle) -> Status {
      if (failAll) return failAll;
      ++collects;
      return 0;
    };
    api.getFormattedCounterValue = [this](platform::pdh::Handle, std::uint32_t, platform::pdh::FmtValue* v) -> Status {
      if (failAll) return failAll;
      v->status = singleStatus;
      v->num = single;
      return 0;
    };
    api.getFormattedCounterArray = [this](platform::pdh::Handle, std::uint32_t, std::uint32_t* size,
                                          std::uint32_t* count, void* buffer) -> Status {
      ++arrayCalls;
      if (failAll) return failAll;
      if (failArrayCall) return failArrayCall;
      // Room for the items, then each name in UTF-16 with its terminator at 2 bytes per unit. For
      // example, two 42-unit names need 2*sizeof(ArrayItem) + 2*43*2 bytes.
      std::size_t need = instances.size() * sizeof(platform::pdh::ArrayItem);
      for (const Instance& i : instances) need += (i.name.size() + 1) * 2;
      // With no instances, this answers kMoreData with zero size and count, even when a buffer is
      // given.
      if (instances.empty()) {
        *size = 0;
        *count = 0;
        return platform::pdh::kMoreData;
      }
      // A sizing call or too small a buffer gets the needed size and count back, and nothing is
      // written.
      if (buffer == nullptr || *size < need) {
        *size = static_cast<std::uint32_t>(need);
        *count = static_cast<std::uint32_t>(instances.size());
        return platform::pdh::kMoreData;
      }
      auto* base = static_cast<unsigned char*>(buffer);
      // Names are packed straight after the item array, and each item points at its own name
      // inside the caller's buffer.
      char16_t* names = reinterpret_cast<char16_t*>(base + instances.size() * sizeof(platform::pdh::ArrayItem));
      for (std::size_t k = 0; k < instances.size(); ++k) {
        platform::pdh::ArrayItem item;
        item.name = instances[k].nullName ? nullptr : names;
        item.value.status = instances[k].status;
        item.value.num = instances[k].value;
        // Items are copied with memcpy rather than assigned through an ArrayItem pointer.
        std::memcpy(base + k * sizeof item, &item, sizeof item);
        std::memcpy(names, instances[k].name.data(), instances[k].name.size() * 2);
        names[instances[k].name.size()] = 0;
        names += instances[k].name.size() + 1;
      }
      *size = static_cast<std::uint32_t>(need);
      *count = static_cast<std::uint32_t>(instances.size());
      return 0;
    };
    api.closeQuery = [this](platform::pdh::Handle) -> Status {
      ++closes;
      return 0;
    };
    return api;
  }
};

}  // namespace ov::testutil
