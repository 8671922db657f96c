#include "app/driver.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "app/area_list.h"
#include "app/ascii.h"
#include "app/command_line.h"
#include "app/expand_args.h"
#include "app/jam_link_pass.h"
#include "app/link_pass.h"
#include "app/options.h"
#include "msgbase/jam/msgbase_jam.h"
#include "msgbase/msgbase.h"

namespace {

const char USAGE[] =
    "Usage: Tressel [options] [areapath...]\n"
    "\n"
    "       /S<file> - specifies Squish configuration file\n"
    "       /F<file> - specifies Squish echo toss log file\n"
    "       /X       - reset existing links before linking\n"
    "       /V       - verbose mode, display activity\n"
    "       /A       - fix To 'All' in reply messages\n"
    "       /?       - display this help screen\n"
    "\n"
    "Examples:\n"
    "\n"
    "       Tressel /A net_dev zx*.sqd\n"
    "       Tressel /A /sSQUISH.CFG\n"
    "\n";

// Stops the library when the entry point is left, by a return or by an
// exception.
class RunGuard {
 public:
  RunGuard() = default;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() { MbDone(); }
};

// The report of the run is its standard output: when a write of it failed
// (a full disk, a log on a file system gone read-only) the run fails, on
// standard error, whatever the linking did. A reader that went away (a
// closed pipe) ends the run without a word: SIGPIPE does, unless the
// parent ignores it, and then the write fails with EPIPE, which is left
// as quiet.
int CheckedOutput(int rc) {
  FlushOutput();
  if (outputError == 0) return rc;
  if (outputError != EPIPE)
    std::fprintf(stderr, "tressel: can't write the output: %s\n", std::strerror(outputError));
  return 1;
}

// The counts and ids are unsigned; they are printed with "%d" as signed
// 32-bit values, which is the same text for every value below 2^31.
int AsPrinted(uint32_t value) { return static_cast<int32_t>(value); }

// Prints what the pass over one area tells as it goes: the start of the
// verbose line (the count, a tab and the name in a column of width) and a
// line for each message that fails, which begins with a line break so that
// it breaks the verbose line or the line of dots.
class PassPrinter final : public PassReport {
 public:
  PassPrinter(const AreaEntry& entry, int width) : entry_(entry), width_(width) {}

  void Counted(uint32_t count) override {
    if (optVerbose) {
      std::printf("%d\t%-*s  ", AsPrinted(count), width_, entry_.DisplayName().c_str());
    }
  }
  void MessageFailed(const MessageFailure& failure) override {
    static constexpr const char* VERBS[] = {"open", "read", "write"};
    std::printf("\nCan't %s msg %d, error: %s\n", VERBS[failure.step], AsPrinted(failure.uid),
                MbErrorText(failure.code));
  }

 private:
  const AreaEntry& entry_;
  int width_;
};

// The end of the area's verbose line; a record set given up for want of
// memory is reported whether verbose or not.
void PrintPassEnd(const AreaEntry& entry, const PassResult& result) {
  switch (result.end) {
    case PassResult::OUT_OF_MEMORY:
      std::printf("\nCan't link area in \"%s\", error: %s\n", entry.path.c_str(),
                  "not enough memory");
      break;
    case PassResult::NOTHING_TO_LINK:
      if (optVerbose) std::printf("no msgs to link\n");
      break;
    case PassResult::LINKED:
      if (optVerbose && result.updated != 0) std::printf("+%d\n", result.updated);
      if (optVerbose && result.updated == 0) std::printf("\n");
      break;
    case PassResult::EMPTY:
      if (optVerbose) std::printf("\n");
      break;
  }
}

// A leading '-' makes an option even where a file of that name exists; only '/' is checked against
// the file system, and only under slashPaths.
bool IsOption(const char* arg) {
  if (arg[0] == '-') return true;
  return arg[0] == '/' && !(SYSTEM_RULES.slashPaths && IsSlashPath(arg));
}

// "--version" anywhere on the command line: the program's name and
// version alone, for scripts to read, and nothing else is done.
bool AskedForVersion(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) return true;
  return false;
}

int Run(int argc, const char* const* argv, const AreaList::LinkPass& pass,
        const char* rawCommandLine) {
  if (AskedForVersion(argc, argv)) {
    std::printf("tressel %s\n", MSGBASE_VERSION_STRING);
    return 0;
  }
  const bool started = MbInit(nullptr) != 0;
  PrintBanner();
  if (!started) {
    // Nothing below may use the library without a successful start.
    std::printf("Can't start the message base library, error: %s\n", LastErrorText());
    return 1;
  }
  std::vector<std::string> args = ExpandArgs(argc, argv, rawCommandLine);
  std::vector<const char*> expanded;
  expanded.reserve(args.size() + 1);
  for (const std::string& arg : args) expanded.push_back(arg.c_str());
  expanded.push_back(nullptr);
  if (!ParseArgs(static_cast<int>(args.size()), expanded.data())) return 1;
  areaList.ProcessAreas(pass);
  if (totalAreas != 0) {
    std::printf("\n%ld msg(s) in %ld area(s) processed, %ld msg(s) updated\n",
                static_cast<long>(totalMsgs), static_cast<long>(totalAreas),
                static_cast<long>(totalUpdated));
  }
  return 0;
}

}  // namespace

