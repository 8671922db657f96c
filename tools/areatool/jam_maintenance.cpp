/*
 * Packs or reindexes a JAM area through one library call each, and turns the result into printed
 * lines and an exit code. PackJamArea has the checker look first unless a pack journal exists,
 * while ReindexJamArea goes straight to the library. When the call fails, both take the error code
 * first, then add to the library's text a hint chosen from that code and from the statistics or
 * the journal.
 */
#include "tools/areatool/jam_maintenance.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "checker/checker_jam.h"
#include "msgbase/jam/msgbase_jam.h"
#include "tools/areatool/area_access.h"

namespace areatool {

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

int Fail(const std::string& what) {
  std::fprintf(stderr, "areatool: %s\n", what.c_str());
  return EXIT_FAILED;
}

// Only exactly 1 takes the singular, so 0 reads "0 messages".
std::string Plural(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int PackJamArea(const std::string& path) {
  // The checker judges first: a damaged area is not rewritten. A journal
  // beside it is a pack to finish, whose images the library checks
  // instead (a half-packed area is damaged by the checker's word).
  const std::string journal = AreaBasePath(path) + ".JPK";
  if (access(journal.c_str(), F_OK) != 0) {
    const JamCheckReport report = CheckJamArea(path, FoundPath);
    // Tested before ok(), so that an area in use is reported as locked, not as damaged.
    if (report.lockedOut) {
      return Fail("can't pack area " + path + ": " + MbErrorText(ERR_CANT_LOCK));
    }
    if (!report.ok()) {
      const std::string out = FormatJamCheckReport(report, 10);
      std::fwrite(out.data(), 1, out.size(), stderr);
      return Fail("not packing " + path + ": the check found damage; nothing was changed");
    }
  }
  JamPackStats stats{};
  if (!MbJamPackArea(path.c_str(), 0, &stats)) {
    const ErrorCode code = MbGetError();
    std::string why = LibraryError("can't pack area " + path);
    // The order matters: a conflict comes first, so that a journal still present does not lead to
    // the advice to run pack again. The journal is looked for anew, as the failed call may have
    // changed whether it exists.
    if (code == ERR_PACK_CONFLICT) {
      why +=
          " (another program changed the area after its pack journal was written; nothing "
          "was changed)";
    } else if (code == ERR_INVALID_DATA && access(journal.c_str(), F_OK) != 0) {
      why += " (the area is damaged; nothing was packed)";
    } else if (access(journal.c_str(), F_OK) == 0) {
      why += " (the pack journal " + journal + " stays: run areatool pack again to finish it)";
    }
    return Fail(why);
  }
  // The first operand makes the whole chain 64-bit, so a pack that grew the files would give a
  // negative number instead of wrapping. Old sizes 3000, 500 and 40 with new ones 2000, 300 and 24
  // give 1216.
  const int64_t freed = int64_t{stats.oldHeaderSize} + stats.oldTextSize + stats.oldIndexSize -
                        stats.newHeaderSize - stats.newTextSize - stats.newIndexSize;
  std::printf("%s: %s%s, %lld bytes freed", path.c_str(),
              stats.finished ? "finished an interrupted pack: " : "",
              Plural(stats.messages, "message", "messages").c_str(), static_cast<long long>(freed));
  // Left out for a finished pack, even if the two numbers differ.
  if (stats.newBaseMsgNum != stats.oldBaseMsgNum && !stats.finished) {
    std::printf(", baseMsgNum %u to %u", stats.oldBaseMsgNum, stats.newBaseMsgNum);
  }
  std::printf("\n");
  return EXIT_OK;
}

int ReindexJamArea(const std::string& path, bool dryRun) {
  // No check first: the rebuild reads the headers alone, and refuses
  // what it cannot index without losing a message.
  JamReindexStats stats{};
  if (!MbJamReindexArea(path.c_str(), dryRun ? JAM_REINDEX_DRY_RUN : 0, &stats)) {
    const ErrorCode code = MbGetError();
    std::string why = LibraryError("can't reindex area " + path);
    // Invalid data has two explanations, told apart by the counters; if both are set, only offWalk
    // is reported.
    if (code == ERR_PACK_PENDING) {
      why +=
          " (a pack was stopped after its journal was committed: run areatool pack to "
          "finish it first)";
    } else if (code == ERR_INVALID_DATA && stats.offWalk != 0) {
      why += " (" +
             Plural(stats.offWalk, "index record names a message", "index records name messages") +
             " behind bytes of the header file that are no header: a rebuild would lose them; "
             "nothing was changed)";
    } else if (code == ERR_INVALID_DATA && stats.badNumbers != 0) {
      why += " (" + Plural(stats.badNumbers, "message is", "messages are") +
             " numbered below the area's baseMsgNum; nothing was changed)";
    } else if (!dryRun && code != ERR_INVALID_DATA && code != ERR_CANT_LOCK) {
      // Advised only after a real run: a dry run has nothing to finish, and neither refused data
      // nor a held lock is an unfinished rebuild.
      why += " (run areatool reindex again to finish it)";
    }
    return Fail(why);
  }
  const char* name = path.c_str();
  // Returns before the counts below, which describe changes.
  if (stats.unchanged) {
    std::printf("%s: the index matches the headers (%s); nothing to do\n", name,
                Plural(stats.newRecords, "record", "records").c_str());
    return EXIT_OK;
  }
  // Records can outnumber messages: five messages with two deleted give 5 index records for 3
  // messages.
  std::printf("%s: %s %s for %s, %u of them %s\n", name, dryRun ? "would write" : "wrote",
              Plural(stats.newRecords, "index record", "index records").c_str(),
              Plural(stats.messages, "message", "messages").c_str(), stats.changedRecords,
              dryRun ? "changing" : "changed");
  if (stats.staleCopies != 0) {
    std::printf("%s: %s %s of a message's header deleted\n", name, dryRun ? "would mark" : "marked",
                Plural(stats.staleCopies, "stale copy", "stale copies").c_str());
  }
  // The new numbers start at firstNewNumber, which means something only when a message was
  // renumbered.
  if (stats.renumbered != 0) {
    std::printf("%s: %s %s that claimed a number another keeps: from %u on\n", name,
                dryRun ? "would renumber" : "renumbered",
                Plural(stats.renumbered, "message", "messages").c_str(), stats.firstNewNumber);
  }
  return EXIT_OK;
}

}  // namespace areatool
