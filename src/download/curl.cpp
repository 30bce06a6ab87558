#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "base/files.h"
#include "base/gotext.h"
#include "base/noproxy.h"
#include "base/ossl.h"
#include "download/curlapi.h"
#include "download/transport.h"

namespace ov::download {

namespace {

constexpr int kMaxRedirects = 10;

using detail::CurlApi;

struct EasyFree {
  const CurlApi* api;
  void operator()(CURL* p) const { api->easy_cleanup(p); }
};
struct MultiFree {
  const CurlApi* api;
  void operator()(CURLM* p) const { api->multi_cleanup(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;

// A URL as the transfer sees it.
struct Target {
  std::string url;     // trimmed
  std::string scheme;  // lower case
  std::string host;    // for the proxy choice: a name or an IP literal (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string base;
  std::vector<std::string> secrets;  // parts that must never show in an error text
};

// Parses the URL strictly (RFC 3986); the error is the reason it cannot be fetched.
Result<Target> parseTarget(std::string_view raw) {
  Target t;
  t.url = gotext::TrimSpace(raw);
  auto parsed = boost::urls::parse_uri(t.url);
  if (!parsed) return Fail("invalid URL", ErrKind::Invalid);
  const boost::urls::url_view& u = *parsed;
  t.scheme = gotext::ToLowerASCII(std::string_view(u.scheme()));
  if (t.scheme != "http" && t.scheme != "https") {
    return Fail("unsupported protocol scheme \"" + t.scheme + "\"", ErrKind::Invalid);
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Fail("no host in URL", ErrKind::Invalid);
  t.base = t.scheme + "://" + std::string(u.encoded_host_and_port());
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      break;
    default:
      t.host = u.host();
      break;
  }
  if (u.has_port() && !u.port().empty()) {
    t.port = u.port_number();
  } else {
    t.port = t.scheme == "https" ? 443 : 80;
  }
  t.secrets.push_back(t.url);
  auto addSecret = [&](std::string_view s) {
    if (s.size() > 1) t.secrets.emplace_back(s);
  };
  addSecret(u.encoded_userinfo());
  addSecret(u.encoded_path());
  addSecret(u.encoded_query());
  addSecret(u.encoded_fragment());
  // Longest first, so that a part inside another is not left half replaced.
  std::sort(t.secrets.begin(), t.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return t;
}

// libcurl's texts with every part of the visited URLs other than their bases taken out, and the proxy's
// user info.
std::string scrub(std::string text, const std::vector<Target>& visited, const std::string& proxyUserinfo) {
  if (proxyUserinfo.find(':') != std::string::npos) {  // a password: never a single letter or so
    for (std::size_t at; (at = text.find(proxyUserinfo)) != std::string::npos;) text.erase(at, proxyUserinfo.size());
  }
  for (const Target& t : visited) {
    for (const std::string& secret : t.secrets) {
      const std::string& with = secret == t.url ? t.base : std::string();
      for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + with.size())) {
        text.replace(at, secret.size(), with);
      }
    }
  }
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return gotext::TrimSpace(text);
}

// "Couldn't connect" → "couldn't connect"; "SSL ...", "OpenSSL ..." stay.
std::string lowerFirst(std::string s) {
  if (s.empty() || s[0] < 'A' || s[0] > 'Z') return s;
  for (std::size_t i = 1; i < s.size() && s[i] != ' '; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') return s;
  }
  s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string withoutPrefix(std::string s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return s.substr(p.size());
  }
  return s;
}

// The extra trusted certificates, parsed once per Get.
Result<std::vector<ossl::X509Ptr>> loadExtraCAs(const std::string& path) {
  std::vector<ossl::X509Ptr> certs;
  if (path.empty()) return certs;
  Result<std::string> pem = files::ReadFile(path);
  if (!pem) return FailWrap("extra CA file: ", pem.error());
  for (const ossl::PemBlock& block : ossl::AllPemBlocks(*pem)) {
    if (block.type != "CERTIFICATE") continue;
    Result<ossl::X509Ptr> cert = ossl::ParseCertificateDer(block.bytes);
    if (!cert) return FailWrap("extra CA file " + path + ": ", cert.error());
    certs.push_back(std::move(*cert));
  }
  if (certs.empty()) return Fail(Error("extra CA file " + path + ": no certificate found", ErrKind::Invalid));
  return certs;
}

// Adds the extra certificates to the store libcurl has filled with the system roots.
CURLcode addExtraCAs(CURL*, void* sslCtx, void* user) {
  const auto* certs = static_cast<const std::vector<ossl::X509Ptr>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  for (const ossl::X509Ptr& cert : *certs) {
    X509_STORE_add_cert(store, cert.get());  // a certificate already there is no failure
  }
  ERR_clear_error();
  return CURLE_OK;
}

// Connection sockets opened close-on-exec (libcurl itself does not ask for it).
curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* addr) {
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Descriptors above 2 without close-on-exec that are sockets.
std::set<int> inheritableSockets() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const struct dirent* e = ::readdir(dir)) {
    int fd = -1;
    const char* end = e->d_name + std::char_traits<char>::length(e->d_name);
    if (std::from_chars(e->d_name, end, fd).ptr != end || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::string(e->d_name);
    if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string_view(link).starts_with("socket:")) {
      out.insert(fd);
    }
  }
  ::closedir(dir);
  return out;
}

// A multi handle whose internal wake-up socket pair is close-on-exec: libcurl opens it without the
// flag, so the sockets that appeared during the creation get it afterwards.
MultiPtr newMulti(const CurlApi& api) {
  const std::set<int> before = inheritableSockets();
  MultiPtr multi(api.multi_init(), MultiFree{&api});
  for (int fd : inheritableSockets()) {
    if (!before.contains(fd)) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  return multi;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::int64_t> parseLength(std::string_view v) {
  v = gotext::TrimSpaceView(v);
  std::int64_t n = 0;
  if (v.empty() || v.size() > 18) return std::nullopt;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// What one request/response exchange (one hop of the redirect chain) has seen.
struct Hop {
  long status = 0;
  std::optional<std::int64_t> contentLength;
  bool chunked = false;
  bool hasLocation = false;
  bool headersDone = false;
  bool redirect = false;  // a redirect to follow: its body is read and dropped
};

struct Transfer {
  const OnHead* onHead = nullptr;
  const OnChunk* onChunk = nullptr;
  std::size_t chunkSize = 0;
  Clock* clock = nullptr;
  Clock::SteadyTime lastByte;  // when the last header line or body bytes arrived
  Hop hop;
  bool headDelivered = false;
  Head head;
  std::optional<Error> callbackError;  // returned unchanged
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  t->lastByte = t->clock->Steady();
  std::string_view line(data, len);
  Hop& hop = t->hop;
  if (hop.headersDone) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    hop = Hop{};
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long status = 0;
      auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (ec == std::errc() && ptr == code.data() + code.size()) hop.status = status;
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (hop.status >= 100 && hop.status < 200) {
      hop = Hop{};  // an interim response: the real one follows
      return len;
    }
    hop.headersDone = true;
    if (isRedirectStatus(hop.status) && hop.hasLocation) {
      hop.redirect = true;
      return len;
    }
    Head head;
    head.status = hop.status;
    if (hop.status == 204 || hop.status == 304) {
      head.contentLength = 0;
    } else if (!hop.chunked && hop.contentLength) {
      head.contentLength = *hop.contentLength;
    }
    t->head = head;
    t->headDelivered = true;
    if (*t->onHead) {
      if (Result<void> r = (*t->onHead)(head); !r) {
        t->callbackError = r.error();
        return 0;
      }
    }
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string name = gotext::ToLowerASCII(gotext::TrimSpaceView(line.substr(0, colon)));
  const std::string_view value = gotext::TrimSpaceView(line.substr(colon + 1));
  if (name == "content-length") {
    hop.contentLength = parseLength(value);
  } else if (name == "transfer-encoding") {
    hop.chunked = gotext::ToLowerASCII(value).find("chunked") != std::string::npos;
  } else if (name == "location") {
    hop.hasLocation = !value.empty();
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  t->lastByte = t->clock->Steady();
  if (t->hop.redirect || !*t->onChunk) return len;
  for (std::size_t at = 0; at < len; at += t->chunkSize) {
    if (Result<void> r = (*t->onChunk)(std::string_view(data + at, std::min(t->chunkSize, len - at))); !r) {
      t->callbackError = r.error();
      return 0;
    }
  }
  return len;
}

Error prefixed(const Target& t, std::string reason, ErrKind kind, int sysCode = 0) {
  return Error("Get \"" + t.base + "\": " + reason, kind, sysCode);
}

// The failure of a transfer in the caller's words.
Error transportError(const CurlApi& api, CURLcode code, long osErrno, const std::string& detail, const Target& t,
                     bool viaProxy) {
  const int err = static_cast<int>(osErrno);
  const std::string proxyPrefix = viaProxy ? "proxyconnect: " : "";
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (err != 0) {
        Error sys = SysError("connect", err);
        return prefixed(t, proxyPrefix + sys.Message(), err == ECONNREFUSED ? ErrKind::Refused : sys.Kind(), err);
      }
      return prefixed(t, proxyPrefix + "connection failed", ErrKind::Other);
    case CURLE_OPERATION_TIMEDOUT:
      return prefixed(t, "timeout", ErrKind::Timeout);
    case CURLE_COULDNT_RESOLVE_HOST:
      return prefixed(t, "no such host", ErrKind::NameResolution);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return prefixed(t, "proxyconnect: no such host", ErrKind::NameResolution);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: {
      const std::string why = withoutPrefix(detail, {"SSL certificate problem: ", "SSL: "});
      return prefixed(t, "certificate verify failed" + (why.empty() ? "" : ": " + why), ErrKind::Certificate);
    }
    case CURLE_PARTIAL_FILE:
      return prefixed(t, "unexpected EOF" + (detail.empty() ? "" : ": " + lowerFirst(detail)), ErrKind::Closed);
    case CURLE_GOT_NOTHING:
      return prefixed(t, "empty reply from server", ErrKind::Closed);
    case CURLE_WEIRD_SERVER_REPLY:
      return prefixed(t, "malformed HTTP response", ErrKind::Invalid);
    case CURLE_SSL_CONNECT_ERROR:
      return prefixed(t, "tls handshake: " + (detail.empty() ? "failed" : withoutPrefix(detail, {"OpenSSL "})),
                      ErrKind::Other);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (err != 0) {
        Error sys = SysError(code == CURLE_RECV_ERROR ? "read" : "write", err);
        const bool closed = err == ECONNRESET || err == EPIPE;
        return prefixed(t, sys.Message(), closed ? ErrKind::Closed : sys.Kind(), err);
      }
      break;
    default:
      break;
  }
  std::string reason = detail.empty() ? std::string(api.easy_strerror(code)) : detail;
  return prefixed(t, lowerFirst(reason), ErrKind::Other);
}

Result<void> setup(const CurlApi& api, const char* what, CURLcode code) {
  if (code == CURLE_OK) return {};
  return Fail(std::string("libcurl: ") + what + ": " + api.easy_strerror(code));
}

struct Proxy {
  std::string url;
  std::string userinfo;  // never shown
};

// The proxy choice for one hop: nullopt for a direct connection.
Result<std::optional<Proxy>> proxyFor(const Target& t) {
  std::string proxy = gotext::TrimSpace(t.scheme == "https" ? noproxy::FromEnv("HTTPS_PROXY", "https_proxy")
                                                            : noproxy::FromEnv("HTTP_PROXY", "http_proxy"));
  if (proxy.empty() || noproxy::Bypass(noproxy::FromEnv("NO_PROXY", "no_proxy"), t.host, t.port)) {
    return std::optional<Proxy>();
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = boost::urls::parse_uri(proxy);
  if (!parsed || parsed->encoded_host().empty()) {
    return Fail(prefixed(t, "invalid proxy address", ErrKind::Invalid));
  }
  const std::string scheme = gotext::ToLowerASCII(std::string_view(parsed->scheme()));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Fail(prefixed(t, "proxy: unknown scheme: " + scheme, ErrKind::Invalid));
  }
  return std::optional<Proxy>(Proxy{proxy, std::string(parsed->encoded_userinfo())});
}

// Why perform ended early.
struct Interrupted {
  Error err;
  bool stalled = false;
};

// Runs the easy handle on the multi handle to its end, until the context ends (its error then) or no
// byte came within the stall limit.
std::expected<CURLcode, Interrupted> perform(const CurlApi& api, CURLM* multi, CURL* easy, const Context& ctx,
                                             Transfer& transfer, std::chrono::milliseconds stallLimit) {
  auto failed = [](Error e) { return std::unexpected(Interrupted{std::move(e)}); };
  if (CURLMcode mc = api.multi_add_handle(multi, easy); mc != CURLM_OK) {
    return failed(Error(std::string("libcurl: ") + api.multi_strerror(mc)));
  }
  struct Detach {
    const CurlApi& api;
    CURLM* m;
    CURL* e;
    ~Detach() { api.multi_remove_handle(m, e); }
  } detach{api, multi, easy};
  for (;;) {
    int running = 0;
    if (CURLMcode mc = api.multi_perform(multi, &running); mc != CURLM_OK) {
      return failed(Error(std::string("libcurl: ") + api.multi_strerror(mc)));
    }
    if (running == 0) break;
    if (std::optional<Error> err = ctx.Err()) return failed(*err);
    long long waitMs = 1000;
    if (stallLimit.count() > 0) {
      const auto quiet = transfer.clock->Steady() - transfer.lastByte;
      if (quiet >= stallLimit) return std::unexpected(Interrupted{Stalled(stallLimit), true});
      waitMs = std::min<long long>(waitMs, std::chrono::ceil<std::chrono::milliseconds>(stallLimit - quiet).count());
    }
    if (std::optional<Context::Clock::duration> left = ctx.Remaining()) {
      waitMs = std::min<long long>(waitMs, std::chrono::ceil<std::chrono::milliseconds>(*left).count());
    }
    if (CURLMcode mc = api.multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(waitMs, 0)), nullptr);
        mc != CURLM_OK) {
      return failed(Error(std::string("libcurl: ") + api.multi_strerror(mc)));
    }
  }
  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = api.multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
  }
  return code;
}

// Whole-second limits in seconds ("60 秒"), others in milliseconds ("300 毫秒").
std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " 秒";
  return std::to_string(limit.count()) + " 毫秒";
}

class CurlTransport final : public Transport {
 public:
  Result<Head> Get(const Context& ctx, std::string_view url, const GetOptions& opts, const OnHead& onHead,
                   const OnChunk& onChunk) override;
};

}  // namespace

