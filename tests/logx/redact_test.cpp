#include "logx/redact.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ov::logx::detail {
namespace {

struct RedactCase {
  const char* name;
  std::vector<std::string> declared;
  std::string line;
  std::string want;
};

class RedactTable : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTable, Redacts) {
  const RedactCase& c = GetParam();
  const Sensitive sensitive = WithDeclared({}, c.declared);
  EXPECT_EQ(Redact(c.line, sensitive), c.want);
}

const std::vector<std::string> kEndpoint = {"https://center.example.test:8443"};

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTable,
    ::testing::Values(
        // Before any declaration: addresses with ports stay, every URL loses scheme and host.
        RedactCase{"undeclared_address_stays", {}, "peer 10.1.2.3:8443 up", "peer 10.1.2.3:8443 up"},
        RedactCase{"undeclared_urls",
                   {},
                   "a https://x.y:1/p b http://h c ws://h:2/q d WSS://H/r",
                   "a 中心服务器/p b 中心服务器 c 中心服务器/q d 中心服务器/r"},
        RedactCase{"url_host_ends_at_quote_and_backslash",
                   {},
                   "u=\"http://h.example\" v=ws://h\\x",
                   "u=\"中心服务器\" v=中心服务器\\x"},
        RedactCase{"url_at_line_start", {}, "https://h/x", "中心服务器/x"},
        RedactCase{"url_after_other_colons", {}, "t=1:2 k: wss://h:9/p", "t=1:2 k: 中心服务器/p"},
        RedactCase{"not_a_url_scheme", {}, "ftp://h/x xhttps://h/y", "ftp://h/x xhttps://h/y"},
        // The host and port end at the spaces, punctuation and symbols of the CJK and full-width
        // blocks, so the text after them stays.
        RedactCase{"url_host_ends_at_fullwidth_parenthesis",
                   {},
                   "无法连接 https://h.example:8443（对方拒绝连接）。中心接入服务尚未启动",
                   "无法连接 中心服务器（对方拒绝连接）。中心接入服务尚未启动"},
        RedactCase{"url_host_ends_at_cjk_full_stop_and_comma",
                   {},
                   "无法连接 https://h.example。请检查 ws://h:1，再试 wss://h、好",
                   "无法连接 中心服务器。请检查 中心服务器，再试 中心服务器、好"},
        RedactCase{"url_host_ends_at_ideographic_space_and_fullwidth_colon",
                   {},
                   "a http://h\u3000b https://h：c",
                   "a 中心服务器\u3000b 中心服务器：c"},
        RedactCase{"url_host_ends_at_brackets_and_symbols",
                   {},
                   "a http://h】b ws://h＝c wss://h〒d https://h｣e",
                   "a 中心服务器】b 中心服务器＝c 中心服务器〒d 中心服务器｣e"},
        RedactCase{"url_host_ends_at_halfwidth_middle_dot", {}, "https://h･x", "中心服务器･x"},
        // A host in other Unicode letters is taken whole, and so are the letters, digits and marks of
        // those blocks and the full-width hyphen and full stop.
        RedactCase{
            "unicode_host_taken_whole",
            {},
            "a https://中心.例子:8443/ws b wss://テスト.example/p c http://ｱｲ.example/x d https://Àcafé.example/y",
            "a 中心服务器/ws b 中心服务器/p c 中心服务器/x d 中心服务器/y"},
        RedactCase{"upper_case_scheme_with_unicode_host", {}, "HTTPS://Ünï.example/p", "中心服务器/p"},
        RedactCase{"fullwidth_host", {}, "dial wss://ｃｅｎｔｅｒ.example/ws ok", "dial 中心服务器/ws ok"},
        RedactCase{"fullwidth_host_with_digits_hyphen_and_dots",
                   {},
                   "无法连接 https://ｍｙ－ｃｅｎｔｅｒ９．ｅｘａｍｐｌｅ（对方拒绝连接）",
                   "无法连接 中心服务器（对方拒绝连接）"},
        RedactCase{"one_fullwidth_letter", {}, "to https://cｅnter.example/p", "to 中心服务器/p"},
        RedactCase{"host_with_iteration_mark", {}, "to https://佐々木.example/p 々", "to 中心服务器/p 々"},
        RedactCase{
            "host_with_ideographic_numbers_and_marks", {}, "to http://〇〡.exa\u302Ample〻/p", "to 中心服务器/p"},
        // The network hints name the declared endpoint; each keeps its text in the log.
        RedactCase{"hint_refused", kEndpoint,
                   "无法连接 "
                   "https://center.example.test:8443（对方拒绝连接）。中心接入服务尚未启动，或服务器防火墙拦截了该端口",
                   "无法连接 中心服务器（对方拒绝连接）。中心接入服务尚未启动，或服务器防火墙拦截了该端口"},
        RedactCase{"hint_timeout", kEndpoint,
                   "连接 https://center.example.test:8443 超时。请确认中心已放行接入端口，且本机能访问外网",
                   "连接 中心服务器 超时。请确认中心已放行接入端口，且本机能访问外网"},
        RedactCase{
            "hint_name_resolution", kEndpoint,
            "域名解析失败（https://center.example.test:8443）。请检查本机 DNS 设置，或改用中心 IP + --ca 方式接入",
            "域名解析失败（中心服务器）。请检查本机 DNS 设置，或改用中心 IP + --ca 方式接入"},
        RedactCase{
            "hint_certificate", kEndpoint,
            "中心证书校验失败（https://center.example.test:8443）。若中心使用自签证书，请用 --ca "
            "指定根证书；否则检查本机系统时间是否正确",
            "中心证书校验失败（中心服务器）。若中心使用自签证书，请用 --ca 指定根证书；否则检查本机系统时间是否正确"},
        RedactCase{
            "hint_other", kEndpoint,
            "无法连接 https://center.example.test:8443。请检查本机网络、代理设置与防火墙（技术细节：bad handshake）",
            "无法连接 中心服务器。请检查本机网络、代理设置与防火墙（技术细节：bad handshake）"},
        RedactCase{"hint_with_undeclared_fullwidth_host",
                   {},
                   "域名解析失败（https://ｃｅｎｔｅｒ．ｅｘａｍｐｌｅ）。请检查本机 DNS 设置",
                   "域名解析失败（中心服务器）。请检查本机 DNS 设置"},
        // Declared endpoint: its WebSocket URL keeps only the path, the address takes the port.
        RedactCase{"ws_url_of_declared_host", kEndpoint, "dial wss://center.example.test:8443/ws/agent ok",
                   "dial 中心服务器/ws/agent ok"},
        RedactCase{"address_with_declared_port", kEndpoint, "peer 10.1.2.3:8443 up", "peer 中心服务器 up"},
        RedactCase{"addresses_at_both_ends", kEndpoint, "10.1.2.3:8443 a:1 10.1.2.4:8443", "中心服务器 a:1 中心服务器"},
        RedactCase{"address_with_other_port", kEndpoint, "peer 10.1.2.3:80 up", "peer 10.1.2.3:80 up"},
        RedactCase{"host_alone", kEndpoint, "resolve center.example.test", "resolve 中心服务器"},
        RedactCase{"host_with_port_text", kEndpoint, "to center.example.test:8443.", "to 中心服务器."},
        RedactCase{"declared_text_is_case_sensitive", kEndpoint, "CENTER.EXAMPLE.TEST", "CENTER.EXAMPLE.TEST"},
        // Local paths: the last name takes blanks and runs to a character a file name cannot hold.
        RedactCase{"path_swallows_rest_of_line", {}, "open C:\\x.log failed", "open 本地路径"},
        RedactCase{"path_stops_at_colon", {}, "open C:\\dir\\x.log: denied", "open 本地路径: denied"},
        RedactCase{"second_path_keeps_its_tail", {}, "copy C:\\a\\b.txt to D:\\c\\d.txt", "copy 本地路径:\\c\\d.txt"},
        RedactCase{"lower_case_drive", {}, "at d:\\Games\\x.exe\tnext", "at 本地路径"},
        RedactCase{"path_stops_at_quote_and_line_break", {}, "f=\"E:\\a b\\c\" g\nrest", "f=\"本地路径\" g\nrest"},
        RedactCase{"drive_needs_word_boundary", {}, "abc:\\x and 1C:\\y", "abc:\\x and 1C:\\y"},
        RedactCase{"invalid_utf8_inside_path", {}, "C:\\a\xff\xfe b", "本地路径"},
        // A path holding a declared host is already gone before the texts are replaced.
        RedactCase{"order_path_first", kEndpoint, "C:\\center.example.test\\x", "本地路径"}),
    [](const ::testing::TestParamInfo<RedactCase>& info) { return std::string(info.param.name); });

