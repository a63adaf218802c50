// The source folders are layers: a file may include headers of its own
// folder and of the folders below it, never of a later one. Reads every
// source file of the library and checks each project include.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

const std::map<std::string, int>& LayerRank() {
  static const std::map<std::string, int> rank = {
      {"util", 0}, {"settings", 1}, {"data", 2}, {"dp", 3},    {"prior", 4},
      {"result", 5}, {"sampler", 6}, {"evo", 7}, {"driver", 8}};
  return rank;
}

}  // namespace

TEST(Layering, NoIncludeAgainstTheLayerOrder) {
  namespace fs = std::filesystem;
  const fs::path root = KOVA_SOURCE_DIR;
  int filesRead = 0;
  for (const auto& [folder, rank] : LayerRank()) {
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp") continue;
      ++filesRead;
      std::ifstream in(entry.path());
      std::string line;
      int lineNo = 0;
      while (std::getline(in, line)) {
        ++lineNo;
        const std::string directive = "#include \"";
        if (line.rfind(directive, 0) != 0) continue;
        const std::string target = line.substr(directive.size());
        const std::string targetFolder = target.substr(0, target.find('/'));
        const auto it = LayerRank().find(targetFolder);
        const std::string where = folder + "/" + entry.path().filename().string() + ":" +
                                  std::to_string(lineNo) + " " + line;
        ASSERT_NE(it, LayerRank().end()) << where << " includes outside the layers";
        EXPECT_LE(it->second, rank) << where << " includes a later layer";
      }
    }
  }
  EXPECT_GT(filesRead, 20);
}
