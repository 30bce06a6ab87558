/*
 * Answers session, token and process-start queries from sessions.json in the platform folder. Its
 * "console" object names the active session with its user, display and X authority file. Its
 * "sessions" array lists sessions with id, user, station, state and client address. A token is
 * only a user name with uid and gid; it is valid once made by QueryUserToken or
 * DuplicatePrimaryToken, and CreateProcessAsUser starts a detached process under those ids.
 * Failures use fixed messages with numeric codes, and SendMessage records each message as a line
 * in messageboxes.jsonl.
 */
#include "platform/terminal.h"

#include <arpa/inet.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/cmdline.h"
#include "platform/drives.h"
#include "platform/platformdir.h"

namespace ov::platform::terminal {

namespace {

constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorNoToken = 1008;

Error errNoToken() {
  return Error("An attempt was made to reference a token that does not exist.", ErrKind::NotFound, kErrorNoToken);
}

Error errInvalidHandle() { return Error("The handle is invalid.", ErrKind::Invalid, kErrorInvalidHandle); }

// The sessions file as an object; empty when missing or unreadable.
json::Object readSessions() {
  // A missing file, bad JSON or a non-object top level yields an empty object, so callers see no
  // console and no sessions.
  Result<std::string> text = files::ReadFile(files::Join(PlatformDir(), "sessions.json"));
  if (!text) return {};
  Result<json::Value> parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

std::optional<std::uint32_t> sessionId(const json::Object& entry) {
  const json::Value* id = entry.if_contains("id");
  if (id == nullptr) return std::nullopt;
  // Only whole numbers from 0 to 0xFFFFFFFF are ids. Negative, fractional, string or larger values
  // give nullopt, and an entry without a valid id matches no session.
  if (id->is_int64() && id->as_int64() >= 0 && id->as_int64() <= 0xFFFFFFFFLL) {
    return static_cast<std::uint32_t>(id->as_int64());
  }
  if (id->is_uint64() && id->as_uint64() <= 0xFFFFFFFFULL) return static_cast<std::uint32_t>(id->as_uint64());
  return std::nullopt;
}

std::string userOf(const json::Object& entry) {
  const json::Value* user = entry.if_contains("user");
  return user != nullptr && user->is_string() ? std::string(user->as_string()) : std::string();
}

// The user of the session: from the session list, else from the console entry when it is that session.
std::string sessionUser(const json::Object& sessions, std::uint32_t session) {
  // An entry in the sessions list wins over the console entry with the same id.
  if (const json::Value* list = sessions.if_contains("sessions"); list != nullptr && list->is_array()) {
    for (const json::Value& v : list->as_array()) {
      if (v.is_object() && sessionId(v.as_object()) == session) return userOf(v.as_object());
    }
  }
  if (const json::Value* console = sessions.if_contains("console"); console != nullptr && console->is_object()) {
    if (sessionId(console->as_object()) == session) return userOf(console->as_object());
  }
  return {};
}

// The system's wording of a failed start.
Error startError(const Error& spawnError) {
  // Only missing-file and permission errno values are reworded; other spawn errors pass through
  // unchanged.
  switch (spawnError.SysCode()) {
    case ENOENT:
    case ENOTDIR:
      return Error("The system cannot find the file specified.", ErrKind::NotFound, kErrorFileNotFound);
    case EACCES:
    case EPERM:
      return Error("Access is denied.", ErrKind::Permission, kErrorAccessDenied);
    default:
      return spawnError;
  }
}

}  // namespace

// The moved-from token becomes invalid, so later Valid checks on it fail.
Token::Token(Token&& o) noexcept
    : valid_(std::exchange(o.valid_, false)), user_(std::move(o.user_)), uid_(o.uid_), gid_(o.gid_) {}

Token& Token::operator=(Token&& o) noexcept {
  valid_ = std::exchange(o.valid_, false);
  user_ = std::move(o.user_);
  uid_ = o.uid_;
  gid_ = o.gid_;
  return *this;
}

std::uint32_t ActiveConsoleSession() {
  const json::Object sessions = readSessions();
  const json::Value* console = sessions.if_contains("console");
  // A missing console object, or one without a valid id, gives kNoSession.
  if (console == nullptr || !console->is_object()) return kNoSession;
  return sessionId(console->as_object()).value_or(kNoSession);
}

Desktop ConsoleDesktop() {
  const json::Object sessions = readSessions();
  const json::Value* console = sessions.if_contains("console");
  if (console == nullptr || !console->is_object()) return {};
  return Desktop{json::loose::Str(console->as_object(), "display"),
                 json::loose::Str(console->as_object(), "xauthority")};
}

Result<Token> QueryUserToken(std::uint32_t session) {
  if (session == kNoSession) return Fail(errNoToken());
  // The session needs a user, and that user must be known to the password database. Otherwise the
  // result is the no-token error, as it is for kNoSession.
  const std::string user = sessionUser(readSessions(), session);
  if (user.empty()) return Fail(errNoToken());
  // getpwnam_r writes the entry's strings into buf. An entry too large for 16384 bytes makes the
  // call fail, which also gives the no-token error.
  std::string buf(16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Fail(errNoToken());
  }
  return Token(user, pw.pw_uid, pw.pw_gid);
}

Result<Token> DuplicatePrimaryToken(const Token& token) {
  if (!token.Valid()) return Fail(errInvalidHandle());
  // Only the fields are copied, so the copy stays valid if the original is later moved from.
  return Token(token.User(), token.Uid(), token.Gid());
}

Result<std::uint32_t> CreateProcessAsUser(const Token& token, std::string_view commandLine) {
  if (!token.Valid()) return Fail(errInvalidHandle());
  std::vector<std::string> argv = ParseCommandLine(commandLine);
  if (argv.empty() || argv[0].empty()) {
    return Fail(Error("The system cannot find the file specified.", ErrKind::NotFound, kErrorFileNotFound));
  }
  // argv[0] may be in Windows form and is mapped to a host path; the other arguments pass
  // unchanged.
  argv[0] = drives::HostPath(argv[0]);
  proc::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.uid = token.Uid();
  opts.gid = token.Gid();
  // The child gets its own session, the token's uid and gid and null standard streams. Its pid
  // becomes the returned process id.
  opts.newSession = true;
  opts.nullStdio = true;
  Result<pid_t> pid = proc::SpawnDetached(opts);
  if (!pid) return Fail(startError(pid.error()));
  return static_cast<std::uint32_t>(*pid);
}

namespace {

constexpr int kErrorInvalidParameter = 87;

SessionState stateOf(const json::Object& entry) {
  static constexpr std::pair<std::string_view, SessionState> kStates[] = {
      {"active", SessionState::Active},
      {"connected", SessionState::Connected},
      {"connectquery", SessionState::ConnectQuery},
      {"shadow", SessionState::Shadow},
      {"disconnected", SessionState::Disconnected},
      {"idle", SessionState::Idle},
      {"listen", SessionState::Listen},
      {"reset", SessionState::Reset},
      {"down", SessionState::Down},
      {"init", SessionState::Init},
  };
  const json::Value* state = entry.if_contains("state");
  // A missing or non-string state counts as Active. A string matching none of the names, compared
  // exactly, counts as Down.
  if (state == nullptr || !state->is_string()) return SessionState::Active;
  for (const auto& [name, value] : kStates) {
    if (state->get_string() == name) return value;
  }
  return SessionState::Down;
}

std::string textOf(const json::Object& entry, std::string_view key) {
  const json::Value* v = entry.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The session list of the file; nullopt when the file exists but does not parse.
std::optional<json::Array> sessionList() {
  const std::string path = files::Join(PlatformDir(), "sessions.json");
  // Unlike readSessions, a missing file gives an empty list, while an unreadable or unparsable
  // file gives nullopt. A missing or non-array "sessions" key also gives an empty list.
  if (!files::Exists(path)) return json::Array();
  Result<std::string> text = files::ReadFile(path);
  if (!text) return std::nullopt;
  Result<json::Value> parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* list = parsed->as_object().if_contains("sessions");
  if (list == nullptr || !list->is_array()) return json::Array();
  return list->as_array();
}

}  // namespace

Result<std::vector<SessionInfo>> EnumerateSessions() {
  std::optional<json::Array> list = sessionList();
  if (!list) return Fail(Error("sessions.json: the session list does not parse", ErrKind::Invalid));
  std::vector<SessionInfo> out;
  for (const json::Value& v : *list) {
    if (!v.is_object()) continue;
    const std::optional<std::uint32_t> id = sessionId(v.as_object());
    // Non-object entries and entries without a valid id are skipped; a missing station gives an
    // empty string.
    if (!id) continue;
    out.push_back({*id, textOf(v.as_object(), "station"), stateOf(v.as_object())});
  }
  return out;
}

Result<std::string> QueryClientAddress(std::uint32_t session) {
  const Error invalid("The parameter is incorrect.", ErrKind::Invalid, kErrorInvalidParameter);
  std::optional<json::Array> list = sessionList();
  if (!list) return Fail(invalid);
  for (const json::Value& v : *list) {
    if (!v.is_object() || sessionId(v.as_object()) != session) continue;
    const json::Object& entry = v.as_object();
    // A true client_query_fails flag fails the query just as an unknown session does.
    if (const json::Value* fails = entry.if_contains("client_query_fails");
        fails != nullptr && fails->is_bool() && fails->as_bool()) {
      return Fail(invalid);
    }
    const std::string ip = textOf(entry, "client_ip");
    std::string record(kClientAddressSize, '\0');
    std::uint32_t family = kFamilyUnspecified;
    in_addr addr{};
    if (!ip.empty() && ::inet_pton(AF_INET, ip.c_str(), &addr) == 1) {
      family = kFamilyIPv4;
      std::memcpy(record.data() + 4 + 2, &addr, 4);  // network order, bytes 2 to 5 of the field
    } else if (ip.find(':') != std::string::npos) {
      family = kFamilyIPv6;
    }
    for (int i = 0; i < 4; ++i) record[static_cast<std::size_t>(i)] = static_cast<char>((family >> (8 * i)) & 0xFF);
    return record;
  }
  return Fail(invalid);
}

Result<int> SendMessage(std::uint32_t session, std::string_view title, std::string_view text, std::uint32_t style,
                        std::uint32_t timeoutSeconds, bool /*wait*/) {
  const Error invalid("The parameter is incorrect.", ErrKind::Invalid, kErrorInvalidParameter);
  // The session must be the active console or appear in the list. An unparsable list adds no
  // sessions, and kNoSession is never accepted.
  bool known = session != kNoSession && session == ActiveConsoleSession();
  if (!known) {
    if (std::optional<json::Array> list = sessionList()) {
      for (const json::Value& v : *list) {
        if (v.is_object() && sessionId(v.as_object()) == session) known = true;
      }
    }
  }
  if (!known) return Fail(invalid);
  json::Object line;
  line["session"] = session;
  line["title"] = std::string(title);
  line["text"] = std::string(text);
  line["style"] = style;
  line["timeout"] = timeoutSeconds;
  // The folder is created when missing, and the message is appended as one JSON line. Success
  // always returns 1, and the wait flag has no effect.
  const std::string dir = PlatformDir();
  if (Result<void> made = files::MkdirAll(dir, 0755); !made) return Fail(made.error());
  if (Result<void> r = files::AppendFile(files::Join(dir, "messageboxes.jsonl"), json::Write(line) + "\n", 0644); !r) {
    return Fail(r.error());
  }
  return 1;
}

}  // namespace ov::platform::terminal
