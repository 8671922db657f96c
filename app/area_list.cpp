#include "app/area_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/ascii.h"
#include "app/options.h"
#include "msgbase/msgbase.h"

AreaList areaList;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// Line buffer of the readers: a line may fill it up to one byte short of
// its size, its line end included, so 1022 characters and the LF fit.
constexpr int LINE_BUFFER_SIZE = 1024;

enum class LineStatus { LINE, END, READ_ERROR, TOO_LONG };

// Reads the configuration file and the toss log line by line. CR LF counts
// as one line end, as text-mode reading gives on the systems where these
// files are usually written, and so does a CR that ends the file; any other
// CR is an ordinary character.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file) {}

  // On LINE, line holds the text without its line end (cut at a NUL byte,
  // which ends a line's text) and number() is its line number from 1.
  LineStatus Next(std::string& line) {
    line.clear();
    ++number_;
    int length = 0;
    bool sawNewline = false;
    while (length < LINE_BUFFER_SIZE - 1) {
      int c = std::getc(file_);
      if (c == EOF) break;
      if (c == '\r') {
        int next = std::getc(file_);
        if (next == '\n' || next == EOF) {
          c = '\n';
        } else {
          std::ungetc(next, file_);
        }
      }
      ++length;
      if (c == '\n') {
        sawNewline = true;
        break;
      }
      line.push_back(static_cast<char>(c));
    }
    if (std::ferror(file_)) return LineStatus::READ_ERROR;
    if (length == 0) return LineStatus::END;
    if (!sawNewline && !std::feof(file_)) return LineStatus::TOO_LONG;
    line.resize(std::strlen(line.c_str()));
    return LineStatus::LINE;
  }

  int number() const { return number_; }

 private:
  std::FILE* file_;
  int number_ = 0;
};

// Hands each line of in to onLine; prints the reader messages, naming the
// file as name. The stream stays open.
template <typename OnLine>
bool ReadLines(std::FILE* in, const char* name, OnLine onLine) {
  LineReader reader(in);
  std::string line;
  for (;;) {
    LineStatus status = reader.Next(line);
    if (status == LineStatus::END) break;
    if (status == LineStatus::READ_ERROR) {
      std::printf("Can't read file \"%s\"\n", name);
      return false;
    }
    if (status == LineStatus::TOO_LONG) {
      std::printf("Line %d is too long in file \"%s\"\n", reader.number(), name);
      return false;
    }
    onLine(line);
  }
  return true;
}

// The name under which the library would open file, so that a
// configuration file or toss log is found by the letter-case rule that
// finds the areas it names; file itself when the lookup is refused.
std::string FoundName(const char* file) {
  std::string found(std::strlen(file) + 1, '\0');
  if (!MbFindPath(file, found.data(), static_cast<uint32_t>(found.size()))) return file;
  found.resize(std::strlen(found.c_str()));
  return found;
}

// Opens file and reads it with the reader of its kind. The messages name
// the file as it was given.
bool ReadFile(const char* file, bool (*read)(std::FILE* in, const char* name)) {
  std::FILE* in = std::fopen(FoundName(file).c_str(), "r");
  if (in == nullptr) {
    std::printf("Can't open file \"%s\"\n", file);
    return false;
  }
  const bool ok = read(in, file);
  std::fclose(in);
  return ok;
}

// One configuration line: "EchoArea <tag> <path> <flags...>". Only areas
// in Squish format ("-$") that are not pass-through ("-0") are taken; the
// flag test is a substring search over everything after the path.
void TakeConfigLine(const std::string& line) {
  static const char KEYWORD[] = "echoarea";
  const size_t keywordLength = sizeof KEYWORD - 1;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n || line[i] == ';') return;
  if (n - i <= keywordLength) return;
  for (size_t k = 0; k < keywordLength; ++k) {
    if (FoldCase(line[i + k]) != KEYWORD[k]) return;
  }
  i += keywordLength;
  if (!IsBlank(line[i])) return;
  while (i < n && IsBlank(line[i])) ++i;
  size_t tagStart = i;
  while (i < n && !IsBlank(line[i])) ++i;
  if (i == n) return;
  std::string tag = line.substr(tagStart, i - tagStart);
  while (i < n && IsBlank(line[i])) ++i;
  size_t pathStart = i;
  while (i < n && !IsBlank(line[i])) ++i;
  if (i == n) return;
  std::string path = line.substr(pathStart, i - pathStart);
  while (i < n && IsBlank(line[i])) ++i;
  std::string flags = line.substr(i);
  if (flags.find("-$") != std::string::npos && flags.find("-0") == std::string::npos) {
    areaList.AddArea(tag.c_str(), path.c_str());
  }
}

}  // namespace

std::string StripAreaExtension(const std::string& path) {
  const size_t n = path.size();
  if (n > 4 && path[n - 4] == '.' && FoldCase(path[n - 3]) == 's' && FoldCase(path[n - 2]) == 'q') {
    return path.substr(0, n - 4);
  }
  return path;
}

const std::string& AreaEntry::DisplayName() const { return tag.empty() ? path : tag; }

void AreaList::AddArea(const char* tag, const char* path) {
  if (path == nullptr || *path == '\0') return;
  std::string base = StripAreaExtension(path);
  if (FindAreaByPath(base) != nullptr) return;
  if (HasWildcard(base)) return;
  AreaEntry entry;
  if (tag != nullptr) entry.tag = tag;
  entry.path = std::move(base);
  entries_.push_back(std::move(entry));
}

AreaEntry* AreaList::FindAreaByPath(const std::string& path) {
  for (AreaEntry& entry : entries_) {
    if (EqualNoCase(entry.path, path)) return &entry;
  }
  return nullptr;
}

AreaEntry* AreaList::FindAreaByTag(const std::string& tag) {
  for (AreaEntry& entry : entries_) {
    if (EqualNoCase(entry.tag, tag)) return &entry;
  }
  return nullptr;
}

void AreaList::AddTag(const std::string& tag) {
  if (!HasTag(tag)) tags_.push_back(tag);
}

bool AreaList::HasTag(const std::string& tag) const {
  for (const std::string& t : tags_) {
    if (EqualNoCase(t, tag)) return true;
  }
  return false;
}

int AreaList::NameWidth() const {
  size_t width = 0;
  for (const AreaEntry& entry : entries_) width = std::max(width, entry.DisplayName().size());
  return static_cast<int>(width);
}

void AreaList::ProcessAreas(const LinkPass& pass) {
  const int width = NameWidth();
  auto run = [&](AreaEntry& entry) {
    bool opened = pass(entry, width);
    if (opened && !optVerbose) std::fputs(".", stdout);
    FlushOutput();
  };
  if (optTossLog) {
    for (const std::string& tag : tags_) {
      if (AreaEntry* entry = FindAreaByTag(tag)) run(*entry);
    }
  } else {
    for (AreaEntry& entry : entries_) run(entry);
  }
  if (!optVerbose) std::fputs("\n", stdout);
}

bool ReadSquishConfigStream(std::FILE* in, const char* name) {
  return ReadLines(in, name, TakeConfigLine);
}

bool ReadTossLogStream(std::FILE* in, const char* name) {
  return ReadLines(in, name, [](const std::string& line) {
    for (char c : line) {
      if (!IsBlank(c)) {
        areaList.AddTag(line);
        return;
      }
    }
  });
}

bool ReadSquishConfig(const char* file) { return ReadFile(file, ReadSquishConfigStream); }

bool ReadTossLog(const char* file) { return ReadFile(file, ReadTossLogStream); }
