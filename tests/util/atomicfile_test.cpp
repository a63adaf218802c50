// The atomic writer: a set reaches its names only when committed, a failed
// write leaves every file as it was and no temporary behind, a commit cut
// short is completed by the next start, and an append is whole or absent.
#include "util/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // A link stays a link and the file it names is replaced.
  fs::create_directory("elsewhere");
  WriteFile("elsewhere/target.txt", "old");
  fs::create_symlink("elsewhere/target.txt", "link.txt");
  FileSet set;
  set.Write("link.txt", Text("through the link"));
  // A device is written in place: renaming over it would replace the device.
  set.Write("/dev/null", Text("discarded"));
  set.Commit();
  EXPECT_TRUE(fs::is_symlink("link.txt"));
  EXPECT_EQ(ReadFile("elsewhere/target.txt"), "through the link");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(HiddenFiles(), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator("elsewhere"), fs::directory_iterator()), 1);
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
      {"a.txt", "Failed to replace file a.txt\n", {{"b.txt", "old b"}, {"c.txt", "old c"}},
       false},
      {"b.txt", "Failed to replace file b.txt; the next run in this directory completes the "
                "result set\n",
       {{"a.txt", "new a"}, {"c.txt", "old c"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    TempDir dir;
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    for (const std::string& name : names) WriteFile(name, "old " + name.substr(0, 1));
    FileSet set;
    for (const std::string& name : names) set.Write(name, Text("new " + name.substr(0, 1)));
    // A directory that appears after the file was written: its rename fails,
    // as a rename cut short by a kill would leave the rest undone.
    fs::remove(c.blocked);
    fs::create_directories(std::string(c.blocked) + "/inside");
    EXPECT_EQ(Failure([&] { set.Commit(); }), c.line);
    for (const auto& [name, text] : c.left) EXPECT_EQ(ReadFile(name), text) << name;

    EXPECT_EQ(fs::exists(kCommitRecord), c.recorded);
    if (!c.recorded) {
      EXPECT_EQ(HiddenFiles(), 0u);
      EXPECT_FALSE(CompleteInterruptedCommit());
      continue;
    }
    // A record names only temporaries beside their files: anything else in
    // it is left alone.
    WriteFile("victim.txt", "mine");
    std::ofstream(kCommitRecord, std::ios::app) << "victim.txt\tc.txt\n";
    fs::remove_all(c.blocked);
    EXPECT_TRUE(CompleteInterruptedCommit());
    const std::map<std::string, std::string> done = {
        {"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}, {"victim.txt", "mine"}};
    EXPECT_EQ(Snapshot(), done);
    EXPECT_FALSE(CompleteInterruptedCommit());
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
