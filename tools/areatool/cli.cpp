#include "tools/areatool/cli.h"

#include <unistd.h>
#ifndef _WIN32
#include <langinfo.h>
#endif

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "checker/checker.h"
#include "checker/checker_jam.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/area_text.h"
#include "tools/areatool/charset.h"
#include "tools/areatool/generator.h"
#include "tools/areatool/jam_maintenance.h"
#include "tools/areatool/printing.h"

namespace {

using namespace areatool;

// USAGE states these numbers to the user, so the two have to change together.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char USAGE[] =
    "usage: areatool COMMAND [OPTIONS] AREA [ARGS]\n"
    "\n"
    "  create AREA           create an empty area\n"
    "  add [--create] AREA FILE\n"
    "                        append the messages described in FILE (- for standard input);\n"
    "                        --create makes the area when it does not exist\n"
    "  generate [--seed S] [--replace] AREA N\n"
    "                        write a sample echo area of N messages (seed 1 by default);\n"
    "                        --replace empties an existing area first\n"
    "  list [--json] AREA    one line per message: number, uid, from, to, subject,\n"
    "                        replyTo, replies (tab-separated); --json: one JSON document\n"
    "  threads AREA          the reply threads by the stored links, as an indented tree\n"
    "  check [--json] AREA   check the area's files (Squish or JAM); exit code 1 when\n"
    "                        it is damaged\n"
    "  pack AREA             rewrite the area without free frames or slack\n"
    "  reindex [--dry-run] AREA\n"
    "                        rebuild the index from the message chain; --dry-run says\n"
    "                        what would change and writes nothing\n"
    "  limit [--max N] [--skip N] [--days N] AREA\n"
    "                        show the area's message limits (maxMsgs, skipMsgs, keepDays),\n"
    "                        or set those given; the next message added trims to --max\n"
    "  --version             print the tool's version\n"
    "COMMAND --help prints the usage of that command.\n"
    "\n"
    "AREA is the base path of the area's files (.sqd, .sqi, .sql; an extension\n"
    "given is dropped). An area without a .sqd whose .jhr exists is a JAM area\n"
    "(.jhr, .jdt, .jdx, .jlr), which check, pack and reindex work on so far.\n"
    "Exit codes: 0 done, 1 failed or damaged, 2 bad command line.\n";

// The terms on which the JAM format may be implemented: the notice goes,
// word for word and laid out as its authors wrote it, wherever the tool
// names its credits.
const char JAM_NOTICE[] =
    "JAM(mbp) - Copyright 1993 Joaquim Homrighausen, Andrew Milner,\n"
    "                          Mats Birch, Mats Wallin.\n"
    "                          ALL RIGHTS RESERVED.\n";

// The errno of the first write to standard output that failed, 0 while
// none did. A failed write clears the standard library's buffer, so the
// reason is kept as it happens.
int outputError = 0;

void NoteOutputError() {
  // A write that failed before, its buffer cleared, leaves only the error
  // flag: its reason was not kept, which EIO stands for.
  if (outputError == 0) outputError = errno != 0 ? errno : EIO;
}

void Put(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) NoteOutputError();
}

void FlushOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) NoteOutputError();
}

// Returns the exit code so that a caller can print and leave in one statement. An empty problem
// prints the usage text alone, as when no command is given.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "areatool: %s\n", problem.c_str());
  std::fputs(USAGE, stderr);
  return EXIT_USAGE;
}

// Like Usage, returns the code to leave with. The text is an argument of the format, never the
// format itself, so a % in a path prints as it is.
int Fail(const std::string& what) {
  std::fprintf(stderr, "areatool: %s\n", what.c_str());
  return EXIT_FAILED;
}

