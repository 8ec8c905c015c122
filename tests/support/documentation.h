// The project's documentation as the tests read it: README.md, then docs/*.md by name. Tests
// that check a documented example or fact go through this list, so that text moved from one
// document to another is still found and still checked.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Paths relative to the repository's root.
inline std::vector<std::string> documentationFiles(const std::string& root) {
  std::vector<std::string> docs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/docs", ec)) {
    if (entry.path().extension() == ".md")
      docs.push_back("docs/" + entry.path().filename().string());
  }
  std::sort(docs.begin(), docs.end());
  docs.insert(docs.begin(), "README.md");
  return docs;
}

inline std::string readDocument(const std::string& root, const std::string& name) {
  std::ifstream in(root + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support