TEST(Redact, LongLineStaysOneMatch) {
  // A 64 KiB last name: RE2 matches it without backtracking or deep recursion.
  const std::string line = "open C:\\" + std::string(64 * 1024, 'a') + " tail";
  EXPECT_EQ(Redact(line, {}), "open 本地路径");
  const std::string urls = [] {
    std::string s;
    while (s.size() < 64 * 1024) s += "http://h.example/p 10.0.0.1:8443 ";
    return s;
  }();
  const std::string redacted = Redact(urls, WithDeclared({}, kEndpoint));
  EXPECT_EQ(redacted.find("h.example"), std::string::npos);
  EXPECT_EQ(redacted.find("10.0.0.1"), std::string::npos);
}

struct DeclareCase {
  const char* name;
  std::vector<std::string> declared;
  std::vector<std::string> texts;  // longest first; equal lengths in the order given here
  std::vector<std::string> ports;
};

class DeclareTable : public ::testing::TestWithParam<DeclareCase> {};

TEST_P(DeclareTable, Declares) {
  const DeclareCase& c = GetParam();
  const Sensitive got = WithDeclared({}, c.declared);
  EXPECT_EQ(got.texts, c.texts);
  EXPECT_EQ(got.ports, c.ports);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeclareTable,
    ::testing::Values(
        DeclareCase{"https_endpoint", {"https://h.test:8443"}, {"h.test:8443", "h.test"}, {"8443"}},
        DeclareCase{"ws_url_with_path", {"wss://h.test:8443/ws/agent"}, {"h.test:8443/ws/agent", "h.test"}, {}},
        DeclareCase{"blanks_then_ws", {"http:// ws://h.test "}, {"h.test"}, {}},
        DeclareCase{"plain_host", {" h.test "}, {"h.test"}, {}},
        DeclareCase{"empty_and_blank_skipped", {"", "   ", "https://"}, {}, {}},
        DeclareCase{"bracketed_ipv6", {"[::1]:9000", "[::2]"}, {"[::1]:9000", "[::1]", "[::2]"}, {"9000"}},
        DeclareCase{"leading_colon_no_split", {":8443"}, {":8443"}, {}},
        DeclareCase{"ports_once_in_first_order",
                    {"a.test:9443", "b.test:8443", "c.test:9443"},
                    {"a.test:9443", "b.test:8443", "c.test:9443", "a.test", "b.test", "c.test"},
                    {"9443", "8443"}},
        DeclareCase{"upper_case_scheme_kept", {"HTTPS://h"}, {"HTTPS://h", "HTTPS"}, {}}),
    [](const ::testing::TestParamInfo<DeclareCase>& info) { return std::string(info.param.name); });

