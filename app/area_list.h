// The areas to process: command-line paths, the Squish echo areas of a
// configuration file, and the tags of an echo toss log.
#ifndef TRESSEL_AREA_LIST_H_
#define TRESSEL_AREA_LIST_H_

#include <cstdint>
#include <string>
#include <vector>

struct AreaEntry {
  std::string tag;   // echo tag from the configuration; empty for a path
  std::string path;  // base path without a .SQ? extension; no wildcards
  int32_t updatedCount = 0;  // headers rewritten by the linking pass

  // The tag when it is not empty, else the path.
  const std::string& DisplayName() const;

  // The per-area linking pass (link_pass.cpp): true when the area was
  // opened, false when opening it failed.
  bool LinkArea(int width);
};

class AreaList {
 public:
  void AddArea(const char* tag, const char* path);
  AreaEntry* FindAreaByPath(const std::string& path);
  AreaEntry* FindAreaByTag(const std::string& tag);
  void AddTag(const std::string& tag);
  bool HasTag(const std::string& tag) const;

  void ProcessAreas();
  int NameWidth() const;

  std::vector<AreaEntry>& entries() { return entries_; }
  const std::vector<std::string>& tags() const { return tags_; }

 private:
  std::vector<AreaEntry> entries_;
  std::vector<std::string> tags_;
};

// The process-wide area list.
extern AreaList areaList;

bool ReadSquishConfig(const char* file);
bool ReadTossLog(const char* file);

#endif  // TRESSEL_AREA_LIST_H_
