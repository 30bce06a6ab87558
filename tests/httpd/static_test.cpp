#include "httpd/static.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "httpd/client.h"
#include "testutil/testutil.h"

namespace ov::httpd {
namespace {

using httpdtest::Answer;
using httpdtest::RawClient;
using namespace std::string_literals;

TEST(Static, DetectContentTypeTable) {
  struct Case {
    std::string data, type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  \n<!doctype html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},    // no end of the tag
      {"<htmlx>", "text/plain; charset=utf-8"},  // another tag
      {"<p class=x>", "text/html; charset=utf-8"},
      {"\t<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00isomavc1"s,
       "application/octet-stream"},  // no "mp4" brand
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"wOF2", "font/woff2"},
      {"plain words\r\n", "text/plain; charset=utf-8"},
      {"text then \x01 binary", "application/octet-stream"},
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},  // past the 512 bytes looked at
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << testing::PrintToString(c.data);
}

TEST(Static, ParseRangeTable) {
  struct Case {
    std::string header;
    std::uint64_t size;
    std::string want;  // "start+length ..." or the error
  } cases[] = {
      {"", 10, ""},
      {"bytes=0-4", 10, "0+5"},
      {"bytes=5-", 10, "5+5"},
      {"bytes=-3", 10, "7+3"},
      {"bytes=-30", 10, "0+10"},
      {"bytes=8-20", 10, "8+2"},
      {"bytes= 0-0 , 2-3,", 10, "0+1 2+2"},
      {"bytes=0-1,20-30", 10, "0+2"},
      {"bytes=10-", 10, "invalid range: failed to overlap"},
      {"bytes=-0", 10, "invalid range: failed to overlap"},
      {"bytes=0-", 0, "invalid range: failed to overlap"},
      {"bytes=5-4", 10, "invalid range"},
      {"bytes=a-", 10, "invalid range"},
      {"bytes=--1", 10, "invalid range"},
      {"bytes=1", 10, "invalid range"},
      {"items=0-1", 10, "invalid range"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<ByteRange>> r = ParseRange(c.header, c.size);
    std::string got;
    if (!r) {
      got = r.error().Message();
    } else {
      for (const ByteRange& b : *r)
        got += (got.empty() ? "" : " ") + std::to_string(b.start) + "+" + std::to_string(b.length);
    }
    EXPECT_EQ(got, c.want) << c.header;
  }
}

TEST(Static, HttpDates) {
  const auto t = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(HttpDate(t + std::chrono::milliseconds(900)), "Mon, 02 Jan 2006 15:04:05 GMT");
  for (const char* text :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    const auto parsed = ParseHttpDate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, t) << text;
  }
  EXPECT_FALSE(ParseHttpDate("yesterday"));
  EXPECT_FALSE(ParseHttpDate("Mon, 02 Jan 2006 15:04:05 GMT junk"));
  // Dates beyond the clock's range are held at its ends: later (earlier) than any file, and written
  // back without overflow.
  const auto far = ParseHttpDate("Sun, 06 Nov 8994 08:49:37 GMT");
  ASSERT_TRUE(far);
  EXPECT_GT(*far, std::chrono::system_clock::from_time_t(4102444800));  // 2100-01-01
  EXPECT_EQ(HttpDate(*far).substr(12, 4), "2262");
  const auto early = ParseHttpDate("Sun Nov  6 08:49:37 1000");
  ASSERT_TRUE(early);
  EXPECT_LT(*early, std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(HttpDate(*early).substr(12, 4), "1677");
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("asset");
    std::ofstream(path_, std::ios::binary) << content_;
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    Options o;
    o.listen = "127.0.0.1:0";
    o.threads = 2;
    Result<std::unique_ptr<Server>> s = Listen(o, [this](const ExchangePtr& ex) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      ServeFile(ex, fd, {{"Cache-Control", "no-cache"}});
    });
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  Answer ask(std::string method, std::string headers) {
    RawClient c(server_->Port());
    c.headOnly = method == "HEAD";
    EXPECT_TRUE(c.Send(method + " /f HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n"));
    std::optional<Answer> a = c.Read();
    EXPECT_TRUE(a);
    return a.value_or(Answer{});
  }
  static std::string header(const Answer& a, const std::string& name) {
    const auto it = a.headers.find(name);
    return it == a.headers.end() ? "<none>" : it->second;
  }

  static constexpr time_t kMtime = 1136214245;
  const std::string kDate = "Mon, 02 Jan 2006 15:04:05 GMT";
  testutil::TempDir dir_;
  std::string path_;
  std::string content_ = "\x89PNG\r\n\x1A\n" + std::string("0123456789abcdefghij");
  std::unique_ptr<Server> server_;
};

