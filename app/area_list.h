// The areas to process: command-line paths, the Squish echo areas of a
// configuration file, and the tags of an echo toss log.
#ifndef TRESSEL_AREA_LIST_H_
#define TRESSEL_AREA_LIST_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct AreaEntry {
  std::string tag;           // echo tag from the configuration; empty for a path
  std::string path;          // base path without a .SQ? extension; no wildcards
  int32_t updatedCount = 0;  // headers rewritten by the linking pass

  // The tag when it is not empty, else the path.
  const std::string& DisplayName() const;
};

// All comparisons of paths and tags ignore the case of ASCII letters and
// compare whole texts. Paths are unique in the list and so are tags in the
// tag list; the first entry added for a path keeps its tag.
class AreaList {
 public:
  // Runs one area for ProcessAreas: the linking pass in the program, a
  // stand-in in tests. True when the area was opened.
  using LinkPass = std::function<bool(AreaEntry& entry, int width)>;

  // tag may be null (an empty tag). A path ending in ".SQ?" (any case, any
  // fourth character) loses that extension; a path that is empty, already
  // listed or still holds '*' or '?' is dropped without a message.
  void AddArea(const char* tag, const char* path);
  AreaEntry* FindAreaByPath(const std::string& path);
  AreaEntry* FindAreaByTag(const std::string& tag);
  void AddTag(const std::string& tag);
  bool HasTag(const std::string& tag) const;

  // Runs pass over the areas to process: the toss-log tags in their order
  // after /F, else every entry in list order. Prints a dot per opened area
  // and a closing line break unless verbose.
  void ProcessAreas(const LinkPass& pass);
  // The longest DisplayName over the whole list; 0 for an empty list.
  int NameWidth() const;

  // Entries and tags are added only through AddArea and AddTag.
  std::vector<AreaEntry>& entries() { return entries_; }
  const std::vector<std::string>& tags() const { return tags_; }

 private:
  std::vector<AreaEntry> entries_;
  std::vector<std::string> tags_;
};

// The process-wide area list.
extern AreaList areaList;

// a with a final ".SQ?" extension removed (as AddArea does), else a as is.
std::string StripAreaExtension(const std::string& path);

// Both readers open the file under the name that the library finds for it
// (MbFindPath: in another letter case when the spelling given does not
// exist), print their failures ("Can't open file", "Can't read file",
// "Line %d is too long in file", naming the file as given) and return
// false; what they added before a failure stays in the list. A line may
// hold at most 1022 characters before its line end; a CR right before the
// LF is dropped.
bool ReadSquishConfig(const char* file);
bool ReadTossLog(const char* file);

// The same readers over a stream opened by the caller, who closes it; name
// stands for the file in the messages.
bool ReadSquishConfigStream(std::FILE* in, const char* name);
bool ReadTossLogStream(std::FILE* in, const char* name);

#endif  // TRESSEL_AREA_LIST_H_
