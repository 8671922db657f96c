// The areas to process: command-line paths, the Squish and JAM echo areas
// of a configuration file, and the tags of an echo toss log.
#ifndef TRESSEL_AREA_LIST_H_
#define TRESSEL_AREA_LIST_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The message base format of an area: named by the configuration, or
// FOUND for a path, whose files tell (see LinkAnyArea).
enum class AreaFormat { FOUND, SQUISH, JAM };

struct AreaEntry {
  std::string tag;   // echo tag from the configuration; empty for a path
  std::string path;  // base path without a .SQ? or JAM extension; no wildcards
  AreaFormat format = AreaFormat::FOUND;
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
  // fourth character), ".JHR", ".JDT", ".JDX" or ".JLR" (any case) loses
  // that extension; a path that is empty, already listed or still holds '*'
  // or '?' is dropped without a message.
  void AddArea(const char* tag, const char* path, AreaFormat format = AreaFormat::FOUND);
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

// path with a final ".SQ?" or JAM extension removed (as AddArea does),
// else path as is.
std::string StripAreaExtension(const std::string& path);

// Both readers open the file under the name that the library finds for it
// (MbFindPath: in another letter case when the spelling given does not
// exist), print their failures ("Can't open file", "Can't read file",
// "Line %d is too long in file", naming the file as given) and return
// false; what they added before a failure stays in the list. A line may
// hold at most 1022 characters before its line end; a CR right before the
// LF is dropped.
//
// The configuration reader takes "EchoArea <tag> <path> [flags]" lines.
// With "-b TYPE" among the flags (blanks after -b, TYPE in any letter
// case), Squish gives a Squish area, Jam a JAM area and any other type
// none; without it, the type of the last "EchoAreaDefaults ... -b TYPE"
// line does, until "EchoAreaDefaults off" or one without -b; with neither,
// a line is a Squish area when its flags hold "-$" and not "-0". The path
// "Passthrough" is no area. "include FILE" reads FILE there by the same
// rules (the default type carries in and out), unless FILE is already
// being read; its failure is the whole reading's. Lines beginning with ';'
// or '#' are comments. Each file given to ReadSquishConfig starts without
// a default type.
bool ReadSquishConfig(const char* file);
bool ReadTossLog(const char* file);

// The same readers over a stream opened by the caller, who closes it; name
// stands for the file in the messages.
bool ReadSquishConfigStream(std::FILE* in, const char* name);
bool ReadTossLogStream(std::FILE* in, const char* name);

#endif  // TRESSEL_AREA_LIST_H_