TEST_F(ServeFileTest, WholeFileWithTypeDateAndRanges) {
  const Answer a = ask("GET", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, content_);
  EXPECT_EQ(header(a, "content-type"), "image/png");
  EXPECT_EQ(header(a, "last-modified"), kDate);
  EXPECT_EQ(header(a, "accept-ranges"), "bytes");
  EXPECT_EQ(header(a, "cache-control"), "no-cache");
  EXPECT_EQ(header(a, "content-length"), std::to_string(content_.size()));

  const Answer head = ask("HEAD", "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(header(head, "content-length"), std::to_string(content_.size()));
  EXPECT_EQ(header(head, "content-type"), "image/png");
}

TEST_F(ServeFileTest, RangesAnswerTheirBytes) {
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=8-11", 206, "0123", "bytes 8-11/28"},
      {"bytes=-2", 206, "ij", "bytes 26-27/28"},
      {"bytes=100-", 416, "invalid range: failed to overlap\n", "bytes */28"},
      {"bytes=z", 416, "invalid range\n", "<none>"},
      {"bytes=0-20,5-25", 200, content_, "<none>"},  // more bytes than the file has: the whole file
  };
  for (const Case& c : cases) {
    const Answer a = ask("GET", "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(header(a, "content-range"), c.contentRange) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(header(a, "content-type"), "image/png") << c.range;
    }
  }

  const Answer multi = ask("GET", "Range: bytes=0-1,-3\r\n");
  EXPECT_EQ(multi.status, 206);
  const std::string type = header(multi, "content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/28\r\nContent-Type: image/png\r\n\r\n" +
                            content_.substr(0, 2) + "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 25-27/28\r\nContent-Type: image/png\r\n\r\nhij\r\n--" + boundary +
                            "--\r\n");
}

TEST_F(ServeFileTest, ConditionalRequests) {
  struct Case {
    std::string method, headers;
    int status;
    bool body;
  } cases[] = {
      {"GET", "If-Modified-Since: " + kDate + "\r\n", 304, false},
      {"HEAD", "If-Modified-Since: " + kDate + "\r\n", 304, false},
      {"GET", "If-Modified-Since: Mon, 02 Jan 2006 15:04:04 GMT\r\n", 200, true},
      {"GET", "If-Modified-Since: garbage\r\n", 200, true},
      {"POST", "If-Modified-Since: " + kDate + "\r\n", 200, true},
      {"GET", "If-None-Match: *\r\n", 304, false},
      {"GET", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + kDate + "\r\n", 200, true},  // tags first
      {"GET", "If-Match: \"x\"\r\n", 412, false},
      {"GET", "If-Match: *\r\n", 200, true},
      {"GET", "If-Unmodified-Since: Mon, 02 Jan 2006 15:04:04 GMT\r\n", 412, false},
      {"GET", "If-Unmodified-Since: " + kDate + "\r\n", 200, true},
      {"GET", "Range: bytes=0-1\r\nIf-Range: " + kDate + "\r\n", 206, true},
      {"GET", "Range: bytes=0-1\r\nIf-Range: Mon, 02 Jan 2006 15:04:06 GMT\r\n", 200, true},
      {"GET", "Range: bytes=0-1\r\nIf-Range: \"tag\"\r\n", 200, true},
  };
  for (const Case& c : cases) {
    const Answer a = ask(c.method, c.headers);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.headers;
    EXPECT_EQ(!a.body.empty(), c.body) << c.method << " " << c.headers;
    if (c.status == 304) {
      EXPECT_EQ(header(a, "content-type"), "<none>");
      EXPECT_EQ(header(a, "last-modified"), kDate);
    }
  }
}

}  // namespace
}  // namespace ov::httpd
