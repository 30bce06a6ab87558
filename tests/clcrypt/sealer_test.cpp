/*
 * Tests Sealer, the object form of line encryption that keeps a passphrase, hands out nonces from
 * a pool and reuses keyed cipher contexts. The tests check that its lines interoperate with the
 * one-call functions and that nonces stay unique across pool refills. They also check that a
 * forked child never repeats nonces pooled in its parent, and that concurrent sealing and opening,
 * mixed with failed openings, still gives correct text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "clcrypt/clcrypt.h"

namespace ov::clcrypt {
namespace {

// The first 12 decoded bytes of a line are its nonce.
std::string NonceOf(const std::string& line) { return encoding::Base64Decode(line).value().substr(0, 12); }

TEST(Sealer, AgreesWithTheOneCallForms) {
  const Sealer sealer("pw");
  // A copy opens lines sealed by the free function, so copying keeps the passphrase usable.
  const Sealer copy = sealer;
  EXPECT_EQ(DecryptLine("pw", sealer.EncryptLine("from the sealer").value()).value(), "from the sealer");
  EXPECT_EQ(copy.DecryptLine(EncryptLine("pw", "from the function").value()).value(), "from the function");
  Result<std::string> wrong = Sealer("other").DecryptLine(sealer.EncryptLine("x").value());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "clcrypt: 解密失败（口令不符或文件损坏）: cipher: message authentication failed");
}

// Enough lines to use up several batches of pooled nonces.
TEST(Sealer, EveryLineGetsANonceOfItsOwn) {
  const Sealer sealer("pw");
  std::set<std::string> nonces;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = "line " + std::to_string(i);
    const std::string line = sealer.EncryptLine(text).value();
    ASSERT_EQ(sealer.DecryptLine(line).value(), text);
    nonces.insert(NonceOf(line));
  }
  // 1000 lines give 1000 distinct nonces.
  EXPECT_EQ(nonces.size(), 1000u);
}

// A child process must not hand out the nonces its parent still holds in its pool.
TEST(Sealer, AForkedChildDrawsOtherNonces) {
  const Sealer sealer("pw");
  (void)sealer.EncryptLine("first").value();
  (void)sealer.EncryptLine("second").value();  // the pool is filled from here on
  int fds[2];
  // O_CLOEXEC keeps the pipe from leaking into any program started later.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string nonces;
    for (int i = 0; i < 5; ++i) nonces += NonceOf(sealer.EncryptLine("child").value());
    // _exit skips destructors and test teardown in the child; the exit status is 0 only if all 60
    // bytes were written.
    _exit(::write(fds[1], nonces.data(), nonces.size()) == static_cast<ssize_t>(nonces.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // Five nonces of 12 bytes each make 60 bytes.
  std::string fromChild(60, '\0');
  std::size_t got = 0;
  // A pipe read can return fewer bytes than asked, so reading loops until 60 bytes arrive or EOF
  // or an error, and the size is checked afterwards.
  while (got < fromChild.size()) {
    const ssize_t n = ::read(fds[0], fromChild.data() + got, fromChild.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, fromChild.size());
  std::set<std::string> parent;
  for (int i = 0; i < 5; ++i) parent.insert(NonceOf(sealer.EncryptLine("parent").value()));
  // None of the five nonces the parent draws after the fork may equal one the child used.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(parent.contains(fromChild.substr(i * 12, 12))) << i;
}

// The sealer reuses its keyed cipher contexts: lines sealed and opened from several threads at once,
// with failed openings (a damaged tag, another passphrase) in between, all come out right.
TEST(Sealer, ReusedContextsStayCorrectAcrossThreadsAndFailures) {
  const Sealer sealer("pw");
  const std::string foreign = Sealer("other").EncryptLine("foreign").value();
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Lengths cycle through 0 to 299 via i*7%300, with a letter per thread and the index as a
        // suffix, so every text is distinct.
        const std::string text = std::string(static_cast<std::size_t>(i * 7 % 300), 'a' + t) + std::to_string(i);
        std::string line = sealer.EncryptLine(text).value();
        // On every third iteration, a line sealed under another passphrase must fail to open;
        // opening it counts as wrong.
        if (i % 3 == 0 && sealer.DecryptLine(foreign)) ++wrong[t];
        if (i % 5 == 0) {
          std::string damaged = encoding::Base64Decode(line).value();
          // The last byte belongs to the tag.
          damaged.back() ^= 1;
          if (sealer.DecryptLine(encoding::Base64Encode(damaged))) ++wrong[t];
        }
        // value_or("") turns a failed opening into a mismatch, instead of stopping the thread.
        if (sealer.DecryptLine(line).value_or("") != text) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace ov::clcrypt
