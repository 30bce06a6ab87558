// The counter buffers: the arrays of a wildcard counter as the counter library lays them out (items
// of name pointer and value, the UTF-16 names behind them in the same buffer), from instance sets read
// from the input, read through the counter module with its kept buffer that grows. Each part of the
// input is one collection, one instance a line: name, tab, value, tab, status (0 when absent). A part
// whose first line is "grow" gets one more instance between the size query and the read, as when an
// instance appears in the meantime. Names that are valid UTF-8 are given as their UTF-16 form, other
// names byte pairs as UTF-16 units (so unpaired surrogates come through). The instance-name helpers
// and the UTF-8/UTF-16 conversions run over every name.
#include "pdh/pdh.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz.h"

namespace pp = ov::platform::pdh;

namespace {

constexpr std::size_t kParts = 4;

struct Instance {
  std::u16string name;
  double value = 0;
  std::uint32_t status = 0;
};

struct Collection {
  std::vector<Instance> instances;
  bool grows = false;
};

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

std::u16string Wide(std::string_view name) {
  if (ov::Result<std::u16string> w = ov::pdh::ToUTF16(name)) {
    ov::fuzz::Check(ov::pdh::FromUTF16(*w) == name, "valid UTF-8 survives the way to UTF-16 and back");
    return *w;
  }
  std::u16string units;
  for (std::size_t i = 0; i + 1 < name.size(); i += 2) {
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(name[i]) | (static_cast<unsigned char>(name[i + 1]) << 8)));
  }
  return units;
}

Collection Parse(std::string_view text) {
  Collection c;
  std::vector<std::string_view> lines = Lines(text);
  if (!lines.empty() && lines.front() == "grow") {
    c.grows = true;
    lines.erase(lines.begin());
  }
  for (std::string_view line : lines) {
    Instance in;
    const std::size_t tab = line.find('\t');
    const std::string_view name = line.substr(0, tab);
    (void)ov::pdh::ParseLuid(name);
    (void)ov::pdh::ParseEngine(name);
    in.name = Wide(name);
    // The library's names end at the first zero unit.
    in.name = in.name.substr(0, in.name.find(u'\0'));
    if (tab != std::string_view::npos) {
      const std::string rest(line.substr(tab + 1));
      char* end = nullptr;
      in.value = std::strtod(rest.c_str(), &end);
      if (end != nullptr && *end == '\t') in.status = static_cast<std::uint32_t>(std::strtoul(end + 1, nullptr, 16));
    }
    c.instances.push_back(std::move(in));
  }
  return c;
}

// The scripted library: one counter whose array is the current collection.
class Library {
 public:
  const pp::Api& api() const { return api_; }
  void Set(Collection c) { current_ = std::move(c); }

  Library() {
    api_.openQuery = [](pp::Handle* q) {
      *q = 1;
      return pp::kOK;
    };
    api_.addEnglishCounter = [](pp::Handle, const std::u16string&, pp::Handle* c) {
      *c = 2;
      return pp::kOK;
    };
    api_.collectQueryData = [](pp::Handle) { return pp::kOK; };
    api_.getFormattedCounterValue = [this](pp::Handle, std::uint32_t, pp::FmtValue* v) {
      if (current_.instances.empty()) return pp::kInvalidData;
      v->status = current_.instances.front().status;
      v->num = current_.instances.front().value;
      return pp::kOK;
    };
    api_.getFormattedCounterArray = [this](pp::Handle, std::uint32_t format, std::uint32_t* size, std::uint32_t* count,
                                           void* buffer) { return Array(format, size, count, buffer); };
    api_.closeQuery = [](pp::Handle) { return pp::kOK; };
  }

 private:
  std::size_t Needed() const {
    std::size_t bytes = current_.instances.size() * sizeof(pp::ArrayItem);
    for (const Instance& in : current_.instances) bytes += (in.name.size() + 1) * sizeof(char16_t);
    return bytes;
  }

  pp::Status Array(std::uint32_t format, std::uint32_t* size, std::uint32_t* count, void* buffer) {
    const std::size_t needed = Needed();
    if (buffer == nullptr || *size < needed) {
      *size = static_cast<std::uint32_t>(needed);
      *count = static_cast<std::uint32_t>(current_.instances.size());
      if (buffer == nullptr && current_.grows) {
        current_.instances.push_back(Instance{u"appeared", 1, 0});
        current_.grows = false;
      }
      return pp::kMoreData;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t names = current_.instances.size() * sizeof(pp::ArrayItem);
    for (std::size_t i = 0; i < current_.instances.size(); ++i) {
      const Instance& in = current_.instances[i];
      pp::ArrayItem item;
      item.name = reinterpret_cast<const char16_t*>(bytes + names);
      item.value.status = in.status;
      if ((format & pp::kFmtLarge) != 0) {
        item.value.large = static_cast<std::int64_t>(in.value > -9e18 && in.value < 9e18 ? in.value : 0);
      } else {
        item.value.num = in.value;
      }
      std::memcpy(bytes + i * sizeof(pp::ArrayItem), &item, sizeof item);
      std::memcpy(bytes + names, in.name.c_str(), (in.name.size() + 1) * sizeof(char16_t));
      names += (in.name.size() + 1) * sizeof(char16_t);
    }
    *size = static_cast<std::uint32_t>(needed);
    *count = static_cast<std::uint32_t>(current_.instances.size());
    return pp::kOK;
  }

  pp::Api api_;
  Collection current_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), kParts);
  Library lib;
  ov::Result<ov::pdh::Query> query = ov::pdh::Query::Open(lib.api());
  ov::fuzz::Check(query.has_value(), "the query opens");
  ov::Result<ov::pdh::Counter> counter = query->Add("\\GPU Engine(*)\\Utilization Percentage");
  ov::fuzz::Check(counter.has_value(), "the counter is added");
  for (std::size_t i = 0; i < kParts; ++i) {
    Collection c = Parse(parts[i]);
    std::size_t valid = 0;
    for (const Instance& in : c.instances) valid += in.status == 0 ? 1 : 0;
    const bool grows = c.grows;
    lib.Set(std::move(c));
    (void)query->Collect();
    (void)counter->Value(ov::pdh::kFormatDouble);
    const std::uint32_t format = i % 2 == 0 ? ov::pdh::kFormatDouble : pp::kFmtLarge;
    ov::Result<std::vector<ov::pdh::Item>> items = counter->Array(format);
    if (items && !grows) ov::fuzz::Check(items->size() == valid, "every instance with a good status is read");
    if (items) {
      for (const ov::pdh::Item& item : *items) (void)ov::pdh::ParseLuid(item.Name);
    }
  }
  return 0;
}