TEST(Declare, AccumulatesAndKeepsLongestFirst) {
  Sensitive s = WithDeclared({}, {"https://h.test:8443"});
  s = WithDeclared(s, {"https://h.test:8443", "https://longer-host.test:443"});
  EXPECT_EQ(s.texts, (std::vector<std::string>{"longer-host.test:443", "longer-host.test", "h.test:8443", "h.test"}));
  EXPECT_EQ(s.ports, (std::vector<std::string>{"8443", "443"}));
  // Longest first matters: the longer text is replaced whole, not through its shorter prefix.
  EXPECT_EQ(Redact("x h.test:8443 y", s), "x 中心服务器 y");
}

// Redaction tries a match only where the text around a ":\\", "://" or ":" allows one to begin, and
// measures a URL's host by hand. On texts made of the pieces that matter to the three patterns, it
// must give what plain left-to-right matching of the patterns over the whole text gives, the URL's
// written here as a pattern over the bytes of UTF-8.
std::string ReplaceAllMatches(const std::string& text, const char* pattern,
                              const std::function<std::string(std::string_view)>& with) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 re(pattern, options);
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    out.append(text, pos, start - pos);
    out += with(std::string_view(match.data(), match.size()));
    pos = start + match.size();
  }
  return out + text.substr(pos);
}

