/*
 * Tests the file helpers on host paths: splitting and joining paths, whole-file reads, folder
 * creation, appends, stat queries, removal, descriptor ownership through Fd, atomic replacement,
 * and the refusal to open anything but a regular file for state. Each error is checked by its
 * exact text: the operation, the path and a lower-case system reason. ReplaceAtomic writes a
 * sibling "<path>.tmp" and renames it over the target. The tests for it use concurrent threads,
 * forked writers and a killed writer to show that a reader only ever sees one whole content.
 * testutil's file-size limits drive the full-disk cases.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "testutil/filelimit.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::files {
namespace {

using testutil::ModeOf;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

TEST(FilesHostPathsTest, ABackslashIsPartOfAHostName) {
  // The operations take host paths: no drive letter is mapped and "\\" separates nothing.
  const TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.Join("C:\\a\\b"), 0755));
  EXPECT_TRUE(IsDir(tmp.Join("C:\\a\\b")));
  // Only the whole "C:\a\b" is one entry, so no "C:" entry is made.
  EXPECT_FALSE(Exists(tmp.Join("C:")));
  // A "/" still separates, so x.json lands inside the "C:\a\b" folder made above.
  ASSERT_TRUE(ReplaceAtomic(tmp.Join("C:\\a\\b/x.json"), "{}", 0600));
  EXPECT_EQ(ReadAll(tmp.Join("C:\\a\\b/x.json")), "{}");
}

struct SplitCase {
  const char* path;
  const char* dir;
  const char* base;
};

TEST(FilesPathTest, DirAndBase) {
  // Both "/" and "\" separate. Dir drops the text after the last separator, so "/a/b/" keeps
  // "/a/b", while Base first trims trailing separators and gives "b". Repeated separators before
  // the last element are collapsed, a root such as "/" or "C:\" is kept whole, and an empty path
  // gives "." for both.
  const SplitCase cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt"},
      {"/a/b/", "/a/b", "b"},
      {"/a//b", "/a", "b"},
      {"/a", "/", "a"},
      {"/", "/", "/"},
      {"name", ".", "name"},
      {"rel/name", "rel", "name"},
      {"", ".", "."},
      {"C:\\ProgramData\\lydesk\\x.exe", "C:\\ProgramData\\lydesk", "x.exe"},
      {"C:\\x", "C:\\", "x"},
      {"C:\\", "C:\\", "\\"},
      {"C:/a/b", "C:/a", "b"},
      {"dir\\file", "dir", "file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
  }
}

struct JoinCase {
  const char* dir;
  const char* name;
  const char* joined;
};

TEST(FilesPathTest, JoinUsesTheFoldersSeparator) {
  // Join uses "\" when the folder already contains one and "/" otherwise. It adds none when the
  // folder ends in a separator, and it returns the name alone for an empty folder.
  const JoinCase cases[] = {
      {"C:\\ProgramData", "x.json", "C:\\ProgramData\\x.json"},
      {"C:\\", "x", "C:\\x"},
      {"d:\\data\\", "x", "d:\\data\\x"},
      {"share\\dir", "x", "share\\dir\\x"},
      {"/var/lib", "x", "/var/lib/x"},
      {"/var/lib/", "x", "/var/lib/x"},
      {"/", "x", "/x"},
      {"rel", "x", "rel/x"},
      {"", "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.dir, c.name), c.joined) << c.dir;
}

TEST(FilesReadTest, ReadsWholeFilesAndReportsGoErrors) {
  const TempDir tmp;
  std::string big(200'000, '\0');
  // Each byte is i * 7 cut to a char, so the 200 000 bytes include NULs and vary throughout; a
  // read that stopped early or at a NUL would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteAll(tmp.Join("big"), big);
  EXPECT_EQ(ReadFile(tmp.Join("big")).value(), big);
  WriteAll(tmp.Join("empty"), "");
  EXPECT_EQ(ReadFile(tmp.Join("empty")).value(), "");

  const auto missing = ReadFile(tmp.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + tmp.Join("none") + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsKind(ErrKind::NotFound));

  // Opening a folder succeeds and the read fails, which is why the message says "read" rather than
  // "open".
  const auto folder = ReadFile(tmp.Path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + tmp.Path() + ": is a directory");
}

TEST(FilesMkdirTest, CreatesParentsAndAcceptsExistingFolders) {
  const TempDir tmp;
  const std::string deep = tmp.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(IsDir(deep));
  // Every folder created along the way, not just the last one, takes the given mode.
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0700u);
  // Existing folders, a trailing slash and the temp root itself all succeed.
  EXPECT_TRUE(MkdirAll(deep, 0755));
  EXPECT_TRUE(MkdirAll(tmp.Join("a/b/c/"), 0755));
  EXPECT_TRUE(MkdirAll(tmp.Path(), 0755));
}

// A folder is this user's alone only as a real folder of the effective user that nobody else may write.
TEST(FilesMkdirTest, MakeOwnDirTellsWhetherTheFolderIsOursAlone) {
  const TempDir tmp;
  const std::string fresh = tmp.Join("fresh/own");
  Result<bool> made = MakeOwnDir(fresh);
  ASSERT_TRUE(made) << made.error().Message();
  // The folder was created here, with mode 0700.
  EXPECT_TRUE(*made);
  EXPECT_EQ(ModeOf(fresh), 0700u);

  const std::string open = tmp.Join("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0770), 0);
  const std::string other = tmp.Join("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // Giving the folder to another user needs the privilege to chown, so this test expects to run
  // with it.
  ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
  const std::string link = tmp.Join("link");
  // The link points at a folder that is ours alone, and as a link it must still be refused.
  ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
  // A group-writable folder, a foreign-owned folder and a link each give a successful false rather
  // than an error.
  for (const std::string& refused : {open, other, link}) {
    Result<bool> own = MakeOwnDir(refused);
    ASSERT_TRUE(own) << refused << ": " << own.error().Message();
    EXPECT_FALSE(*own) << refused;
  }

  WriteAll(tmp.Join("file"), "x");
  // A plain file at the path is an error, not false.
  EXPECT_FALSE(MakeOwnDir(tmp.Join("file")));
}

TEST(FilesMkdirTest, AFileInTheWayFails) {
  const TempDir tmp;
  const std::string file = tmp.Join("f");
  WriteAll(file, "x");
  const auto onFile = MkdirAll(file, 0755);
  ASSERT_FALSE(onFile);
  // Folder creation stops at the first component that is not a folder, so the error names the file
  // even when deeper folders were asked for.
  EXPECT_EQ(onFile.error().Message(), "mkdir " + file + ": not a directory");
  const auto below = MkdirAll(file + "/x/y", 0755);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().Message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(ReadAll(file), "x");
}

TEST(FilesWriteTest, WriteTruncatesAndAppendAdds) {
  const TempDir tmp;
  const std::string p = tmp.Join("f");
  ASSERT_TRUE(WriteFile(p, "first line\n", 0600));
  EXPECT_EQ(ModeOf(p), 0600u);
  // Writing again truncates the earlier, longer content.
  ASSERT_TRUE(WriteFile(p, "ab", 0644));
  EXPECT_EQ(ReadAll(p), "ab");
  ASSERT_TRUE(AppendFile(p, "cd", 0644));
  // AppendFile creates a missing file with the given mode.
  ASSERT_TRUE(AppendFile(tmp.Join("new"), "x", 0640));
  EXPECT_EQ(ReadAll(p), "abcd");
  EXPECT_EQ(ReadAll(tmp.Join("new")), "x");
  EXPECT_EQ(ModeOf(tmp.Join("new")), 0640u);
  // WriteFile does not create missing parent folders.
  const auto inMissing = WriteFile(tmp.Join("no/f"), "x", 0600);
  ASSERT_FALSE(inMissing);
  EXPECT_EQ(inMissing.error().Message(), "open " + tmp.Join("no/f") + ": no such file or directory");
}

// One step of a stand-in for writev: write at most `bytes` of what it is given, or fail with `err`
// (0: a write that makes no progress); `intruder` first appends these bytes through a descriptor of
// its own, as another process would.
struct WriteStep {
  std::size_t bytes = 0;
  int err = 0;
  std::string intruder;
};

struct AppendCase {
  const char* name;
  std::vector<WriteStep> steps;  // then the real writev
  std::string error;             // "" when the append succeeds; "@" stands for the path
  std::string left;              // what the append leaves after the file's earlier content
};

// Short writes are continued while they make progress; a failure or a write without progress cuts
// the append's bytes off again, unless another writer appended after them. The append after a
// failure is whole either way.
TEST(FilesAppendTest, AnAppendIsWholeOrCutBack) {
  // The four pieces make the 10 bytes "entry one\n", and steps of 3 + 3 + 4 finish them. In the
  // last case "entr" is written, then the intruder appends "other\n" after it. Cutting "entr" back
  // would also cut the intruder's entry, so it stays.
  const AppendCase cases[] = {
      {"short writes that make progress", {{.bytes = 3}, {.bytes = 3}, {.bytes = 4}}, "", "entry one\n"},
      {"an interrupted write", {{.err = EINTR}, {.bytes = 2}, {.err = EINTR}}, "", "entry one\n"},
      {"a full disk at once", {{.err = ENOSPC}}, "write @: no space left on device", ""},
      {"a full disk after part", {{.bytes = 7}, {.err = ENOSPC}}, "write @: no space left on device", ""},
      {"a full disk across the pieces", {{.bytes = 3}, {.bytes = 5}, {.err = EFBIG}}, "write @: file too large", ""},
      {"a write without progress", {{.bytes = 4}, {.err = 0}}, "write @: short write", ""},
      {"another writer after the torn part",
       {{.bytes = 4}, {.err = ENOSPC, .intruder = "other\n"}},
       "write @: no space left on device",
       "entrother\n"},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp;
    const std::string p = tmp.Join("log");
    WriteAll(p, "before\n");
    const Fd fd(Open(p, O_WRONLY | O_APPEND).value());
    std::size_t next = 0;
    // Stands in for writev: each call uses up one step, and once the steps run out the real writev
    // finishes the append.
    const auto writev = [&](int to, const iovec* parts, int count) -> ssize_t {
      if (next == c.steps.size()) return ::writev(to, parts, count);
      const WriteStep& step = c.steps[next++];
      // The intruder writes through its own descriptor before this step, so its bytes land after
      // whatever the append has written so far.
      if (!step.intruder.empty()) AppendFile(p, step.intruder, 0600).value();
      // A step with no bytes fails: an err of 0 returns 0 (no progress), and any other err is set
      // in errno with -1 returned.
      if (step.bytes == 0) {
        errno = step.err;
        return step.err == 0 ? 0 : -1;
      }
      std::string given;
      // The remaining pieces are flattened so that a short write can stop inside any of them.
      for (int i = 0; i < count; ++i) given.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
      // Writes at most step.bytes of what is left, through the same O_APPEND descriptor.
      return ::write(to, given.data(), std::min(step.bytes, given.size()));
    };
    // An empty piece sits among the others; the expected results show it adds nothing.
    const std::string_view pieces[] = {"entry", "", " one", "\n"};
    Result<void> appended = AppendWholeForTesting(fd.Get(), pieces, p, writev);
    std::string error = c.error;
    // Puts the real path in place of the "@" in the case's text.
    if (const auto at = error.find('@'); at != std::string::npos) error.replace(at, 1, p);
    EXPECT_EQ(appended ? "" : appended.error().Message(), error);
    EXPECT_EQ(ReadAll(p), "before\n" + c.left);
    // The next append on the same descriptor must come out whole after whatever the failed one
    // left.
    ASSERT_TRUE(AppendWhole(fd.Get(), "next\n", p));
    EXPECT_EQ(ReadAll(p), "before\n" + c.left + "next\n");
  }
}

// The same against the kernel: a file that may not grow past its limit takes what fits of the
// append, the next write fails, and the file is cut back; once there is room, appends are whole.
TEST(FilesAppendTest, AppendFileOnAFullDiskLeavesTheFileAsItWas) {
  const TempDir tmp;
  const std::string p = tmp.Join("log");
  WriteAll(p, "before\n");
  // "before\n" is 7 bytes, so only 3 bytes of the 10-byte entry fit under the limit of 10. The
  // return codes 1 to 4 tell which check inside the run failed.
  const int outcome = testutil::RunWithFileSizeLimit(10, [&] {
    Result<void> full = AppendFile(p, "entry one\n", 0600);
    if (full || full.error().Message() != "write " + p + ": file too large") return 1;
    if (ReadAll(p) != "before\n") return 2;
    // Once the limit is lifted, the next append must go through whole.
    if (!testutil::LiftFileSizeLimit()) return 3;
    return AppendFile(p, "next\n", 0600) ? 0 : 4;
  });
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(ReadAll(p), "before\nnext\n");
}

TEST(FilesStatTest, ExistsIsDirFileSize) {
  const TempDir tmp;
  WriteAll(tmp.Join("f"), "12345");
  EXPECT_TRUE(Exists(tmp.Join("f")));
  EXPECT_FALSE(IsDir(tmp.Join("f")));
  EXPECT_TRUE(IsDir(tmp.Path()));
  EXPECT_FALSE(Exists(tmp.Join("none")));
  EXPECT_FALSE(IsDir(tmp.Join("none")));
  // FileSize gives the length in bytes of the 5-byte file.
  EXPECT_EQ(FileSize(tmp.Join("f")).value(), 5);
  const auto size = FileSize(tmp.Join("none"));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().Message(), "stat " + tmp.Join("none") + ": no such file or directory");
}

TEST(FilesStatTest, FreeSpaceComesFromThePathsFileSystem) {
  const TempDir tmp;
  const auto free = FreeSpace(tmp.Path());
  ASSERT_TRUE(free) << free.error().Message();
  // Only a positive amount is checked, since the real free space is unknown.
  EXPECT_GT(*free, 0u);
  const auto missing = FreeSpace(tmp.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "statvfs " + tmp.Join("missing") + ": no such file or directory");
}

TEST(FilesRemoveTest, RemoveRenameChmod) {
  const TempDir tmp;
  WriteAll(tmp.Join("f"), "x");
  ASSERT_TRUE(Rename(tmp.Join("f"), tmp.Join("g")));
  EXPECT_FALSE(Exists(tmp.Join("f")));
  EXPECT_EQ(ReadAll(tmp.Join("g")), "x");
  const auto renameMissing = Rename(tmp.Join("f"), tmp.Join("h"));
  ASSERT_FALSE(renameMissing);
  // The rename message names both paths, separated by a space.
  EXPECT_EQ(renameMissing.error().Message(),
            "rename " + tmp.Join("f") + " " + tmp.Join("h") + ": no such file or directory");

  ASSERT_TRUE(Chmod(tmp.Join("g"), 0604));
  EXPECT_EQ(ModeOf(tmp.Join("g")), 0604u);
  // Chmod on a missing path maps to NotFound.
  EXPECT_EQ(Chmod(tmp.Join("none"), 0600).error().Kind(), ErrKind::NotFound);

  ASSERT_TRUE(Remove(tmp.Join("g")));
  EXPECT_FALSE(Exists(tmp.Join("g")));
  const auto again = Remove(tmp.Join("g"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "remove " + tmp.Join("g") + ": no such file or directory");
  EXPECT_EQ(again.error().Kind(), ErrKind::NotFound);

  ASSERT_TRUE(MkdirAll(tmp.Join("d/e"), 0755));
  // Remove deletes files and empty folders only; a folder with an entry gives "directory not
  // empty".
  const auto notEmpty = Remove(tmp.Join("d"));
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().Message(), "remove " + tmp.Join("d") + ": directory not empty");
  ASSERT_TRUE(Remove(tmp.Join("d/e")));
  ASSERT_TRUE(Remove(tmp.Join("d")));
}

TEST(FilesRemoveAllTest, RemovesTreesWithoutFollowingLinks) {
  const TempDir tmp;
  // Outside the tree: a folder and a file that links inside the tree point at.
  ASSERT_TRUE(MkdirAll(tmp.Join("outside/sub"), 0755));
  WriteAll(tmp.Join("outside/keep"), "keep");
  WriteAll(tmp.Join("outside/sub/keep"), "keep");

  ASSERT_TRUE(MkdirAll(tmp.Join("tree/a/b/c"), 0755));
  WriteAll(tmp.Join("tree/a/file"), "x");
  WriteAll(tmp.Join("tree/a/b/c/file"), "x");
  // A link to a folder, a link to a file, a dangling link and a FIFO: RemoveAll must unlink each
  // one itself rather than enter, follow or open it.
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("outside/keep").c_str(), tmp.Join("tree/filelink").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", tmp.Join("tree/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.Join("tree/a/fifo").c_str(), 0600), 0);

  ASSERT_TRUE(RemoveAll(tmp.Join("tree")));
  EXPECT_FALSE(Exists(tmp.Join("tree")));
  // The files behind the links must be untouched.
  EXPECT_EQ(ReadAll(tmp.Join("outside/keep")), "keep");
  EXPECT_EQ(ReadAll(tmp.Join("outside/sub/keep")), "keep");

  // A link given directly is removed itself, its target stays.
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(tmp.Join("link")));
  struct stat st {};
  // lstat rather than stat, so the check is on the link itself, which must be gone.
  EXPECT_NE(::lstat(tmp.Join("link").c_str(), &st), 0);
  EXPECT_TRUE(IsDir(tmp.Join("outside/sub")));
}

TEST(FilesRemoveAllTest, MissingIsSuccessAndFilesAreRemoved) {
  const TempDir tmp;
  EXPECT_TRUE(RemoveAll(tmp.Join("none")));
  EXPECT_TRUE(RemoveAll(tmp.Join("none/deeper")));
  // An empty path counts as nothing to remove.
  EXPECT_TRUE(RemoveAll(""));
  WriteAll(tmp.Join("f"), "x");
  EXPECT_TRUE(RemoveAll(tmp.Join("f")));
  EXPECT_FALSE(Exists(tmp.Join("f")));
  ASSERT_TRUE(MkdirAll(tmp.Join("d"), 0755));
  // A trailing slash still removes the folder.
  EXPECT_TRUE(RemoveAll(tmp.Join("d/")));
  EXPECT_FALSE(Exists(tmp.Join("d")));
  // The folder itself by "." is refused rather than emptied.
  EXPECT_FALSE(RemoveAll(tmp.Join(".")));
  EXPECT_TRUE(IsDir(tmp.Path()));
}

TEST(FilesOpenTest, DescriptorsAreCloseOnExec) {
  const TempDir tmp;
  auto fd = Open(tmp.Join("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  // The Fd takes ownership and closes the descriptor at the end of the test.
  const Fd owner(*fd);
  // Open sets close-on-exec even though O_CLOEXEC was not in the flags.
  EXPECT_TRUE(::fcntl(owner.Get(), F_GETFD) & FD_CLOEXEC);
  const auto missing = Open(tmp.Join("none"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + tmp.Join("none") + ": no such file or directory");
}

// F_GETFD fails on a descriptor number that is not open, so -1 means closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FilesFdTest, ClosesOnResetMoveAndScopeEnd) {
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    Fd first(a);
    Fd second(b);
    first = std::move(second);  // closes a, takes b
    EXPECT_FALSE(isOpen(a));
    EXPECT_EQ(first.Get(), b);
    // A moved-from Fd is left invalid, so its destructor closes nothing.
    EXPECT_FALSE(second.Valid());
    Fd moved(std::move(first));
    EXPECT_EQ(moved.Get(), b);
    EXPECT_FALSE(first.Valid());
  }
  // Leaving the scope closed b once, through moved; first and second were already empty.
  EXPECT_FALSE(isOpen(b));

  const int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Fd held(c);
  // Release hands back the number without closing it.
  EXPECT_EQ(held.Release(), c);
  EXPECT_FALSE(held.Valid());
  EXPECT_TRUE(isOpen(c));
  // Reset(c) takes c back, and Reset() with no argument closes it.
  held.Reset(c);
  held.Reset();
  EXPECT_FALSE(isOpen(c));
}

TEST(FilesReplaceTest, ReplacesCreatesFoldersAndSetsMode) {
  const TempDir tmp;
  const std::string p = tmp.Join("state/sub/x.json");
  ASSERT_TRUE(ReplaceAtomic(p, "one", 0600));
  EXPECT_EQ(ReadAll(p), "one");
  EXPECT_EQ(ModeOf(p), 0600u);
  // Folders made for the target get mode 0755 whatever the file's own mode is.
  EXPECT_EQ(ModeOf(tmp.Join("state")), 0755u);
  // A temporary left behind with other contents and another mode does not leak into the result.
  WriteAll(p + ".tmp", "leftover leftover leftover");
  ASSERT_EQ(::chmod((p + ".tmp").c_str(), 0666), 0);
  // Mode 0640 differs from both the first write and the leftover, so a mode taken from either one
  // would show.
  ASSERT_TRUE(ReplaceAtomic(p, "two", 0640));
  EXPECT_EQ(ReadAll(p), "two");
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_FALSE(Exists(p + ".tmp"));
  // Empty content gives an empty file.
  ASSERT_TRUE(ReplaceAtomic(p, "", 0600));
  EXPECT_EQ(ReadAll(p), "");
}

TEST(FilesReplaceTest, AFolderThatCannotBeCreatedFailsCleanly) {
  const TempDir tmp;
  WriteAll(tmp.Join("file"), "x");
  const auto r = ReplaceAtomic(tmp.Join("file/sub/x.json"), "data", 0600);
  ASSERT_FALSE(r);
  // Creating the parents fails at "file", the first component that is not a folder, and the file
  // keeps its content.
  EXPECT_EQ(r.error().Message(), "mkdir " + tmp.Join("file") + ": not a directory");
  EXPECT_EQ(ReadAll(tmp.Join("file")), "x");
}

TEST(FilesReplaceTest, AFailedRenameRemovesTheTemporary) {
  const TempDir tmp;
  // The target is a folder with an entry: the rename over it fails.
  const std::string p = tmp.Join("target");
  ASSERT_TRUE(MkdirAll(p + "/entry", 0755));
  const auto r = ReplaceAtomic(p, "data", 0600);
  ASSERT_FALSE(r);
  // Only the word "rename" is checked; the rest of the reason comes from the system.
  EXPECT_NE(r.error().Message().find("rename"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(Exists(p + ".tmp"));
  EXPECT_TRUE(IsDir(p + "/entry"));
}

// A write that the file-size limit cuts short fails and leaves neither the temporary nor a changed
// target.
TEST(FilesReplaceTest, AFailedWriteRemovesTheTemporaryAndKeepsTheTarget) {
  const TempDir tmp;
  const std::string p = tmp.Join("x.json");
  WriteAll(p, "old");
  // The 1000-byte limit stops the 5000-byte write to the temporary. The error names the .tmp path,
  // and the check inside the run confirms that the temporary is already gone there.
  const int outcome = testutil::RunWithFileSizeLimit(1000, [&] {
    const auto r = ReplaceAtomic(p, std::string(5000, 'n'), 0600);
    return !r && r.error().Message() == "write " + p + ".tmp: file too large" && !Exists(p + ".tmp") ? 0 : 1;
  });
  EXPECT_EQ(outcome, 0);
  // The target keeps its old content.
  EXPECT_EQ(ReadAll(p), "old");
  EXPECT_FALSE(Exists(p + ".tmp"));
}

// Whole contents of different lengths, so that a torn or mixed write shows.
std::vector<std::string> wholeContents(int n, std::size_t base) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // Content i is base + i * 1031 copies of one letter followed by "#i"; with base 20000, content
    // 1 is 21031 'B's and then "#1".
    out.emplace_back(base + static_cast<std::size_t>(i) * 1031, static_cast<char>('A' + i % 26));
    out.back() += "#" + std::to_string(i);
  }
  return out;
}

TEST(FilesReplaceTest, ConcurrentWritersInOneProcessLeaveOneWholeContent) {
  const TempDir tmp;
  const std::string p = tmp.Join("shared.json");
  const auto contents = wholeContents(8, 20000);
  const std::set<std::string> valid(contents.begin(), contents.end());
  ASSERT_TRUE(ReplaceAtomic(p, contents[0], 0600));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  // The reader runs until every writer has finished, and a failed read or any content outside the
  // set counts as torn.
  std::jthread reader([&] {
    while (!done) {
      const auto got = ReadFile(p);
      if (!got || !valid.contains(*got)) ++torn;
    }
  });
  {
    // Leaving this block joins every writer jthread, so done is set only after all the writes.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 30; ++i) {
          if (!ReplaceAtomic(p, contents[static_cast<std::size_t>(w)], 0600)) ++failures;
        }
      });
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(valid.contains(ReadAll(p)));
  EXPECT_FALSE(Exists(p + ".tmp"));
}

// Writers in separate processes meet only through the advisory lock on the temporary.
TEST(FilesReplaceTest, ConcurrentWriterProcessesLeaveOneWholeContent) {
  const TempDir tmp;
  const std::string p = tmp.Join("shared.json");
  const auto contents = wholeContents(4, 50000);
  const std::set<std::string> valid(contents.begin(), contents.end());
  ASSERT_TRUE(ReplaceAtomic(p, contents[0], 0600));

  std::vector<pid_t> children;
  for (std::size_t w = 0; w < contents.size(); ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      // Each child goes on after a failure and reports only through its exit status. _exit leaves
      // without running the forked copy's exit handlers.
      for (int i = 0; i < 40; ++i) ok = ReplaceAtomic(p, contents[w], 0600).has_value() && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  int torn = 0;
  std::size_t running = children.size();
  // The parent reads the file between non-blocking waitpid calls until every child is reaped or
  // the deadline passes.
  const testutil::Deadline deadline;
  while (running > 0 && !deadline.Passed()) {
    if (!valid.contains(ReadAll(p))) ++torn;
    for (auto& child : children) {
      int status = 0;
      if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // A reaped child is marked 0 so it is neither waited on again nor reported as late.
        child = 0;
        --running;
      }
    }
  }
  // Any child still nonzero here outlived the deadline.
  for (pid_t child : children) {
    if (child <= 0) continue;
    ADD_FAILURE() << "writer " << child << " did not end in time";
    (void)testutil::ReapChild(child, std::chrono::milliseconds(0));  // kills and reaps it
  }
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(valid.contains(ReadAll(p)));
  EXPECT_FALSE(Exists(p + ".tmp"));
}

TEST(FilesReplaceTest, AWriterKilledMidWriteNeverLeavesAPartialFile) {
  const TempDir tmp;
  const std::string p = tmp.Join("state.json");
  const auto contents = wholeContents(4, 300000);
  const std::set<std::string> valid(contents.begin(), contents.end());
  const std::string initial = "initial";
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(ReplaceAtomic(p, initial, 0600));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never returns; it keeps writing until it is killed.
      for (std::size_t i = 0;; ++i) (void)ReplaceAtomic(p, contents[i % contents.size()], 0600);
    }
    // Wait for the child's first whole write, watch a few more, then kill it wherever it is.
    bool ok = true;
    int changes = 0;
    std::string last = initial;
    const testutil::Deadline deadline;
    // Round r waits for 2 + r changes, so the kill lands later in each of the six rounds.
    while (changes < 2 + round && !deadline.Passed()) {
      const std::string got = ReadAll(p);
      // Apart from the valid contents, only the initial text may be seen; anything else is
      // partial.
      if (got != initial && !valid.contains(got)) {
        ok = false;
        break;
      }
      if (got != last) {
        ++changes;
        last = got;
      }
      ::sched_yield();
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before the checks, so no writer is left running when the takeover below
    // starts.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(ok) << "partial contents seen in round " << round;
    ASSERT_GE(changes, 2 + round) << "the writer stopped writing in round " << round;
    ASSERT_TRUE(valid.contains(ReadAll(p))) << "round " << round;
    // The next writer takes over whatever temporary the killed one left.
    ASSERT_TRUE(ReplaceAtomic(p, contents[0], 0600));
    EXPECT_EQ(ReadAll(p), contents[0]);
    EXPECT_FALSE(Exists(p + ".tmp"));
  }
}

// ---- Regular-file opening of state files -----------------------------------------------------------

enum class Planted { Symlink, DeviceLink, Fifo, Folder };

struct PlantedCase {
  const char* name;
  Planted kind;
  const char* error;  // after "<op> <path>: "
  // The operation named in the message: "open" or "read".
  const char* op;
};

// An ASSERT inside this void helper returns only from the helper, so the test goes on after a
// failed setup and fails at its own checks.
void plant(Planted kind, const std::string& path, const std::string& victim) {
  switch (kind) {
    case Planted::Symlink:
      // The link points at a readable file, so only a refusal of links keeps the read from
      // reaching the victim's content.
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
      break;
    case Planted::DeviceLink:
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
      break;
    case Planted::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Planted::Folder:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
  }
}

// Members are built in declaration order, so tmp_ exists before the two paths are joined from it.
class PlantedStateFile : public ::testing::TestWithParam<PlantedCase> {
 protected:
  TempDir tmp_;
  std::string path_ = tmp_.Join("state.json");
  std::string victim_ = tmp_.Join("victim");
};

// Each of these would, read naively, redirect the read, block it (a FIFO without a writer) or feed it
// without end (/dev/zero): every one fails at once with its own text.
TEST_P(PlantedStateFile, IsRefusedAtOnceForReading) {
  WriteAll(victim_, "victim content");
  plant(GetParam().kind, path_, victim_);
  // The 1 << 20 byte cap plays no part here: each case fails on the kind of file, not on its size.
  Result<std::string> got = ReadRegular(path_, 1 << 20);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), std::string(GetParam().op) + " " + path_ + ": " + GetParam().error);
  // None of them may look like a missing file.
  EXPECT_FALSE(got.error().IsKind(ErrKind::NotFound));
}

// The fourth argument names each instance after its case. The folder fails at "read" and the other
// three fail at "open".
INSTANTIATE_TEST_SUITE_P(Kinds, PlantedStateFile,
                         ::testing::Values(PlantedCase{"symlink", Planted::Symlink, "is a symbolic link", "open"},
                                           PlantedCase{"link_to_dev_zero", Planted::DeviceLink, "is a symbolic link",
                                                       "open"},
                                           PlantedCase{"fifo", Planted::Fifo, "not a regular file", "open"},
                                           PlantedCase{"folder", Planted::Folder, "is a directory", "read"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegularFile, WritingIntoAFifoWithOrWithoutAReaderIsRefused) {
  TempDir tmp;
  const std::string fifo = tmp.Join("log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a reader, a plain write open of a FIFO would block; OpenRegular returns the refusal
  // instead.
  Result<RegularFile> noReader = OpenRegular(fifo, O_WRONLY | O_APPEND | O_CREAT, 0640);
  ASSERT_FALSE(noReader.has_value());
  EXPECT_EQ(noReader.error().Message(), "open " + fifo + ": not a regular file");

  // O_NONBLOCK lets this read end open without a writer. With a reader present, a write open could
  // succeed, and OpenRegular must still refuse it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Fd readerFd(reader);
  Result<RegularFile> withReader = OpenRegular(fifo, O_WRONLY | O_APPEND | O_CREAT, 0640);
  ASSERT_FALSE(withReader.has_value());
  EXPECT_EQ(withReader.error().Message(), "open " + fifo + ": not a regular file");
}

TEST(RegularFile, ReadsWithinTheLimitAndRefusesLargerFiles) {
  TempDir tmp;
  const std::string p = tmp.Join("f");
  WriteAll(p, "12345");
  // The limit is inclusive: 5 bytes pass with a limit of 5 and fail with a limit of 4, and the
  // message names the limit.
  EXPECT_EQ(ReadRegular(p, 5), "12345");
  Result<std::string> over = ReadRegular(p, 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "read " + p + ": file too large (more than 4 bytes)");
  WriteAll(p, "");
  EXPECT_EQ(ReadRegular(p, 4), "");

  Result<std::string> missing = ReadRegular(tmp.Join("missing"), 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsKind(ErrKind::NotFound));
  EXPECT_EQ(missing.error().Message(), "open " + tmp.Join("missing") + ": no such file or directory");
}

TEST(RegularFile, TheOpenedFileBlocksAgainAndCanBeCreated) {
  TempDir tmp;
  const std::string p = tmp.Join("new.log");
  Result<RegularFile> file = OpenRegular(p, O_WRONLY | O_APPEND | O_CREAT, 0640);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  // size is the file's size when it was opened, 0 for a newly created file.
  EXPECT_EQ(file->size, 0);
  // O_NONBLOCK is off on the returned descriptor, so writes through it block as usual.
  EXPECT_EQ(::fcntl(file->fd.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(file->fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
  // The files:: qualifier picks the library's descriptor writer over the testutil WriteAll brought
  // in by the using declaration.
  ASSERT_TRUE(files::WriteAll(file->fd.Get(), "abc", p));
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(ReadAll(p), "abc");

  const int dir = ::open(tmp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Fd dirFd(dir);
  // OpenRegularAt opens a name relative to a folder descriptor. The third argument is the name
  // used in messages, as the link error below shows.
  Result<RegularFile> at = OpenRegularAt(dirFd.Get(), "new.log", "shown");
  ASSERT_TRUE(at.has_value());
  // This ReadRegular overload reads an already opened file, with a limit of 10 bytes.
  EXPECT_EQ(ReadRegular(*at, 10, "shown"), "abc");
  ASSERT_EQ(::symlink(p.c_str(), tmp.Join("link").c_str()), 0);
  Result<RegularFile> link = OpenRegularAt(dirFd.Get(), "link", "shown");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Message(), "open shown: is a symbolic link");
}

TEST(RegularFile, ReplaceAtomicNeverWritesThroughALinkAtTheTemporary) {
  TempDir tmp;
  const std::string p = tmp.Join("identity.json");
  const std::string victim = tmp.Join("victim");
  WriteAll(victim, "keep");
  // A link planted at the temporary's name points at a victim file.
  ASSERT_EQ(::symlink(victim.c_str(), (p + ".tmp").c_str()), 0);
  Result<void> r = ReplaceAtomic(p, "data", 0600);
  ASSERT_FALSE(r.has_value());
  // ReplaceAtomic refuses to open the temporary through the link, leaves the victim as it was and
  // creates no target.
  EXPECT_EQ(r.error().Message(), "open " + p + ".tmp: is a symbolic link");
  EXPECT_EQ(ReadAll(victim), "keep");
  EXPECT_FALSE(Exists(p));
}

}  // namespace
}  // namespace ov::files