namespace {

// LinkArea for a JAM area. Its handle holds the lock from the open to the
// close, which ends the session: the area header gets its activeMsgs and
// one more modCounter when anything was written or mended.
bool LinkJamArea(AreaEntry& entry, int width) {
  JamArea* area = MbJamOpenArea(entry.path.c_str(), JAM_OPEN, JAM_HOLD_LOCK);
  if (area == nullptr) {
    std::printf("\nCan't open area in \"%s\", error: %s\n", entry.path.c_str(), LastErrorText());
    return false;
  }
  PassPrinter printer(entry, width);
  PrintPassEnd(entry, LinkOpenJamArea(entry, area, printer));
  if (!MbJamCloseArea(area)) {
    std::printf("\nCan't close area in \"%s\", error: %s\n", entry.path.c_str(), LastErrorText());
  }
  return true;
}

}  // namespace

bool LinkArea(AreaEntry& entry, int width) {
  if (FormatOfArea(entry) == AreaFormat::JAM) return LinkJamArea(entry, width);
  AreaHolder holder(entry);
  if (!holder.Open(AREA_OPEN)) {
    std::printf("\nCan't open area in \"%s\", error: %s\n", entry.path.c_str(), LastErrorText());
    return false;
  }
  PassPrinter printer(entry, width);
  PrintPassEnd(entry, LinkOpenArea(entry, holder, printer));
  // Closing writes back what the handle still holds (the changed index
  // entries, the base header) and releases the area lock. The area was
  // processed all the same: it keeps its place in the totals and its dot.
  if (!holder.Close()) {
    std::printf("\nCan't close area in \"%s\", error: %s\n", entry.path.c_str(), LastErrorText());
  }
  return true;
}

std::string BannerDate(const char* compilerDate) {
  // "Mmm dd yyyy" with dd padded by a blank for days 1 to 9.
  std::string date = compilerDate;
  // "Mmm  5 yyyy" becomes "Mmm 5 yyyy"; a two-digit day has a digit at index 4 and is left alone.
  if (date.size() > 4 && date[4] == ' ') date.erase(4, 1);
  return date;
}

// The build's date and time: the compiler's, or those of SOURCE_DATE_EPOCH
// when the build was given one (a reproducible build; see CMakeLists.txt).
#if defined(TRESSEL_BUILD_DATE) && defined(TRESSEL_BUILD_TIME)
constexpr const char* BUILD_DATE = TRESSEL_BUILD_DATE;
constexpr const char* BUILD_TIME = TRESSEL_BUILD_TIME;
#else
constexpr const char* BUILD_DATE = __DATE__;
constexpr const char* BUILD_TIME = __TIME__;
#endif

void PrintBanner() {
  std::printf("\nTressel v%s built on %s at %s\n\n", MSGBASE_VERSION_STRING,
              BannerDate(BUILD_DATE).c_str(), BUILD_TIME);
}

void PrintUsage() { std::fputs(USAGE, stdout); }

bool ParseArgs(int argc, const char* const* argv) {
  if (argc <= 1) {
    PrintUsage();
    return false;
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!IsOption(arg)) {
      areaList.AddArea("", arg);
      continue;
    }
    // The long form that every program is tried with: as /?.
    if (std::strcmp(arg, "--help") == 0) {
      PrintUsage();
      return false;
    }
    switch (FoldCase(arg[1])) {
      case '?':
        PrintUsage();
        return false;
      case 'a':
        optFixAll = true;
        break;
      case 'f':
        if (!ReadTossLog(arg + 2)) return false;
        optTossLog = true;
        break;
      case 's':
        if (!ReadSquishConfig(arg + 2)) return false;
        break;
      case 'v':
        optVerbose = true;
        break;
      case 'x':
        optResetLinks = true;
        break;
      default:
        std::printf("Invalid option '%s'\n", arg);
        return false;
    }
  }
  return true;
}

int TresselMain(int argc, const char* const* argv, const AreaList::LinkPass& pass,
                const char* rawCommandLine) {
  int rc = 1;
  {
    RunGuard guard;
    try {
      rc = Run(argc, argv, pass, rawCommandLine);
    } catch (const std::exception& e) {
      std::printf("\nFatal error: %s\n", e.what());
    }
  }
  return CheckedOutput(rc);
}
