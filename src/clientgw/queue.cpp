/*
 * Keeps two per-MAC tables, each under its own lock. CmdQueue holds each key's commands in order:
 * Push appends, Take hands out the front one and marks the key busy, and Delivered or PutBack
 * settles it so the next can be taken. Waiters pairs the center's Signal with a long poll's Arm: a
 * signal that finds no poll is kept as pending, and the next Arm consumes it instead of waiting,
 * so a signal sent before a poll arms is not lost.
 */
#include "clientgw/queue.h"

#include <algorithm>

namespace ov::clientgw {

// Only id and action are always written; the other fields appear only when they are non-empty.
json::Object ToJSON(const Cmd& c) {
  json::Object o;
  o["id"] = c.id;
  o["action"] = c.action;
  if (!c.peerId.empty()) o["peer_id"] = c.peerId;
  if (!c.ver.empty()) o["ver"] = c.ver;
  if (!c.sha.empty()) o["sha"] = c.sha;
  if (!c.pkgUrls.empty()) o["pkg_urls"] = json::StringArray(c.pkgUrls);
  return o;
}

namespace {

// A linear scan, over a list that holds at most one command per action.
bool HasAction(const std::deque<Cmd>& list, const std::string& action) {
  return std::any_of(list.begin(), list.end(), [&](const Cmd& c) { return c.action == action; });
}

}  // namespace

bool CmdQueue::Push(const std::string& key, Cmd cmd) {
  if (key.empty() || cmd.id == 0) return false;
  const std::lock_guard lock(mu_);
  std::deque<Cmd>& list = cmds_[key].cmds;
  // Only waiting commands are checked: one already taken is out of the list, so the same action
  // may be pushed again while it travels.
  if (HasAction(list, cmd.action)) return false;
  list.push_back(std::move(cmd));
  return true;
}

std::optional<Cmd> CmdQueue::Take(const std::string& key) {
  if (key.empty()) return std::nullopt;
  const std::lock_guard lock(mu_);
  const auto it = cmds_.find(key);
  // While a command is on its way the key yields nothing more, even if others wait behind it.
  if (it == cmds_.end() || it->second.cmds.empty() || it->second.onItsWay) return std::nullopt;
  Cmd first = std::move(it->second.cmds.front());
  it->second.cmds.pop_front();
  it->second.onItsWay = true;
  return first;
}

bool CmdQueue::Delivered(const std::string& key) {
  const std::lock_guard lock(mu_);
  const auto it = cmds_.find(key);
  if (it == cmds_.end()) return false;
  // The flag is cleared before the empty check, so an entry with nothing waiting and nothing on
  // its way is erased and the key leaves no trace.
  it->second.onItsWay = false;
  if (it->second.cmds.empty()) {
    cmds_.erase(it);
    return false;
  }
  return true;
}

// The flag is cleared even when the command is dropped, so the key can hand out its next command;
// push_front makes the returned one the next Take.
bool CmdQueue::PutBack(const std::string& key, Cmd cmd) {
  const std::lock_guard lock(mu_);
  List& list = cmds_[key];
  list.onItsWay = false;
  if (HasAction(list.cmds, cmd.action)) return false;
  list.cmds.push_front(std::move(cmd));
  return true;
}

std::size_t CmdQueue::Keys() const {
  const std::lock_guard lock(mu_);
  return cmds_.size();
}

// The wake is moved out under the lock and called after it is released, so it may take other locks
// or call Arm again. With no poll waiting, the signal becomes pending; a second such signal only
// sets the flag again.
void Waiters::Signal(const std::string& key) {
  Wake wake;
  {
    const std::lock_guard lock(mu_);
    Channel& ch = channels_[key];
    if (ch.polls.empty()) {
      ch.pending = true;
      return;
    }
    wake = std::move(ch.polls.front().second);
    ch.polls.pop_front();
    // The channel goes with its last poll: it cannot be pending here, since Arm never queues a
    // poll while a signal is pending.
    if (ch.polls.empty()) channels_.erase(key);
  }
  wake();
}

bool Waiters::Arm(const std::string& key, std::uint64_t id, Wake wake) {
  const std::lock_guard lock(mu_);
  Channel& ch = channels_[key];
  if (ch.pending) {
    ch.pending = false;
    if (ch.polls.empty()) channels_.erase(key);
    return false;
  }
  ch.polls.emplace_back(id, std::move(wake));
  return true;
}

void Waiters::Disarm(const std::string& key, std::uint64_t id) {
  const std::lock_guard lock(mu_);
  const auto it = channels_.find(key);
  if (it == channels_.end()) return;
  // A poll already woken by Signal is gone from the list, so a late Disarm for it removes nothing.
  std::erase_if(it->second.polls, [id](const auto& p) { return p.first == id; });
  if (it->second.polls.empty() && !it->second.pending) channels_.erase(it);
}

std::size_t Waiters::Waiting() const {
  const std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, ch] : channels_) n += ch.polls.size();
  return n;
}

}  // namespace ov::clientgw