// COMMAND --help: the usage with the lines of that command alone.
int CommandHelp(const std::string& command) {
  const std::string usage = USAGE;
  const size_t commands = usage.find("\n\n") + 2;
  const size_t rest = usage.find("\n\n", commands) + 1;
  std::string out = usage.substr(0, commands);
  bool inCommand = false;
  for (size_t at = commands; at < rest;) {
    const size_t end = usage.find('\n', at) + 1;
    const std::string line = usage.substr(at, end - at);
    // A command's first line is indented by two; its others by more.
    if (line.compare(0, 3, "   ") != 0)
      inCommand = line.compare(2, command.size() + 1, command + " ") == 0;
    if (inCommand) out += line;
    at = end;
  }
  std::fputs((out + usage.substr(rest)).c_str(), stdout);
  return EXIT_OK;
}

// The lock was not to be had: the command waited as long as the library
// waits for it, and started nothing.
std::string HeldElsewhere(const std::string& what) {
  return what + ": another program holds the area (nothing was started; run it again later)";
}

// Accepts decimal digits only: no sign, no blanks, no empty text; leading zeros pass. On failure
// *value keeps what it held. max must be at least 9, or max - digit could wrap below zero.
bool ParseCount(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot overflow or pass max. With max 4294967295 and v
    // 429496729, the digit 5 passes, since (max - 5) / 10 is 429496729; the digit 6 gives
    // 429496728 and is refused.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Opens an area or prints why not.
AreaHandle* Open(const std::string& path, uint32_t mode, uint32_t flags) {
  // A null result has already been reported here, so callers just return EXIT_FAILED without
  // printing again.
  AreaHandle* area = MbOpenArea(path.c_str(), mode, flags, nullptr);
  if (area == nullptr) Fail(LibraryError("can't open area " + path));
  return area;
}

// Prints its own message on failure. A caller that has another error to report still closes first,
// and the user then sees both lines.
bool Close(AreaHandle* area, const std::string& path) {
  if (MbCloseArea(area)) return true;
  Fail(LibraryError("can't close area " + path));
  return false;
}

// The area counts as created only once it has also been closed without error.
int Create(const std::string& path) {
  AreaHandle* area = Open(path, AREA_CREATE, 0);
  if (area == nullptr) return EXIT_FAILED;
  return Close(area, path) ? EXIT_OK : EXIT_FAILED;
}

int Add(const std::string& path, const std::string& file, bool create) {
  std::string description;
  if (file == "-") {
    description.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail("can't read " + file);
    description.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<MessageData> messages;
  std::string error;
  if (!ParseMessages(description, &messages, &error)) return Fail(file + ": " + error);

  // A mistyped area is not made anew without a word.
  AreaHandle* area =
      MbOpenArea(path.c_str(), create ? AREA_OPEN_OR_CREATE : AREA_OPEN, AF_CACHE, nullptr);
  if (area == nullptr && MbGetError() == ERR_NOT_FOUND)
    return Fail("area " + path + " does not exist (add --create makes it)");
  if (area == nullptr) return Fail(LibraryError("can't open area " + path));
  size_t written = 0;
  std::string trimError;
  for (const MessageData& msg : messages) {
    if (!AddMessage(area, msg, &error, &trimError)) break;
    ++written;
  }
  const bool closed = Close(area, path);
  if (written != messages.size()) {
    return Fail("message " + std::to_string(written + 1) + " of " + file + ": " + error + " (" +
                std::to_string(written) + " written)");
  }
  if (!closed) return EXIT_FAILED;
  if (!trimError.empty()) {
    return Fail(trimError + " (" + std::to_string(written) + " message" +
                (written == 1 ? "" : "s") + " added)");
  }
  std::printf("%s: %zu message%s added\n", path.c_str(), written, written == 1 ? "" : "s");
  return EXIT_OK;
}

int Generate(const std::string& path, uint32_t count, uint64_t seed, bool replace) {
  // The cache level holds the lock and the index in memory for the whole
  // run, so that each new message costs no index file scan.
  AreaHandle* area = Open(path, replace ? AREA_REPLACE : AREA_CREATE, AF_CACHE);
  if (area == nullptr) return EXIT_FAILED;
  std::string error;
  const bool ok = GenerateMessages(area, count, seed, &error);
  // The close comes before the test of ok, so that a failed run also gives the area back.
  const bool closed = Close(area, path);
  if (!ok) return Fail(error);
  if (!closed) return EXIT_FAILED;
  std::printf("%s: %u sample messages written (seed %llu)\n", path.c_str(), count,
              static_cast<unsigned long long>(seed));
  return EXIT_OK;
}

// Whether the user's locale writes UTF-8. In any other set names and
// subjects are printed as stored: what the terminal makes of them is what
// it made of them before, and no byte is lost. (The Windows console has
// its code page; there too the bytes go as stored.)
bool TerminalIsUtf8() {
#ifdef _WIN32
  return false;
#else
  if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
  const std::string codeset = nl_langinfo(CODESET);
  return codeset == "UTF-8" || codeset == "utf8";
#endif
}

// Names and subjects decoded as the JSON form decodes them.
void DecodeForTerminal(MsgSummary* m) {
  m->from = ToUtf8(m->from, m->charset);
  m->to = ToUtf8(m->to, m->charset);
  m->subject = ToUtf8(m->subject, m->charset);
}

// The problems of a walk over the messages, after what it printed.
int ShowEnd(AreaHandle* area, const std::string& path, bool ok,
            const std::vector<std::string>& problems) {
  const bool closed = Close(area, path);
  for (const std::string& p : problems) std::fprintf(stderr, "areatool: %s\n", p.c_str());
  return ok && closed && problems.empty() ? EXIT_OK : EXIT_FAILED;
}

int Threads(const std::string& path) {
  AreaHandle* area = Open(path, AREA_OPEN, AF_READONLY);
  if (area == nullptr) return EXIT_FAILED;
  std::vector<MsgSummary> summaries;
  std::vector<std::string> problems;
  const bool ok = ReadSummaries(area, &summaries, &problems);
  if (TerminalIsUtf8())
    for (MsgSummary& m : summaries) DecodeForTerminal(&m);
  Put(FormatThreads(summaries));
  return ShowEnd(area, path, ok, problems);
}

// list writes each message as it is read, in pieces of about 64 KiB: its
// memory does not grow with the area, and a failed write ends the walk.
int List(const std::string& path, bool asJson) {
  AreaHandle* area = Open(path, AREA_OPEN, AF_READONLY);
  if (area == nullptr) return EXIT_FAILED;
  constexpr size_t PIECE = 64 * 1024;
  const bool decode = !asJson && TerminalIsUtf8();
  std::string out = asJson ? ListJsonWriter::Start(path) : "";
  bool none = true;
  std::vector<std::string> problems;
  const bool ok = ForEachSummary(
      area,
      [&](const MsgSummary& m) {
        if (asJson) {
          ListJsonWriter::AppendMessage(m, none, &out);
        } else if (decode) {
          MsgSummary decoded = m;
          DecodeForTerminal(&decoded);
          AppendListLine(decoded, &out);
        } else {
          AppendListLine(m, &out);
        }
        none = false;
        if (out.size() < PIECE) return true;
        Put(out);
        out.clear();
        return outputError == 0;
      },
      &problems);
  if (asJson) out += ListJsonWriter::End(none);
  Put(out);
  return ShowEnd(area, path, ok, problems);
}

bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int Check(const std::string& path, bool asJson) {
  if (IsJamArea(path, FoundPath)) {
    const JamCheckReport report = CheckJamArea(path, FoundPath);
    const std::string out =
        asJson ? FormatJamCheckJson(path, report) : FormatJamCheckReport(report);
    Put(out);
    return report.ok() ? EXIT_OK : EXIT_FAILED;
  }
  // Named by any area file's extension, a JAM one too (a base path with
  // both formats' files is a Squish area).
  const std::string base = AreaBasePath(path);
  if (!PathExists(FoundPath(base + ".SQD")) && !PathExists(FoundPath(base + ".SQI")))
    return Fail("area " + path + " does not exist (no " + base + ".SQD)");
  const CheckReport report = CheckArea(base + ".SQD", FoundPath);
  const std::string out = asJson ? FormatCheckJson(path, report) : FormatCheckReport(report);
  Put(out);
  return report.sound() ? EXIT_OK : EXIT_FAILED;
}

// Progress on a terminal, for areas big enough to take a while: one line
// on standard error, rewritten in place.
struct ProgressLine {
  bool shown = false;
  static void Report(uint32_t phase, uint32_t done, uint32_t total, void* user) {
    auto* line = static_cast<ProgressLine*>(user);
    constexpr uint32_t WORTH_SHOWING = 20000;
    // Once the line has been shown, a later phase with a small total is reported too; otherwise
    // the line would keep showing the phase before it.
    if (total < WORTH_SHOWING && !line->shown) return;
    const char* what = phase == PACK_PHASE_CHECK     ? "checking"
                       : phase == PACK_PHASE_JOURNAL ? "writing the journal"
                                                     : "rewriting the area";
    // The name is padded to 20 columns so that a short one such as "checking" overwrites all of a
    // longer one. The product is made in 64 bits because done * 100 passes 32 bits from 42949673
    // on. A total of 0 counts as complete, which also avoids a division by zero.
    std::fprintf(stderr, "\r%-20s %3u%%", what,
                 total == 0 ? 100u : static_cast<unsigned>(uint64_t{done} * 100 / total));
    line->shown = true;
  }
  void End() const {
    // The blanks cover the 25 columns Report fills: 20 for the name, a space, three digits and the
    // percent sign.
    if (shown) std::fputs("\r                          \r", stderr);
  }
};

int Pack(const std::string& path) {
  if (IsJamArea(path, FoundPath)) return PackJamArea(path);
  // The checker judges first: a damaged area is not rewritten (damage of
  // the free chain alone goes with the free chain). A committed journal is
  // a pack to finish: its image has been checked instead.
  const CheckReport report = CheckArea(path, FoundPath);
  // An area that the check was locked out of (Windows) fails as the
  // library's pack fails once it has waited as long for the lock.
  if (report.lockedOut) return Fail(HeldElsewhere("can't pack area " + path));
  if (!report.OnlyFreeChainDamaged()) {
    std::string out = FormatCheckReport(report, 10);
    std::fwrite(out.data(), 1, out.size(), stderr);
    return Fail("not packing " + path + ": the check found damage beyond the free chain");
  }
  PackStats stats{};
  ProgressLine line;
  const bool tty = isatty(fileno(stderr)) != 0;
  const int32_t packed =
      MbPackArea(path.c_str(), 0, tty ? ProgressLine::Report : nullptr, &line, &stats);
  line.End();
  if (!packed) {
    const ErrorCode code = MbGetError();
    if (code == ERR_CANT_LOCK) return Fail(HeldElsewhere("can't pack area " + path));
    std::string why = LibraryError("can't pack area " + path);
    if (code == ERR_PACK_CONFLICT)
      why +=
          " (another program changed the area after its pack journal was written; nothing "
          "was changed)";
    else if (code == ERR_INVALID_FRAME || code == ERR_INVALID_INDEX || code == ERR_INVALID_SIZE)
      why += " (the message chain or the index is damaged; nothing was changed)";
    else if (PathExists(path + ".SQJ"))
      why += " (the pack journal " + path + ".SQJ stays: run areatool pack again to finish it)";
    return Fail(why);
  }
  const int64_t freed =
      int64_t{stats.oldDataSize} + stats.oldIndexSize - stats.newDataSize - stats.newIndexSize;
  std::printf("%s: %s%u message%s, %lld bytes freed\n", path.c_str(),
              stats.finished ? "finished an interrupted pack: " : "", stats.messages,
              stats.messages == 1 ? "" : "s", static_cast<long long>(freed));
  return EXIT_OK;
}

// The messages whose ids keep reindex from rebuilding the index.
void PrintUidProblems(const ReindexStats& stats) {
  // uidProblems counts every problem found, but problems holds details only up to the fixed limit,
  // so the loop must stop there. The rest appear as a number in the last line.
  const uint32_t kept =
      stats.uidProblems < REINDEX_UID_PROBLEMS_KEPT ? stats.uidProblems : REINDEX_UID_PROBLEMS_KEPT;
  for (uint32_t i = 0; i < kept; ++i) {
    const ReindexUidProblem& p = stats.problems[i];
    // The spare slot value is tested first, so two of them in a row are not called a repeat. After
    // a message with uid 40, another 40 "repeats the one before it" and 37 "does not grow (the
    // message before it has 40)".
    std::string what = p.uid == 0xFFFFFFFFu ? "is the uid of a spare slot, no message's"
                       : p.uid == p.previousUid
                           ? "repeats the one before it"
                           : "does not grow (the message before it " +
                                 std::string(p.previousGiven ? "gets the new id " : "has ") +
                                 std::to_string(p.previousUid) + ")";
    std::fprintf(stderr, "message %u (frame %d): uid %u %s\n", p.msgNo, p.frameOffset, p.uid,
                 what.c_str());
  }
  if (stats.uidProblems > kept) std::fprintf(stderr, "... and %u more\n", stats.uidProblems - kept);
}

int Reindex(const std::string& path, bool dryRun) {
  if (IsJamArea(path, FoundPath)) return ReindexJamArea(path, dryRun);
  // The check judges first. The rebuild takes the message chain and the
  // base header as they are, so damage to them is refused; damage of the
  // index (and of the count) is what it mends, and the free chain is not
  // its business.
  const CheckReport report = CheckArea(path, FoundPath);
  if (!report.lockedOut && !report.MessageChainSound()) {
    std::string out = FormatCheckReport(report, 10);
    std::fwrite(out.data(), 1, out.size(), stderr);
    return Fail("not reindexing " + path +
                ": the check found damage beyond the index (reindex rebuilds the index from the "
                "message chain; nothing was changed)");
  }
  ReindexStats stats{};
  // An area that the check was locked out of (Windows) fails as the
  // library's rebuild fails once it has waited as long for the lock.
  if (report.lockedOut) MbSetError(ERR_CANT_LOCK);
  if (report.lockedOut || !MbReindexArea(path.c_str(), dryRun ? REINDEX_DRY_RUN : 0, &stats)) {
    const ErrorCode code = MbGetError();
    if (code == ERR_CANT_LOCK) return Fail(HeldElsewhere("can't reindex area " + path));
    std::string why = LibraryError("can't reindex area " + path);
    if (code == ERR_UID_ORDER) {
      PrintUidProblems(stats);
      why +=
          " (the index is searched by unique id, which must grow along the chain; nothing "
          "was changed)";
    } else if (code == ERR_INVALID_FRAME || code == ERR_INVALID_SIZE || code == ERR_INVALID_DATA) {
      why += " (the message chain or the base header is damaged; nothing was changed)";
    } else if (code == ERR_OFF_CHAIN) {
      why += " (index entry " + std::to_string(stats.firstOffChain) + " names frame " +
             std::to_string(stats.firstOffChainFrame) + ", one of " +
             std::to_string(stats.offChain) +
             " messages that the message chain does not reach: a rebuild from the chain would "
             "lose them; nothing was changed)";
    } else if (code == ERR_DATA_SIZE_LIMIT) {
      why += " (no unique id is left to give; nothing was changed)";
    } else if (!dryRun) {
      why += " (run areatool reindex again to finish it)";
    }
    return Fail(why);
  }
  const char* name = path.c_str();
  if (stats.unchanged) {
    std::printf("%s: the index matches the message chain (%u entries); nothing to do\n", name,
                stats.messages);
    return EXIT_OK;
  }
  std::printf("%s: %s %u index entr%s, %u of them %s%s\n", name, dryRun ? "would write" : "wrote",
              stats.messages, stats.messages == 1 ? "y" : "ies", stats.changedEntries,
              dryRun ? "changing" : "changed",
              stats.indexMissing ? dryRun ? " (the index file is missing and would be made)"
                                          : " (the index file was missing and is made)"
                                 : "");
  if (stats.oldMsgCount != stats.messages) {
    std::printf("%s: %s msgCount from %u to %u, the message chain's\n", name,
                dryRun ? "would set" : "set", stats.oldMsgCount, stats.messages);
  }
  if (stats.idsGiven != 0) {
    std::printf("%s: %s %u message%s without a unique id: %u to %u\n", name,
                dryRun ? "would give ids to" : "gave ids to", stats.idsGiven,
                stats.idsGiven == 1 ? "" : "s", stats.firstIdGiven, stats.lastIdGiven);
  }
  if (stats.newNextUid != stats.oldNextUid) {
    std::printf("%s: %s nextUid from %u to %u%s\n", name, dryRun ? "would raise" : "raised",
                stats.oldNextUid, stats.newNextUid,
                stats.idsGiven != 0 ? " (a lastread file may now point elsewhere)" : "");
  }
  if (stats.stoppedReplacements != 0) {
    std::printf(
        "%s: %u message%s in a frame still in use (a replacement was stopped): the next "
        "writable open puts %s right\n",
        name, stats.stoppedReplacements, stats.stoppedReplacements == 1 ? "" : "s",
        stats.stoppedReplacements == 1 ? "it" : "them");
  }
  if (dryRun) std::printf("%s: nothing written (--dry-run)\n", name);
  return EXIT_OK;
}

// The limits that `limit` sets: each given one, the others as they are.
struct LimitOptions {
  bool max = false, skip = false, days = false;
  uint64_t maxMsgs = 0, skipMsgs = 0, keepDays = 0;
  bool any() const { return max || skip || days; }
};

int Limit(const std::string& path, const LimitOptions& set) {
  AreaHandle* area = MbOpenArea(path.c_str(), AREA_OPEN, set.any() ? 0 : AF_READONLY, nullptr);
  if (area == nullptr && MbGetError() == ERR_NOT_FOUND)
    return Fail("area " + path + " does not exist");
  if (area == nullptr) return Fail(LibraryError("can't open area " + path));
  AreaLimits limits{};
  bool ok = MbGetAreaLimits(area, &limits) != 0;
  if (ok && set.any()) {
    if (set.max) limits.maxMsgs = static_cast<uint32_t>(set.maxMsgs);
    if (set.skip) limits.skipMsgs = static_cast<uint32_t>(set.skipMsgs);
    if (set.days) limits.keepDays = static_cast<uint16_t>(set.keepDays);
    ok = MbSetAreaLimits(area, &limits) != 0;
  }
  const std::string why = ok ? ""
                             : LibraryError("can't " + std::string(set.any() ? "set" : "read") +
                                            " the limits of area " + path);
  const bool closed = Close(area, path);
  if (!ok) return Fail(why);
  if (!closed) return EXIT_FAILED;
  std::printf("%s: maxMsgs %u, skipMsgs %u, keepDays %u\n", path.c_str(), limits.maxMsgs,
              limits.skipMsgs, unsigned{limits.keepDays});
  return EXIT_OK;
}

bool KnownCommand(const std::string& command) {
  for (const char* known :
       {"create", "add", "generate", "list", "threads", "check", "pack", "reindex", "limit"})
    if (command == known) return true;
  return false;
}

// The options and arguments of a command line, as parsed.
struct CommandLine {
  std::vector<std::string> args;
  uint64_t seed = 1;
  bool replace = false, asJson = false, dryRun = false, create = false;
  LimitOptions limits;
};

constexpr int PARSED = -1;

// limit's --max, --skip or --days at argv[*i], with its value, which it
// passes over; PARSED, or the exit code of a bad value.
int TakeLimitOption(int argc, char** argv, int* i, LimitOptions* limits) {
  const std::string arg = argv[*i];
  const bool days = arg == "--days";
  uint64_t value = 0;
  if (*i + 1 == argc || !ParseCount(argv[*i + 1], days ? 0xFFFFu : 0xFFFFFFFFu, &value))
    return Usage(arg + " needs a number" + (days ? " up to 65535" : ""));
  ++*i;
  (arg == "--max" ? limits->max : arg == "--skip" ? limits->skip : limits->days) = true;
  (arg == "--max"    ? limits->maxMsgs
   : arg == "--skip" ? limits->skipMsgs
                     : limits->keepDays) = value;
  return PARSED;
}

// The options of command and its arguments; PARSED, or the exit code of a
// --help or of a bad command line.
int ParseCommandLine(const std::string& command, int argc, char** argv, CommandLine* line) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    int rc = PARSED;
    if (arg == "--help" || arg == "-h") {
      return KnownCommand(command) ? CommandHelp(command) : Usage("unknown command " + command);
    } else if (command == "limit" && (arg == "--max" || arg == "--skip" || arg == "--days")) {
      rc = TakeLimitOption(argc, argv, &i, &line->limits);
    } else if (command == "add" && arg == "--create") {
      line->create = true;
    } else if (command == "generate" && arg == "--seed") {
      if (i + 1 == argc || !ParseCount(argv[i + 1], UINT64_MAX, &line->seed))
        return Usage("--seed needs a number");
      ++i;
    } else if (command == "generate" && arg == "--replace") {
      line->replace = true;
    } else if ((command == "list" || command == "check") && arg == "--json") {
      line->asJson = true;
    } else if (command == "reindex" && arg == "--dry-run") {
      line->dryRun = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      return Usage("unknown option " + arg);
    } else {
      line->args.push_back(arg);
    }
    if (rc != PARSED) return rc;
  }
  return PARSED;
}

