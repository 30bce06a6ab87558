/*
 * Turns a connection failure into a Chinese message for the user that names the target. Explain
 * tests the error in a fixed order (refused, timeout, name resolution, certificate), and the first
 * test that holds picks the hint. When none holds, a generic hint carries the detail taken from
 * the error's message. Refusal is found by kind or by system code anywhere in the cause chain;
 * timeouts and certificate problems are also found by words in the message.
 */
#include "neterr/neterr.h"

#include <cerrno>
#include <optional>
#include <string>

#include "base/gotext.h"

namespace ov::neterr {
namespace {

// The Windows code of a refused connection (WSAECONNREFUSED).
constexpr int kWsaConnRefused = 10061;

// Walks err and each of its causes; true as soon as one link has the Windows or POSIX code of a
// refused connection.
bool hasRefusedCode(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->Kind() == ErrKind::Rejected) continue;  // there the code is an HTTP status
    int code = e->SysCode();
    if (code == kWsaConnRefused || code == ECONNREFUSED) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool isRefused(const Error& err) { return err.IsKind(ErrKind::Refused) || hasRefusedCode(err); }

bool isTimeout(const Error& err) {
  if (err.IsKind(ErrKind::Timeout)) return true;
  // Lower-cased so that "Timeout" or "Timed Out" match as well; the certificate test below matches
  // case-sensitively.
  std::string lower = gotext::ToLowerASCII(err.Message());
  return contains(lower, "timeout") || contains(lower, "timed out");
}

bool isCertificate(const Error& err) {
  const std::string& text = err.Message();
  return contains(text, "x509") || contains(text, "tls:") || contains(text, "certificate");
}

// The part after the last ": " when that separator is past the first character and something follows.
std::string detailOf(const std::string& text) {
  std::size_t at = text.rfind(": ");
  if (at != std::string::npos && at > 0 && at + 2 < text.size()) return gotext::TrimSpace(text.substr(at + 2));
  return gotext::TrimSpace(text);
}

}  // namespace

Error Explain(const Error& err, std::string_view target) {
  std::string t(target);
  // A refused error whose message also says "timeout" gets the refusal hint, because refusal is
  // tested first.
  if (isRefused(err)) {
    return Error("无法连接 " + t + "（对方拒绝连接）。中心接入服务尚未启动，或服务器防火墙拦截了该端口");
  }
  if (isTimeout(err)) return Error("连接 " + t + " 超时。请确认中心已放行接入端口，且本机能访问外网");
  if (err.IsKind(ErrKind::NameResolution)) {
    return Error("域名解析失败（" + t + "）。请检查本机 DNS 设置，或改用中心 IP + --ca 方式接入");
  }
  if (isCertificate(err)) {
    return Error("中心证书校验失败（" + t +
                 "）。若中心使用自签证书，请用 --ca 指定根证书；否则检查本机系统时间是否正确");
  }
  return Error("无法连接 " + t + "。请检查本机网络、代理设置与防火墙（技术细节：" + detailOf(err.Message()) + "）");
}

}  // namespace ov::neterr
