// Terminal services in the measure the service needs: the session of the physical console, the user
// token of a session, starting a process as that user, and the list of sessions with their client
// addresses.
//
// Linux stand-in: the machine's sessions are described by $OV_PLATFORM_DIR/sessions.json, e.g.
//   {"console": {"id": 1, "user": "alice", "display": ":0", "xauthority": "/home/alice/.Xauthority"},
//    "sessions": [{"id": 1, "user": "alice", "station": "Console", "client_ip": ""},
//                 {"id": 2, "user": "bob", "station": "RDP-Tcp#0", "state": "active",
//                  "client_ip": "203.0.113.5"}]}
// The console's "display" and "xauthority" name its X display and authority file. A session's
// "state" is one of "active" (the default), "connected", "connectquery", "shadow",
// "disconnected", "idle", "listen", "reset", "down", "init"; its "client_ip" is an IPv4 address
// (family IPv4), an IPv6 text (family IPv6, no address bytes) or empty (family unspecified);
// "client_query_fails": true makes the address query of that session fail. No file (or one that does
// not parse) means no console session and no sessions. A session's user is
// a local account (getpwnam); its "token" carries the account's name, uid and gid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The connection state of a session (WTS_CONNECTSTATE_CLASS, in its order).
enum class SessionState { Active, Connected, ConnectQuery, Shadow, Disconnected, Idle, Listen, Reset, Down, Init };

// One session of the local server (WTSEnumerateSessions).
struct SessionInfo {
  std::uint32_t id = 0;
  std::string stationName;  // "Console", "RDP-Tcp#0", ...
  SessionState state = SessionState::Active;
};

// The sessions of the local server, in the file's order. No sessions file: none. A file that does not
// parse fails with the parser's text.
Result<std::vector<SessionInfo>> EnumerateSessions();

// Address families of a client address.
inline constexpr std::uint32_t kFamilyUnspecified = 0;
inline constexpr std::uint32_t kFamilyIPv4 = 2;
inline constexpr std::uint32_t kFamilyIPv6 = 23;
// The size of the client address record: a 4-byte address family then a 20-byte address field.
inline constexpr std::size_t kClientAddressSize = 24;

// The client address record of a session (WTSQuerySessionInformation, WTSClientAddress): the family
// as a little-endian 32-bit number, then the address field; for IPv4 the address is bytes 2 to 5 of
// the field. A session that is not listed, or whose query is set to fail, fails with "The parameter is
// incorrect." (code 87).
Result<std::string> QueryClientAddress(std::uint32_t session);

// A message box shown in a session (WTSSendMessage on the local server): title, text, style (0x40 is
// the information icon with one OK button), a time-out in seconds, and whether to wait for the answer.
// Returns the answer's code (1 for OK). Stand-in: the box is recorded as one JSON line {"session",
// "title", "text", "style", "timeout"} appended to $OV_PLATFORM_DIR/messageboxes.jsonl and answered with
// OK at once. A session that is not the console's and not listed fails with "The parameter is
// incorrect." (code 87).
Result<int> SendMessage(std::uint32_t session, std::string_view title, std::string_view text, std::uint32_t style,
                        std::uint32_t timeoutSeconds, bool wait);

}  // namespace ov::platform::terminal