int Run(int argc, char** argv) {
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  if (command == "--version") {
    std::printf("areatool %s\n\n%s", MSGBASE_VERSION_STRING, JAM_NOTICE);
    return EXIT_OK;
  }
  CommandLine line;
  if (const int rc = ParseCommandLine(command, argc, argv, &line); rc != PARSED) return rc;
  const std::vector<std::string>& args = line.args;
  const size_t wanted = command == "add" || command == "generate" ? 2 : 1;
  if (!KnownCommand(command)) return Usage("unknown command " + command);
  if (args.size() != wanted)
    return Usage(command + " takes " +
                 (wanted == 1        ? "AREA"
                  : command == "add" ? "AREA FILE"
                                     : "AREA N"));

  uint64_t count = 0;
  if (command == "generate" && !ParseCount(args[1], 0xFFFFFFFFu, &count))
    return Usage("N must be a number of messages");

  if (command == "check") return Check(args[0], line.asJson);
  if (!MbInit(nullptr)) return Fail(LibraryError("can't start the message base library"));
  int rc;
  if (command == "create") {
    rc = Create(args[0]);
  } else if (command == "add") {
    rc = Add(args[0], args[1], line.create);
  } else if (command == "generate") {
    rc = Generate(args[0], static_cast<uint32_t>(count), line.seed, line.replace);
  } else if (command == "pack") {
    rc = Pack(args[0]);
  } else if (command == "reindex") {
    rc = Reindex(args[0], line.dryRun);
  } else if (command == "limit") {
    rc = Limit(args[0], line.limits);
  } else {
    rc = command == "threads" ? Threads(args[0]) : List(args[0], line.asJson);
  }
  MbDone();
  return rc;
}

// What list, threads and check find goes to standard output: when a write
// of it failed (a full disk) the command fails, as its work is lost. A
// reader that went away (a closed pipe) ends the tool without a word:
// SIGPIPE does, unless the parent ignores it, and then the write fails
// with EPIPE, which is left as quiet.
int CheckedOutput(int rc) {
  FlushOutput();
  if (outputError == 0) return rc;
  if (outputError == EPIPE) return EXIT_FAILED;
  return Fail(std::string("can't write the output: ") + std::strerror(outputError));
}

}  // namespace

int AreatoolMain(int argc, char** argv) { return CheckedOutput(Run(argc, argv)); }
