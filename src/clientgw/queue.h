// The command queue of the client PCs: first in, first out per normalised MAC, at most one command per
// action, a command taken out for good once the answer that carries it was written; and the wake-up channels of the
// long polls, each holding at most one pending signal. A channel exists only while a poll waits on it or a signal is
// pending, so polls for ever new MACs leave nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/threadcheck.h"

namespace ov::clientgw {

struct Cmd {
  std::int64_t id = 0;
  std::string action, peerId, ver, sha;
  std::vector<std::string> pkgUrls;
};
// {"id", "action", "peer_id", "ver", "sha", "pkg_urls"}, the last four left out when empty.
json::Object ToJSON(const Cmd& c);

// Every member may be called from any thread.
class CmdQueue {
 public:
  // False when the key is empty, the id is 0, or a command with the same action waits for that key.
  bool Push(const std::string& key, Cmd cmd);
  // The oldest command of the key, taken out and on its way to the PC: until it is settled (Delivered
  // or PutBack) the key gives no other, so that a PC gets its commands in their order. nullopt when
  // none waits, one is on its way, or the key is empty.
  std::optional<Cmd> Take(const std::string& key);
  // The answer carrying the command on its way was written. True when more commands wait for the key.
  bool Delivered(const std::string& key);
  // The answer carrying the command on its way could not be written: the command goes back to the front of the key's
  // queue, the next to be taken. When a command with the same action was pushed meanwhile, that one stands (the
  // center's later word for the same action) and this one is dropped: false.
  bool PutBack(const std::string& key, Cmd cmd);
  std::size_t Keys() const;

 private:
  struct List {
    std::deque<Cmd> cmds;
    bool onItsWay = false;  // a command taken from the front is not settled yet
  };
  mutable Mutex mu_;
  // An entry goes when it holds nothing, nothing on its way.
  std::unordered_map<std::string, List> cmds_ OV_GUARDED_BY(mu_);
};

// A waiting long poll: called (with no lock held) when a signal is handed to it.
using Wake = std::function<void()>;

// Every member may be called from any thread. A wake runs on the thread that called Signal, with no
// lock of the channels held.
class Waiters {
 public:
  // Signals the key's channel: one waiting poll is woken, or the signal stays pending when none waits
  // (a second pending signal is dropped).
  void Signal(const std::string& key);
  // Arms a poll: false when a pending signal was consumed instead (the poll looks at the queue again at
  // once); true when the poll now waits under the id.
  bool Arm(const std::string& key, std::uint64_t id, Wake wake);
  // Takes a waiting poll off its channel (after its deadline or when its client went away).
  void Disarm(const std::string& key, std::uint64_t id);
  std::size_t Waiting() const;

 private:
  struct Channel {
    bool pending = false;
    std::deque<std::pair<std::uint64_t, Wake>> polls;
  };
  mutable Mutex mu_;
  std::unordered_map<std::string, Channel> channels_ OV_GUARDED_BY(mu_);
};

}  // namespace ov::clientgw
