#include "platform/services.h"

#include <array>
#include <utility>

#include "base/files.h"
#include "base/gotext.h"
#include "base/json.h"
#include "platform/platformdir.h"

namespace ov::platform::services {

namespace {

constexpr std::array<std::pair<State, std::string_view>, 7> kStateWords{{
    {State::Stopped, "stopped"},
    {State::StartPending, "start_pending"},
    {State::StopPending, "stop_pending"},
    {State::Running, "running"},
    {State::ContinuePending, "continue_pending"},
    {State::PausePending, "pause_pending"},
    {State::Paused, "paused"},
}};

// A service name becomes a file name in the registry folder: it must stay one plain element.
bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

std::string entryPath(std::string_view name) {
  return files::Join(RegistryDir(), std::string(name) + ".json");
}

Error malformed(std::string_view name, std::string_view why) {
  return Error("services: " + std::string(name) + ": " + std::string(why), ErrKind::Invalid);
}

Result<State> stateOfEntry(std::string_view name, const json::Value& entry) {
  if (!entry.is_object()) return Fail(malformed(name, "registry entry is not an object"));
  const json::Value* state = entry.as_object().if_contains("state");
  if (state == nullptr) return State::Stopped;
  if (!state->is_string()) return Fail(malformed(name, "state is not a text"));
  std::string_view word(state->as_string().data(), state->as_string().size());
  std::optional<State> parsed = ParseStateWord(word);
  if (!parsed) return Fail(malformed(name, "unknown state " + gotext::Quote(word)));
  return *parsed;
}

}  // namespace

std::string RegistryDir() { return files::Join(PlatformDir(), "services"); }

std::string_view StateWord(State state) {
  for (const auto& [s, word] : kStateWords) {
    if (s == state) return word;
  }
  return "stopped";
}

std::optional<State> ParseStateWord(std::string_view word) {
  for (const auto& [s, w] : kStateWords) {
    if (w == word) return s;
  }
  return std::nullopt;
}

Result<std::optional<State>> Query(std::string_view name) {
  if (!isPlainName(name)) return Fail(malformed(name, "invalid service name"));
  Result<std::string> text = files::ReadFile(entryPath(name));
  if (!text) {
    if (text.error().IsKind(ErrKind::NotFound)) return std::optional<State>();
    return Fail(text.error());
  }
  Result<json::Value> entry = json::Parse(*text);
  if (!entry) return FailWrap("services: " + std::string(name) + ": ", entry.error());
  Result<State> state = stateOfEntry(name, *entry);
  if (!state) return Fail(state.error());
  return std::optional<State>(*state);
}

}  // namespace ov::platform::services
