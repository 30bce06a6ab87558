// The WebSocket client of the center link: one wss connection over TLS 1.3 with the device
// certificate, the center accepted by its public-key pin only, optionally through an HTTP CONNECT
// proxy. Each connection has a network thread of its own that alone uses the stream (reads, writes,
// timers). Every method may be called from any thread: Read, WriteText and WriteClose wait for the
// network thread's answer; SetReadDeadline, SetReadLimit and Close return without waiting, and the
// network thread takes their change up. Time-outs and deadlines are given as durations and counted
// on the steady clock.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ossl.h"

namespace ov::netx {

// Proxy settings in the form of the environment: https is the proxy URL (http://[user:password@]host:port,
// the scheme may be left out), noProxy a comma-separated list of host suffixes, IP addresses or CIDR
// ranges (each optionally with :port) that are reached directly; "*" reaches every host directly.
struct ProxySettings {
  std::string https, noProxy;
};
// HTTPS_PROXY (or https_proxy) and NO_PROXY (or no_proxy) of the process environment.
ProxySettings ProxyFromEnvironment();

struct WsDialOptions {
  std::string url;                                 // wss://host:port/path; other schemes are refused
  std::string expectedPin;                         // required: SPKI SHA-256 hex of the center's leaf
  std::vector<std::shared_ptr<X509>> clientChain;  // device certificate first
  ov::ossl::Key clientKey;
  std::string userAgent;  // "ov-agent/2.0"
  // connect: name lookup and TCP connect; handshake: proxy CONNECT, TLS and the upgrade together;
  // keepAlive: TCP keep-alive idle time and interval.
  std::chrono::milliseconds connect{8000}, handshake{12000}, keepAlive{30000};
  ProxySettings proxy;                // empty = direct; never used for loopback or "localhost"
  std::string threadName = "ws.net";  // of the connection's network thread (at most 15 bytes)
  // Called on the network thread where the connection's work may fail ("read": a read completes;
  // "write": the write of a queued frame is about to start), so it must not call the connection; what
  // it throws fails as such a failure would (tests force an allocation failure with it).
  std::function<void(std::string_view step)> networkStepForTesting;
};

enum class WsKind { Text, Binary, Close };

struct WsMessage {
  WsKind kind = WsKind::Text;
  std::string data;
  int closeCode = 0;  // kind Close: the peer's code (1005 when it sent none) and reason
  std::string closeReason;
};

// One connection; every method is thread-safe and may be called from any thread (the network thread
// runs none of the caller's code but networkStepForTesting), and the connection must outlive the calls
// in progress. A failure of the connection's work (an allocation that failed on its network thread or
// while a writer hands its frame over) breaks this connection alone: what is in progress and every
// later call fail with its text ("websocket: out of memory").
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Blocks for the next message; a close frame comes back as kind Close (code 1005 when the frame
  // carries none); fails on a read error, the read deadline (kind Timeout, "i/o timeout" in the text),
  // a message above the read limit (checked against the frame's header, before its payload is read),
  // Close(). Only one thread reads at a time.
  virtual ov::Result<WsMessage> Read() = 0;
  // Sets the read deadline fromNow ahead of the call (none before the first call), also for a Read in
  // progress; zero or less has passed already. A deadline that passes during a Read closes the
  // connection.
  virtual void SetReadDeadline(std::chrono::milliseconds fromNow) = 0;
  virtual void SetReadLimit(std::size_t bytes) = 0;  // applies from the next Read; 0 = none
  // Hands one text frame to the network thread's queue and returns once its write completed (its
  // bytes are in the socket) or failed. The queue goes out in call order, one write at a time. The
  // timeout counts from the start of this frame's own write, after the frames before it: when the
  // write has not completed by then, the connection is closed and the write fails with kind Timeout
  // (and so does every write queued behind it). The text is copied.
  virtual ov::Result<void> WriteText(std::string_view data, std::chrono::milliseconds timeout) = 0;
  // Queues a close frame behind the writes before it and waits for the peer's answering close frame,
  // within timeout from the start of its write; every later write fails.
  virtual ov::Result<void> WriteClose(int code, std::string_view reason, std::chrono::milliseconds timeout) = 0;
  // Closes the network connection at once, without a close frame; unblocks Read and writes.
  virtual void Close() = 0;
};

// Dials: TCP (through an HTTP CONNECT proxy when the proxy settings apply), TLS 1.3 with the client
// certificate and SNI (DNS names only), pin check right after the TLS handshake and BEFORE the upgrade
// request is written ("中心未提供证书" / "中心证书公钥与首次接入时不一致，已中止连接（可能被中间人劫持）",
// kind Certificate), then the WebSocket upgrade (no compression, no subprotocol, User-Agent). An upgrade
// answered with an HTTP status fails with kind Rejected and SysCode() = the status (401 → revocation
// for the link); a 101 answer that names an extension (none is offered) fails as a bad handshake.
// Other failures: Go-style texts with kinds as netx::Post has them. The context's stop token and
// deadline end the dial too.
ov::Result<std::shared_ptr<WsConn>> DialWebSocket(const ov::Context& ctx, const WsDialOptions& opts);

}  // namespace ov::netx
