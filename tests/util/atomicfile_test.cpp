// The atomic writer: a set reaches its names only when committed, a failed
// write leaves every file as it was and no temporary behind, a commit cut
// short is completed by the next start, and an append is whole or absent.
#include "util/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/failure.h"
#include "tests/tempdir.h"
#include "util/error.h"

namespace fs = std::filesystem;

namespace {

std::function<void(std::ostream&)> Text(const std::string& text) {
  return [text](std::ostream& out) { out << text; };
}


std::size_t HiddenFiles() {
  std::size_t n = 0;
  for (const auto& [name, text] : Snapshot()) n += name[0] == '.';
  return n;
}

}  // namespace

TEST(FileSet, ReplacesItsFilesOnlyWhenCommitted) {
  TempDir dir;
  WriteFile("a.txt", "old a");
  WriteFile("b.txt", "old b");
  fs::permissions("a.txt", fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read);
  const auto before = Snapshot();
  {
    FileSet set;
    set.Write("a.txt", Text("first a"));
    set.Write("b.txt", Text("new b"));
    set.Write("c.txt", Text("new c"));
    // Written again (the search's list is, every cycle): the later text wins.
    set.Write("a.txt", Text("new a"));
    EXPECT_EQ(HiddenFiles(), 3u);
    auto visible = Snapshot();
    for (auto it = visible.begin(); it != visible.end();)
      it = it->first[0] == '.' ? visible.erase(it) : std::next(it);
    EXPECT_EQ(visible, before);
    set.Commit();
    EXPECT_TRUE(set.Empty());
  }
  const std::map<std::string, std::string> after = {
      {"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}};
  EXPECT_EQ(Snapshot(), after);
  EXPECT_EQ(fs::status("a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A set dropped without its commit leaves no trace.
  { FileSet set; set.Write("a.txt", Text("never")); }
  EXPECT_EQ(Snapshot(), after);
}

TEST(FileSet, NamesThatAreNotPlainFiles) {
  TempDir dir;
  // A link is replaced by the file: what it names is never written.
  fs::create_directory("elsewhere");
  WriteFile("elsewhere/target.txt", "old");
  fs::create_symlink("elsewhere/target.txt", "link.txt");
  FileSet set;
  set.Write("link.txt", Text("new"));
  set.Commit();
  EXPECT_FALSE(fs::is_symlink("link.txt"));
  EXPECT_EQ(ReadFile("link.txt"), "new");
  EXPECT_EQ(ReadFile("elsewhere/target.txt"), "old");
  // A device or a pipe is refused: renaming over it would replace it, and
  // writing into a pipe would wait for a reader.
  mkfifo("pipe.txt", 0600);
  for (const std::string name : {"/dev/null", "pipe.txt"})
    EXPECT_EQ(Failure([&] { set.Write(name, Text("x")); }),
              "Failed to create file " + name + ": it is not a regular file\n");
  EXPECT_EQ(HiddenFiles(), 0u);
}

TEST(FileSet, FailedWriteLeavesEveryFileAsItWas) {
  struct Case {
    const char* what;
    std::string name;
    std::function<void()> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"full disk", "b.txt", [] {}, "Failed to write file b.txt\n"},
      {"missing directory", "none/b.txt", [] {}, "Failed to create file none/b.txt\n"},
      {"directory in the way", "d.txt", [] { fs::create_directory("d.txt"); },
       "Failed to create file d.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile("a.txt", "old a");
    WriteFile("b.txt", "old b");
    c.arrange();
    const auto before = Snapshot();
    FileSet set;
    set.Write("a.txt", Text("new a"));
    {
      // Roomy for a.txt's temporary, too small for b.txt's text.
      FileSizeLimit disk(64);
      EXPECT_EQ(Failure([&] { set.Write(c.name, Text(std::string(1000, 'x'))); }), c.line);
    }
    EXPECT_TRUE(set.Empty());
    set.Commit();
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST(FileSet, CommitCutShortIsCompletedByTheNextStart) {
  struct Case {
    const char* blocked;  // the name whose rename fails
    std::string line;
    std::map<std::string, std::string> left;  // the files the failed commit leaves
    bool recorded;  // part of the set is in place, the rest in the record
  };
  const std::vector<Case> cases = {
      {"mA.txt", "Failed to replace file mA.txt\n", {{"mBz.txt", "old b"}, {"mF.txt", "old c"}},
       false},
      {"mBz.txt", "Failed to replace file mBz.txt; the next run in this directory completes the "
                  "result set\n",
       {{"mA.txt", "new a"}, {"mF.txt", "old c"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    TempDir dir;
    const std::vector<std::string> names = {"mA.txt", "mBz.txt", "mF.txt"};
    const std::string tags = "abc";
    for (std::size_t i = 0; i < names.size(); ++i)
      WriteFile(names[i], std::string("old ") + tags[i]);
    // A result file of an earlier set that this one does not write.
    WriteFile("mX.txt", "stale");
    FileSet set;
    for (std::size_t i = 0; i < names.size(); ++i)
      set.Write(names[i], Text(std::string("new ") + tags[i]));
    set.Claim(".");
    // A directory that appears after the file was written: its rename fails,
    // as a rename cut short by a kill would leave the rest undone.
    fs::remove(c.blocked);
    fs::create_directories(std::string(c.blocked) + "/inside");
    EXPECT_EQ(Failure([&] { set.Commit(); }), c.line);
    for (const auto& [name, text] : c.left) EXPECT_EQ(ReadFile(name), text) << name;
    EXPECT_EQ(ReadFile("mX.txt"), "stale");

    EXPECT_EQ(fs::exists(kCommitRecord), c.recorded);
    if (!c.recorded) {
      EXPECT_EQ(HiddenFiles(), 0u);
      EXPECT_FALSE(CompleteInterruptedCommit());
      continue;
    }
    fs::remove_all(c.blocked);
    EXPECT_TRUE(CompleteInterruptedCommit());
    const std::map<std::string, std::string> done = {
        {"mA.txt", "new a"}, {"mBz.txt", "new b"}, {"mF.txt", "new c"}};
    EXPECT_EQ(Snapshot(), done);
    EXPECT_FALSE(CompleteInterruptedCommit());
  }
}

// A record is obeyed only as kova writes it: altered, or naming anything but
// kova's own temporaries and result files here, it is refused whole and
// everything it names is left alone.
TEST(FileSet, ForeignCommitRecordIsRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::string record;
    std::string why;
  };
  const std::string rename = "rename\t.mA.txt.kova-tmp-1-0\tmA.txt\n";
  const std::vector<Case> cases = {
      {"no checksum", ".notes.txt.kova-tmp-x\tnotes.txt\n", "its checksum does not match"},
      {"a step added after sealing", SealCommitRecord(rename) + "remove\tmBz.txt\n",
       "its checksum does not match"},
      {"a file that is not kova's", SealCommitRecord("rename\t.notes.txt.kova-tmp-1-0\tnotes.txt\n"),
       "line 2 names notes.txt, which is not a result file of kova"},
      {"another directory", SealCommitRecord("rename\t/tmp/.mA.txt.kova-tmp-1-0\t/tmp/mA.txt\n"),
       "line 2 names /tmp/mA.txt, which is not a result file of kova"},
      {"a step up", SealCommitRecord("remove\tchain1/../notes.txt\n"),
       "line 2 names chain1/../notes.txt, which is not a result file of kova"},
      {"a temporary not named as kova names them",
       SealCommitRecord("rename\tnotes.txt\tmA.txt\n"),
       "line 2 names notes.txt, which is not kova's temporary for mA.txt"},
      {"a directory that is no chain's", SealCommitRecord(rename + "rmdir\tdata\n"),
       "line 3 names data, which is not a chain directory of kova"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile("notes.txt", "precious");
    WriteFile(".notes.txt.kova-tmp-x", "evil");
    WriteFile(".notes.txt.kova-tmp-1-0", "evil");
    WriteFile(".mA.txt.kova-tmp-1-0", "new");
    WriteFile("mA.txt", "old");
    WriteFile("mBz.txt", "old");
    fs::create_directory("data");
    WriteFile(kCommitRecord, c.record);
    const auto before = Snapshot();
    EXPECT_EQ(Failure([] { CompleteInterruptedCommit(); }),
              "The record of an interrupted commit, .kova-commit, is not one kova wrote (" +
                  c.why +
                  "); it and the files it names are left as they are: remove it if no kova run "
                  "was interrupted in this directory\n");
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(fs::is_directory("data"));
  }
}

TEST(AppendWhole, FailedAppendLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string first(100, 'a');
  WriteFile("h.txt", first);
  {
    FileSizeLimit disk(150);
    EXPECT_EQ(Failure([] { AppendWhole("h.txt", std::string(200, 'b')); }),
              "Failed to write file h.txt\n");
    EXPECT_EQ(ReadFile("h.txt"), first);
    AppendWhole("h.txt", "block\n");
  }
  EXPECT_EQ(ReadFile("h.txt"), first + "block\n");
  fs::create_directory("d");
  EXPECT_EQ(Failure([] { AppendWhole("d", "x"); }), "Failed to create file d\n");
}

// Given in pieces, small ones through the buffer and one larger than it,
// the text is appended whole, in order; a text that fails to fit, after
// some of its pieces were written, leaves the file as it was.
TEST(AppendPieces, AppendsTheWholeTextOrNothing) {
  TempDir dir;
  WriteFile("h.txt", "start\n");
  const std::string big(200000, 'b');
  const auto produce = [&](const PieceSink& put) {
    for (int k = 0; k < 1000; ++k) put("ab", 2);
    put(big.data(), big.size());
    put("end\n", 4);
  };
  std::string want = "start\n";
  for (int k = 0; k < 1000; ++k) want += "ab";
  want += big + "end\n";
  AppendPieces("h.txt", produce);
  EXPECT_EQ(ReadFile("h.txt"), want);
  {
    FileSizeLimit disk(static_cast<rlim_t>(want.size()) + 150000);
    EXPECT_EQ(Failure([&] { AppendPieces("h.txt", produce); }), "Failed to write file h.txt\n");
  }
  EXPECT_EQ(ReadFile("h.txt"), want);
}