const Error& ErrStalled() {
  static const Error& err = *new Error(Error::Sentinel("", ErrKind::Timeout));
  return err;
}

Error Stalled(std::chrono::milliseconds limit) {
  // The sentinel's text is empty, so the wrap's prefix is the whole text.
  return Error::Wrap("下载停滞：" + limitText(limit) + "没有收到数据", ErrStalled());
}

std::string Base(std::string_view url) {
  const std::string trimmed = gotext::TrimSpace(url);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return {};
  return gotext::ToLowerASCII(std::string_view(parsed->scheme())) + "://" +
         std::string(parsed->encoded_host_and_port());
}

Transport& Curl() {
  static Transport& transport = *new CurlTransport;  // never destroyed: detached tasks may still download
  return transport;
}

namespace {

Result<Head> CurlTransport::Get(const Context& ctx, std::string_view url, const GetOptions& opts, const OnHead& onHead,
                                const OnChunk& onChunk) {
  Result<Target> first = parseTarget(url);
  if (!first) return FailWrap("Get \"" + Base(url) + "\": ", first.error());
  std::vector<Target> visited{*first};
  auto wrapCtx = [&](const Error& err) { return Error::Wrap("Get \"" + visited.back().base + "\": ", err); };
  if (std::optional<Error> err = ctx.Err()) return Fail(wrapCtx(*err));
  const Result<const CurlApi*>& loaded = detail::LoadCurl();
  if (!loaded) return Fail(prefixed(*first, loaded.error().Message(), ErrKind::Other));
  const CurlApi& api = **loaded;

  std::string caFile = opts.extraCAFile;
  if (caFile.empty()) {
    if (const char* env = std::getenv(std::string(kExtraCAEnv).c_str())) caFile = gotext::TrimSpace(env);
  }
  Result<std::vector<ossl::X509Ptr>> extraCAs = loadExtraCAs(caFile);
  if (!extraCAs) return FailWrap("Get \"" + first->base + "\": ", extraCAs.error());

  MultiPtr multi = newMulti(api);
  EasyPtr easy(api.easy_init(), EasyFree{&api});
  if (!multi || !easy) return Fail(prefixed(*first, "libcurl: out of memory", ErrKind::Other));
  CURL* e = easy.get();
  // A stop request wakes the poll at once; the stop callback ends before the handles do.
  std::stop_callback wake(ctx.Stop(), [&api, m = multi.get()] { api.multi_wakeup(m); });

  Transfer transfer;
  transfer.onHead = &onHead;
  transfer.onChunk = &onChunk;
  transfer.chunkSize = opts.chunkSize == 0 ? GetOptions{}.chunkSize : opts.chunkSize;
  transfer.clock = opts.clock != nullptr ? opts.clock : &Clock::Real();
  char errbuf[CURL_ERROR_SIZE] = {};
  const long bufferSize = static_cast<long>(std::clamp<std::size_t>(transfer.chunkSize, 1024, CURL_MAX_READ_SIZE));

  Result<void> ok = setup(api, "options", [&] {
    CURLcode c = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
      if (c == CURLE_OK) c = api.easy_setopt(e, o, v);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so that each hop gets its own proxy choice
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_HEADERFUNCTION, onHeaderLine);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_BUFFERSIZE, bufferSize);
    set(CURLOPT_OPENSOCKETFUNCTION, openSocket);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (opts.connectTimeout.count() > 0) {
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
    }
    if (!extraCAs->empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, addExtraCAs);
      set(CURLOPT_SSL_CTX_DATA, &*extraCAs);
    }
    return c;
  }());
  if (!ok) return Fail(prefixed(*first, ok.error().Message(), ErrKind::Other));

  const auto started = std::chrono::steady_clock::now();
  for (int redirects = 0;; ++redirects) {
    const Target& target = visited.back();
    Result<std::optional<Proxy>> proxy = proxyFor(target);
    if (!proxy) return Fail(proxy.error());
    long timeoutMs = 0;
    if (opts.timeout.count() > 0) {
      auto left = opts.timeout -
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) return Fail(prefixed(target, "timeout", ErrKind::Timeout));
      timeoutMs = static_cast<long>(left.count());
    }
    ok = setup(api, "request", [&] {
      CURLcode c = api.easy_setopt(e, CURLOPT_URL, target.url.c_str());
      // Set both ways so that libcurl's own reading of the environment never decides.
      if (c == CURLE_OK) c = api.easy_setopt(e, CURLOPT_PROXY, *proxy ? (*proxy)->url.c_str() : "");
      if (c == CURLE_OK) c = api.easy_setopt(e, CURLOPT_NOPROXY, *proxy ? "" : "*");
      if (c == CURLE_OK) c = api.easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
      return c;
    }());
    if (!ok) return Fail(prefixed(target, ok.error().Message(), ErrKind::Other));
    transfer.hop = Hop{};
    transfer.lastByte = transfer.clock->Steady();
    errbuf[0] = '\0';

    auto code = perform(api, multi.get(), e, ctx, transfer, opts.stallLimit);
    if (transfer.callbackError) return Fail(*transfer.callbackError);
    if (!code) {
      if (code.error().stalled) return Fail(code.error().err);
      if (std::optional<Error> err = ctx.Err()) return Fail(wrapCtx(*err));
      return Fail(prefixed(target, code.error().err.Message(), ErrKind::Other));
    }
    if (*code != CURLE_OK) {
      long osErrno = 0;
      api.easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
      const std::string detail = scrub(errbuf, visited, *proxy ? (*proxy)->userinfo : std::string());
      return Fail(transportError(api, *code, osErrno, detail, target, proxy->has_value()));
    }
    if (!transfer.hop.redirect) {
      if (!transfer.headDelivered) {
        // No response head reached us (a reply without a status line): report what libcurl knows.
        long status = 0;
        api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        transfer.head.status = status;
        if (onHead) {
          if (Result<void> r = onHead(transfer.head); !r) return Fail(r.error());
        }
      }
      return transfer.head;
    }
    if (redirects == kMaxRedirects) {
      return Fail(prefixed(target, "stopped after " + std::to_string(kMaxRedirects) + " redirects", ErrKind::Other));
    }
    char* location = nullptr;
    api.easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return Fail(prefixed(target, "invalid redirect location", ErrKind::Invalid));
    Result<Target> next = parseTarget(location);
    if (!next) return FailWrap("Get \"" + Base(location) + "\": ", next.error());
    visited.push_back(std::move(*next));
  }
}

}  // namespace

}  // namespace ov::download
