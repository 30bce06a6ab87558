// Terminal services in the measure the service needs: the session of the physical console, the user
// token of a session and starting a process as that user.
//
// Linux stand-in: the machine's sessions are described by $OV_PLATFORM_DIR/sessions.json, e.g.
//   {"console": {"id": 1, "user": "alice", "display": ":0", "xauthority": "/home/alice/.Xauthority"},
//    "sessions": [{"id": 1, "user": "alice", "client_ip": ""},
//                 {"id": 2, "user": "bob", "client_ip": "203.0.113.5"}]}
// No file (or one that does not parse) means no console session and no sessions. A session's user is
// a local account (getpwnam); its "token" carries the account's name, uid and gid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::platform::terminal {

// The value WTSGetActiveConsoleSessionId gives when nobody is attached to the console.
inline constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

// The session attached to the physical console: "console"."id" of the sessions file, else kNoSession.
std::uint32_t ActiveConsoleSession();

// The console session's display, for a window shown there: "console"."display" and
// "console"."xauthority" of the sessions file (empty when not given).
struct Desktop {
  std::string display;
  std::string xauthority;
};
Desktop ConsoleDesktop();

// A user token: move-only; a moved-from token is invalid. Closing it has nothing to release here,
// but the type keeps the callers' handle discipline.
class Token {
 public:
  Token() = default;
  Token(Token&& o) noexcept;
  Token& operator=(Token&& o) noexcept;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() = default;

  bool Valid() const { return valid_; }
  const std::string& User() const { return user_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }

 private:
  friend Result<Token> QueryUserToken(std::uint32_t session);
  friend Result<Token> DuplicatePrimaryToken(const Token& token);
  Token(std::string user, uid_t uid, gid_t gid) : valid_(true), user_(std::move(user)), uid_(uid), gid_(gid) {}

  bool valid_ = false;
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The token of the user logged on in the session (WTSQueryUserToken). A session that is not listed,
// has no user, or whose user is no account of this machine fails like the system call:
// "An attempt was made to reference a token that does not exist." (code 1008, kind NotFound).
Result<Token> QueryUserToken(std::uint32_t session);

// A primary token of the same user (DuplicateTokenEx, all access, SecurityImpersonation). An invalid
// token fails with "The handle is invalid." (code 6).
Result<Token> DuplicatePrimaryToken(const Token& token);

// Starts a process as the token's user (CreateProcessAsUser without an application name, without
// handle inheritance, CREATE_NO_WINDOW, our environment and working folder, desktop winsta0\default)
// and returns its process id; the process is not waited for (a background reaper collects it).
// The command line is read back into argv by platform::ParseCommandLine, as the started program's C
// runtime would; argv[0] is the program (Windows-form paths mapped by platform/drives.h). The process
// runs in a session of its own with 0, 1, 2 on /dev/null (no console) and no other descriptor.
// A missing program fails with "The system cannot find the file specified." (code 2), one that may
// not be run with "Access is denied." (code 5).
Result<std::uint32_t> CreateProcessAsUser(const Token& token, std::string_view commandLine);

}  // namespace ov::platform::terminal