std::string ReferenceRedact(std::string line, const Sensitive& sensitive) {
  line = ReplaceAllMatches(line, R"re((?i)\b[a-z]:\\(?:[^\\/:*?"<>|\r\n]+\\)*[^\\/:*?"<>|\r\n]*)re",
                           [](std::string_view) { return std::string("本地路径"); });
  for (const std::string& text : sensitive.texts) {
    for (std::size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + 15)) {
      line.replace(at, text.size(), "中心服务器");
    }
  }
  // The host, for valid UTF-8: any byte but the ASCII ends and the lead bytes E3 and EF; a character
  // from U+3040 on (E3 81-BF), below U+FF00 (EF 80-BB) or from U+FF80 on (EF BE, EF BF); or one of
  // the characters of U+3000-U+303F and U+FF00-U+FF65 that belong to a host.
  line = ReplaceAllMatches(line,
                           R"re((?i:\b(?:https?|wss?))://(?:[^\s"'<>/\\\xE3\xEF]|\xE3[\x81-\xBF])re"
                           R"re(|\xE3\x80[\x85-\x87\xA1-\xAF\xB1-\xB5\xB8-\xBC]|\xEF[\x80-\xBB\xBE\xBF])re"
                           R"re(|\xEF\xBC[\x8D\x8E\x90-\x99\xA1-\xBA]|\xEF\xBD[\x81-\x9A\xA6-\xBF])+)re",
                           [](std::string_view) { return std::string("中心服务器"); });
  return ReplaceAllMatches(line, R"re(\b\d{1,3}(?:\.\d{1,3}){3}:\d{2,5}\b)re", [&](std::string_view address) {
    const std::string port(address.substr(address.rfind(':') + 1));
    const bool declared = std::find(sensitive.ports.begin(), sensitive.ports.end(), port) != sensitive.ports.end();
    return declared ? std::string("中心服务器") : std::string(address);
  });
}

TEST(Redact, AgreesWithPlainMatchingOfThePatterns) {
  const Sensitive sensitive = WithDeclared({}, {"https://h.test:8443"});
  const std::vector<std::string> pieces = {
      "1",      "12",    "123",  "1234", ".",      ":",       ":8443", ":80", "C:\\",  "c:\\", "\\", "/",
      "://",    "https", "http", "wss",  "ws",     "HTTP",    "x",     "_",   " ",     "\"",   "中", "\xff",
      "h.test", "a b",   "\n",   "*",    "'",      "9.9.9.9", "ｃ",    "９",  "．",    "－",   "々", "〇",
      "（",     "。",    "、",   "：",   "\u3000", "｣",       "･",     "ｱ",   "\uFF5E"};
  std::uint32_t seed = 7;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const std::uint32_t count = next(14);
    for (std::uint32_t i = 0; i < count; ++i) line += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
    ASSERT_EQ(Redact(line, sensitive), ReferenceRedact(line, sensitive)) << line;
  }
}

// The escaping checks sixteen bytes at a time: a control byte at any offset of a block, and bytes that
// only look close to one (0x20, 0x7e, 0x80 and above), must each be treated as on their own.
TEST(EscapeControls, EveryByteAtEveryOffset) {
  const auto expected = [](unsigned char c) -> std::string {
    if (c == '\r') return "\\r";
    if (c == '\n') return "\\n";
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xf];
    }
    return std::string(1, static_cast<char>(c));
  };
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(17, 'a');
      text[at] = static_cast<char>(c);
      const std::string want = text.substr(0, at) + expected(static_cast<unsigned char>(c)) + text.substr(at + 1);
      ASSERT_EQ(EscapeControls(text), want) << "byte " << c << " at " << at;
    }
  }
  std::string appended = "kept ";
  AppendEscaped(appended, "a\nb");
  EXPECT_EQ(appended, "kept a\\nb");
}

struct CapCase {
  const char* name;
  std::string value;
  std::size_t limit;
  std::string want;
};

class CapTable : public ::testing::TestWithParam<CapCase> {};

TEST_P(CapTable, CutsLongValues) {
  const CapCase& c = GetParam();
  EXPECT_EQ(CapValue(c.value, c.limit, WithDeclared({}, kEndpoint)), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapTable,
    ::testing::Values(CapCase{"within_the_limit", "abcd", 4, "abcd"},
                      CapCase{"one_byte_over", "abcde", 4, "abcd…(共 5 字节)"},
                      // "中" is three bytes: a cut inside it keeps the characters before it whole.
                      CapCase{"cut_inside_a_character", "中中中", 4, "中…(共 9 字节)"},
                      CapCase{"cut_after_a_character", "中中中", 6, "中中…(共 9 字节)"},
                      // A center address across the cut is hidden whole, not cut into a fragment that stays.
                      CapCase{"address_across_the_cut", "xx center.example.test yy", 8, "xx 中…(共 25 字节)"},
                      CapCase{"path_across_the_cut", "at C:\\Users\\name\\secret.txt", 6, "at 本…(共 27 字节)"}),
    [](const ::testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

TEST(EscapeControls, EscapesLineBreaksAndControlsButNotTabOrBackslash) {
  EXPECT_EQ(EscapeControls("a\r\nb\x01\x1f\x7f\tc\\d 中"), "a\\r\\nb\\x01\\x1f\\x7f\tc\\d 中");
  EXPECT_EQ(EscapeControls("plain"), "plain");
}

}  // namespace
}  // namespace ov::logx::detail
