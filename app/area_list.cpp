#include "app/area_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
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

// Hands each line of in to onLine, until it returns false; prints the
// reader messages, naming the file as name. The stream stays open.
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
    if (!onLine(line)) return false;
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

// The words of a configuration line, split at blanks.
std::vector<std::string> SplitWords(const std::string& text, size_t from) {
  std::vector<std::string> words;
  size_t i = from;
  const size_t n = text.size();
  for (;;) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i == n) break;
    const size_t start = i;
    while (i < n && !IsBlank(text[i])) ++i;
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Whether line, after leading blanks at i, begins with keyword (lower case,
// any letter case in the line) followed by a blank or the line's end; i
// then stands after it.
bool TakeKeyword(const std::string& line, size_t& i, std::string_view keyword) {
  if (line.size() - i < keyword.size()) return false;
  for (size_t k = 0; k < keyword.size(); ++k) {
    if (FoldCase(line[i + k]) != keyword[k]) return false;
  }
  const size_t after = i + keyword.size();
  if (after < line.size() && !IsBlank(line[after])) return false;
  i = after;
  return true;
}

// The type that "-b TYPE" in flags names: -b at the start of a word,
// blanks, then the word. Null without one.
std::optional<std::string> BaseType(const std::string& flags) {
  for (size_t at = flags.find("-b"); at != std::string::npos; at = flags.find("-b", at + 1)) {
    if (at != 0 && !IsBlank(flags[at - 1])) continue;
    size_t i = at + 2;
    if (i == flags.size() || !IsBlank(flags[i])) continue;
    while (i < flags.size() && IsBlank(flags[i])) ++i;
    if (i == flags.size()) continue;
    const size_t start = i;
    while (i < flags.size() && !IsBlank(flags[i])) ++i;
    return flags.substr(start, i - start);
  }
  return std::nullopt;
}

// The format that a type names, null for one that is neither.
std::optional<AreaFormat> FormatOfType(const std::string& type) {
  if (EqualNoCase(type, "squish")) return AreaFormat::SQUISH;
  if (EqualNoCase(type, "jam")) return AreaFormat::JAM;
  return std::nullopt;
}

// The state of one ReadSquishConfig: the default type in force and the
// files open on the chain of includes, by resolved path.
struct ConfigReading {
  std::optional<std::string> defaultType;
  std::vector<std::string> open;
};

std::string ResolvedPath(const std::string& file) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(file, ec);
  return ec ? file : resolved.string();
}

bool ReadConfigStream(std::FILE* in, const char* name, ConfigReading& reading);

// Reads an included file, unless it is already being read.
bool ReadIncluded(const std::string& file, ConfigReading& reading) {
  const std::string found = FoundName(file.c_str());
  const std::string resolved = ResolvedPath(found);
  for (const std::string& open : reading.open) {
    if (open == resolved) return true;
  }
  std::FILE* in = std::fopen(found.c_str(), "r");
  if (in == nullptr) {
    std::printf("Can't open file \"%s\"\n", file.c_str());
    return false;
  }
  reading.open.push_back(resolved);
  const bool ok = ReadConfigStream(in, file.c_str(), reading);
  reading.open.pop_back();
  std::fclose(in);
  return ok;
}

// One configuration line. An EchoArea line "EchoArea <tag> <path> <flags>"
// without a type of its own and with no default type in force is taken as
// ever: only areas in Squish format ("-$") that are not pass-through
// ("-0"), by a substring search over everything after the path, which a
// blank must follow.
bool TakeConfigLine(const std::string& line, ConfigReading& reading) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n || line[i] == ';' || line[i] == '#') return true;
  if (TakeKeyword(line, i, "include")) {
    const std::vector<std::string> words = SplitWords(line, i);
    return words.empty() || ReadIncluded(words[0], reading);
  }
  if (TakeKeyword(line, i, "echoareadefaults")) {
    const std::vector<std::string> words = SplitWords(line, i);
    if (!words.empty() && EqualNoCase(words[0], "off")) {
      reading.defaultType.reset();
    } else {
      reading.defaultType = BaseType(line.substr(i));
    }
    return true;
  }
  if (!TakeKeyword(line, i, "echoarea") || i == n) return true;
  while (i < n && IsBlank(line[i])) ++i;
  size_t tagStart = i;
  while (i < n && !IsBlank(line[i])) ++i;
  if (i == n) return true;
  std::string tag = line.substr(tagStart, i - tagStart);
  while (i < n && IsBlank(line[i])) ++i;
  size_t pathStart = i;
  while (i < n && !IsBlank(line[i])) ++i;
  if (i == pathStart) return true;
  std::string path = line.substr(pathStart, i - pathStart);
  if (EqualNoCase(path, "passthrough")) return true;
  const bool flagsFollow = i < n;
  while (i < n && IsBlank(line[i])) ++i;
  std::string flags = line.substr(i);
  std::optional<std::string> type = BaseType(flags);
  if (!type) type = reading.defaultType;
  if (type) {
    if (const std::optional<AreaFormat> format = FormatOfType(*type)) {
      areaList.AddArea(tag.c_str(), path.c_str(), *format);
    }
  } else if (flagsFollow && flags.find("-$") != std::string::npos &&
             flags.find("-0") == std::string::npos) {
    areaList.AddArea(tag.c_str(), path.c_str(), AreaFormat::SQUISH);
  }
  return true;
}

bool ReadConfigStream(std::FILE* in, const char* name, ConfigReading& reading) {
  bool ok = true;
  const bool read = ReadLines(in, name, [&](const std::string& line) {
    ok = TakeConfigLine(line, reading);
    return ok;
  });
  return read && ok;
}

}  // namespace

std::string StripAreaExtension(const std::string& path) {
  const size_t n = path.size();
  if (n <= 4 || path[n - 4] != '.') return path;
  const char a = FoldCase(path[n - 3]), b = FoldCase(path[n - 2]), c = FoldCase(path[n - 1]);
  const bool squish = a == 's' && b == 'q';
  const bool jam = a == 'j' && ((b == 'h' && c == 'r') || (b == 'd' && (c == 't' || c == 'x')) ||
                                (b == 'l' && c == 'r'));
  return squish || jam ? path.substr(0, n - 4) : path;
}

const std::string& AreaEntry::DisplayName() const { return tag.empty() ? path : tag; }

void AreaList::AddArea(const char* tag, const char* path, AreaFormat format) {
  if (path == nullptr || *path == '\0') return;
  std::string base = StripAreaExtension(path);
  if (FindAreaByPath(base) != nullptr) return;
  if (HasWildcard(base)) return;
  AreaEntry entry;
  if (tag != nullptr) entry.tag = tag;
  entry.path = std::move(base);
  entry.format = format;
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
  ConfigReading reading;
  return ReadConfigStream(in, name, reading);
}

bool ReadTossLogStream(std::FILE* in, const char* name) {
  return ReadLines(in, name, [](const std::string& line) {
    for (char c : line) {
      if (!IsBlank(c)) {
        areaList.AddTag(line);
        return true;
      }
    }
    return true;
  });
}

bool ReadSquishConfig(const char* file) {
  ConfigReading reading;
  const std::string found = FoundName(file);
  std::FILE* in = std::fopen(found.c_str(), "r");
  if (in == nullptr) {
    std::printf("Can't open file \"%s\"\n", file);
    return false;
  }
  reading.open.push_back(ResolvedPath(found));
  const bool ok = ReadConfigStream(in, file, reading);
  std::fclose(in);
  return ok;
}

bool ReadTossLog(const char* file) { return ReadFile(file, ReadTossLogStream); }
