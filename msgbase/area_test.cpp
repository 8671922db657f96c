#include "msgbase/area.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/index.h"
#include "msgbase/msgbase.h"

// FailingCall and the pauses of ProgramsCreatingOneAreaAtOnceShareIt
// replace entries of this system's call table.
#ifdef _WIN32
#include "msgbase/base/file_windows_calls.h"
#else
#include "msgbase/base/file_posix_calls.h"
#endif

namespace {

using namespace msgbase;
using testutil::PathExists;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

std::vector<uint8_t> FreshHeader() {
  BaseHeader header;
  InitBaseHeader(&header);
  std::vector<uint8_t> bytes(BASE_HEADER_SIZE);
  EncodeBaseHeader(header, bytes.data());
  return bytes;
}

// A present area with something in it: a valid header whose used part ends
// at 300, 44 bytes of frame space, two index entries' worth of bytes.
std::vector<uint8_t> UsedData() {
  BaseHeader header;
  InitBaseHeader(&header);
  header.endFrame = 300;
  header.maxMsgs = 50;
  std::vector<uint8_t> bytes(300, 0x5A);
  EncodeBaseHeader(header, bytes.data());
  return bytes;
}
const std::vector<uint8_t> USED_INDEX(24, 0x11);
const std::vector<uint8_t> LASTREAD = {'L', 'R'};

using AllocCounter = testutil::CountingAllocator;
constexpr const AllocatorHooks& COUNTING_HOOKS = AllocCounter::HOOKS;

class AreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MbDone();  // the suites of msgtest::AreaFixture leave the library started
    AllocCounter::Reset(0);
    ASSERT_EQ(MbInit(&COUNTING_HOOKS), 1);
  }
  void TearDown() override {
    EXPECT_EQ(MbDone(), 1) << "an area handle was left open";
    AllocatorHooks defaults = {nullptr, nullptr, nullptr};
    MbInit(&defaults);  // put the default hooks back for other suites
    MbDone();
  }

  std::string Base(const std::string& name = "area") const { return dir_.File(name); }

  // Writes the files named by which ("D", "I", "L" in any combination; "d"
  // and "i" for an empty data or index file, "h" for a data file with half
  // a base header, as a creation that was stopped before its base header
  // leaves them).
  void MakeFiles(const std::string& which, const std::string& base) {
    if (which.find('D') != std::string::npos) WriteBytes(base + ".SQD", UsedData());
    if (which.find('I') != std::string::npos) WriteBytes(base + ".SQI", USED_INDEX);
    if (which.find('L') != std::string::npos) WriteBytes(base + ".SQL", LASTREAD);
    if (which.find('d') != std::string::npos) WriteBytes(base + ".SQD", {});
    if (which.find('h') != std::string::npos) {
      std::vector<uint8_t> half = FreshHeader();  // a header write cut in half
      half.resize(BASE_HEADER_SIZE / 2);
      WriteBytes(base + ".SQD", half);
    }
    if (which.find('i') != std::string::npos) WriteBytes(base + ".SQI", {});
  }

  bool ByteZeroIsFree(const std::string& base) {
    int32_t fd = NO_FILE;
    if (FileOpen((base + ".SQD").c_str(), FO_READWRITE | FO_SHARED, &fd) != 1) return false;
    bool free = FileLockRange(fd, 0, 1, 1) == 1;
    FileClose(&fd);
    return free;
  }

  TempDir dir_;
};

TEST_F(AreaTest, SuffixIsDroppedOnlyWhenItLooksLikeOne) {
  struct Case {
    const char* given;
    const char* base;
  };
  const Case cases[] = {
      {"area.sqd", "area"},
      {"area.SQI", "area"},
      {"area.sqx", "area"},
      {"area.Sq_", "area"},
      {"x.sQd", "x"},
      {"a.SQ", "a.SQ"},
      {".sqd", ".sqd"},
      {"area.SQ", "area.SQ"},
      {"area.tqd", "area.tqd"},
      {"area", "area"},
      {"d.sqd/area", "d.sqd/area"},
      {"area.SQD.SQD", "area.SQD"},
  };
  for (const Case& c : cases) {
    AreaHandle* area = NewAreaHandle(c.given, 0, nullptr);
    ASSERT_NE(area, nullptr) << c.given;
    EXPECT_STREQ(area->basePath, c.base) << c.given;
    EXPECT_EQ(AllocCounter::lastSize, offsetof(AreaHandle, basePath) + std::strlen(c.base) + 1)
        << "one block, just long enough for the path";
    FreeAreaHandle(area);
  }
  EXPECT_EQ(AllocCounter::live, 0);
}

TEST_F(AreaTest, BasePathLengthIsLimitedAfterTheSuffixIsDropped) {
  struct Case {
    size_t length;
    const char* suffix;
    bool accepted;
  };
  const Case cases[] = {
      {255, "", true}, {256, "", false}, {255, ".SQD", true}, {256, ".SQD", false}, {0, "", false},
  };
  for (const Case& c : cases) {
    std::string path = std::string(c.length, 'p') + c.suffix;
    MbSetError(ERR_NONE);
    AreaHandle* area = NewAreaHandle(path.c_str(), 0, nullptr);
    EXPECT_EQ(area != nullptr, c.accepted) << c.length << c.suffix;
    if (!c.accepted) {
      EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM) << c.length << c.suffix;
    }
    FreeAreaHandle(area);
  }
  EXPECT_EQ(NewAreaHandle(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbOpenArea("", AREA_OPEN_OR_CREATE, 0, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
}

TEST_F(AreaTest, BasePathOf255CharactersOpens) {
  std::string base = dir_.path() + "/";
  base += std::string(255 - base.size(), 'n');
  ASSERT_EQ(base.size(), 255u);
  AreaHandle* area = MbOpenArea((base + ".sqd").c_str(), AREA_OPEN_OR_CREATE, 0, nullptr);
  ASSERT_NE(area, nullptr) << MbGetError();
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_EQ(ReadBytes(base + ".SQD").size(), BASE_HEADER_SIZE);
  EXPECT_TRUE(PathExists(base + ".SQI"));
  EXPECT_TRUE(PathExists(base + ".SQL"));
}

TEST_F(AreaTest, ModeAndFilesDecideTheOutcome) {
  enum After { UNCHANGED, FRESH, OPENED, REMOVED };
  struct Case {
    const char* files;
    uint32_t mode;
    uint32_t flags;
    ErrorCode code;  // ERR_NONE: a handle is returned
    After after;
  };
  const uint32_t RO = AF_READONLY;
  const Case cases[] = {
      {"", AREA_OPEN, 0, ERR_NOT_FOUND, UNCHANGED},
      {"", AREA_OPEN_OR_CREATE, 0, ERR_NONE, FRESH},
      {"", AREA_CREATE, 0, ERR_NONE, FRESH},
      {"", AREA_REPLACE, 0, ERR_NONE, FRESH},
      {"", AREA_OPEN_OR_CREATE, RO, ERR_CANT_WRITE, REMOVED},
      {"", AREA_CREATE, RO, ERR_CANT_WRITE, REMOVED},
      {"", AREA_REPLACE, RO, ERR_CANT_WRITE, REMOVED},
      {"DIL", AREA_OPEN, 0, ERR_NONE, OPENED},
      {"DIL", AREA_OPEN, RO, ERR_NONE, OPENED},
      {"DIL", AREA_OPEN_OR_CREATE, 0, ERR_NONE, OPENED},
      {"DIL", AREA_CREATE, 0, ERR_ALREADY_EXISTS, UNCHANGED},
      {"DIL", AREA_REPLACE, 0, ERR_NONE, FRESH},
      {"DIL", AREA_REPLACE, RO, ERR_CANT_WRITE, UNCHANGED},
      {"DI", AREA_OPEN, 0, ERR_NONE, OPENED},
      {"DI", AREA_OPEN, RO, ERR_CANT_OPEN, UNCHANGED},
      {"DI", AREA_OPEN_OR_CREATE, 0, ERR_NONE, OPENED},
      {"DI", AREA_CREATE, 0, ERR_ALREADY_EXISTS, UNCHANGED},
      {"DI", AREA_REPLACE, 0, ERR_NONE, FRESH},
      {"D", AREA_OPEN, 0, ERR_MISSING_FILES, UNCHANGED},
      {"D", AREA_OPEN_OR_CREATE, 0, ERR_MISSING_FILES, UNCHANGED},
      {"D", AREA_CREATE, 0, ERR_MISSING_FILES, UNCHANGED},
      {"D", AREA_REPLACE, 0, ERR_MISSING_FILES, UNCHANGED},
      {"DL", AREA_OPEN_OR_CREATE, 0, ERR_MISSING_FILES, UNCHANGED},
      {"DL", AREA_REPLACE, 0, ERR_MISSING_FILES, UNCHANGED},
      {"I", AREA_OPEN_OR_CREATE, 0, ERR_MISSING_FILES, UNCHANGED},
      {"IL", AREA_REPLACE, 0, ERR_MISSING_FILES, UNCHANGED},
      {"L", AREA_CREATE, 0, ERR_MISSING_FILES, UNCHANGED},
      // A creation stopped before its base header is finished by any mode
      // that may create; a plain open leaves it alone.
      {"d", AREA_OPEN_OR_CREATE, 0, ERR_NONE, FRESH},
      {"di", AREA_OPEN_OR_CREATE, 0, ERR_NONE, FRESH},
      {"diL", AREA_CREATE, 0, ERR_NONE, FRESH},
      {"di", AREA_REPLACE, 0, ERR_NONE, FRESH},
      {"hiL", AREA_OPEN_OR_CREATE, 0, ERR_NONE, FRESH},
      {"di", AREA_OPEN, 0, ERR_INVALID_DATA, UNCHANGED},
      {"d", AREA_OPEN, 0, ERR_MISSING_FILES, UNCHANGED},
      {"dI", AREA_OPEN_OR_CREATE, 0, ERR_INVALID_DATA, UNCHANGED},
      {"", 4, 0, ERR_INVALID_PARAM, UNCHANGED},
      {"DIL", 4, 0, ERR_INVALID_PARAM, UNCHANGED},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "files '" << c.files << "' mode " << c.mode << " flags " << c.flags);
    std::string base = Base("a" + std::to_string(i++));
    MakeFiles(c.files, base);
    const std::string files = c.files;
    const bool hadL = files.find('L') != std::string::npos;
    const uint32_t words[2] = {0x1234, 0x5678};
    MbSetError(ERR_NONE);
    AreaHandle* area = MbOpenArea(base.c_str(), c.mode, c.flags, words);
    if (c.code == ERR_NONE) {
      ASSERT_NE(area, nullptr) << MbGetError();
      EXPECT_EQ(OpenAreaCountValue(), 1);
      EXPECT_EQ(area->openFlags, c.flags);
      EXPECT_EQ(area->userWords[0], 0x1234u);
      EXPECT_EQ(area->userWords[1], 0x5678u);
      EXPECT_EQ(area->cursor.next, area->header.firstFrame);
      EXPECT_EQ(MbCloseArea(area), 1);
      EXPECT_EQ(OpenAreaCountValue(), 0);
    } else {
      EXPECT_EQ(area, nullptr);
      EXPECT_EQ(MbGetError(), c.code);
      EXPECT_EQ(OpenAreaCountValue(), 0);
    }
    switch (c.after) {
      case UNCHANGED:
        EXPECT_EQ(PathExists(base + ".SQD"), files.find_first_of("Ddh") != std::string::npos);
        EXPECT_EQ(PathExists(base + ".SQI"), files.find_first_of("Ii") != std::string::npos);
        EXPECT_EQ(PathExists(base + ".SQL"), hadL);
        if (PathExists(base + ".SQD")) {
          EXPECT_EQ(ReadBytes(base + ".SQD"),
                    files.find('D') != std::string::npos ? UsedData() : std::vector<uint8_t>());
        }
        if (PathExists(base + ".SQI")) {
          EXPECT_EQ(ReadBytes(base + ".SQI"),
                    files.find('I') != std::string::npos ? USED_INDEX : std::vector<uint8_t>());
        }
        break;
      case FRESH:
        EXPECT_EQ(ReadBytes(base + ".SQD"), FreshHeader());
        EXPECT_TRUE(PathExists(base + ".SQI"));
        EXPECT_TRUE(ReadBytes(base + ".SQI").empty());
        EXPECT_EQ(ReadBytes(base + ".SQL"), hadL ? LASTREAD : std::vector<uint8_t>());
        break;
      case OPENED:
        EXPECT_EQ(ReadBytes(base + ".SQD"), UsedData());
        EXPECT_EQ(ReadBytes(base + ".SQI"), USED_INDEX);
        EXPECT_TRUE(PathExists(base + ".SQL"));
        EXPECT_EQ(ReadBytes(base + ".SQL"), hadL ? LASTREAD : std::vector<uint8_t>());
        break;
      case REMOVED:
        EXPECT_FALSE(PathExists(base + ".SQD"));
        EXPECT_FALSE(PathExists(base + ".SQI"));
        EXPECT_FALSE(PathExists(base + ".SQL"));
        break;
    }
  }
  EXPECT_EQ(AllocCounter::live, 0);
}

// The rule behind the table above, with the looks that only a race with
// another opener reaches. Files as MakeFiles writes them: "d" and "i" are
// empty, "h" holds half a base header.
TEST_F(AreaTest, OpenStepFollowsModeFilesAndLook) {
  using enum OpenLook;
  using enum OpenStep;
  struct Case {
    const char* files;
    uint32_t mode;
    OpenLook look;
    OpenStep step;
    ErrorCode code;
  };
  const Case cases[] = {
      {"", AREA_OPEN, FIRST, FAIL, ERR_NOT_FOUND},
      {"", AREA_OPEN_OR_CREATE, FIRST, CREATE, ERR_NONE},
      {"DIL", AREA_OPEN, FIRST, OPEN, ERR_NONE},
      {"DI", AREA_REPLACE, FIRST, REPLACE, ERR_NONE},
      {"DIL", AREA_CREATE, FIRST, FAIL, ERR_ALREADY_EXISTS},
      {"IL", AREA_OPEN, FIRST, FAIL, ERR_MISSING_FILES},
      {"L", AREA_CREATE, FIRST, FAIL, ERR_MISSING_FILES},
      // A data file without an index may be a creation under way.
      {"D", AREA_OPEN, FIRST, WAIT, ERR_NONE},
      {"DL", AREA_CREATE, FIRST, WAIT, ERR_NONE},
      // A stopped creation is finished by a mode that may create; a plain
      // open waits, or opens what it finds.
      {"d", AREA_OPEN_OR_CREATE, FIRST, FINISH, ERR_NONE},
      {"hiL", AREA_REPLACE, FIRST, FINISH, ERR_NONE},
      {"d", AREA_OPEN, FIRST, WAIT, ERR_NONE},
      {"di", AREA_OPEN, FIRST, OPEN, ERR_NONE},
      {"dI", AREA_OPEN_OR_CREATE, FIRST, OPEN, ERR_NONE},
      // The second look neither waits nor finishes again.
      {"D", AREA_OPEN_OR_CREATE, AGAIN, FAIL, ERR_MISSING_FILES},
      {"d", AREA_OPEN_OR_CREATE, AGAIN, FAIL, ERR_MISSING_FILES},
      {"", AREA_CREATE, AGAIN, CREATE, ERR_NONE},
      // Another program made the data file first: whatever the files show,
      // only a new area was wanted, or the other one's is finished.
      {"d", AREA_CREATE, RACE_LOST, FAIL, ERR_ALREADY_EXISTS},
      {"d", AREA_OPEN_OR_CREATE, RACE_LOST, FINISH, ERR_NONE},
      {"DI", AREA_REPLACE, RACE_LOST, FINISH, ERR_NONE},
      // That area is opened or emptied as it is, never made again.
      {"", AREA_OPEN_OR_CREATE, AGAIN_AFTER_RACE, FAIL, ERR_MISSING_FILES},
      {"D", AREA_REPLACE, AGAIN_AFTER_RACE, FAIL, ERR_MISSING_FILES},
      {"DI", AREA_OPEN_OR_CREATE, AGAIN_AFTER_RACE, OPEN, ERR_NONE},
      {"DIL", AREA_REPLACE, AGAIN_AFTER_RACE, REPLACE, ERR_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "files '" << c.files << "' mode " << c.mode << " look "
                                    << static_cast<int>(c.look));
    const std::string files = c.files;
    const auto has = [&files](const char* letters) {
      return files.find_first_of(letters) != std::string::npos;
    };
    const AreaPresence presence{has("Ddh"), has("Ii"), has("L"),
                                has("D")   ? 300
                                : has("h") ? int64_t{BASE_HEADER_SIZE / 2}
                                           : 0,
                                has("I") ? 24 : 0};
    const OpenChoice choice = ChooseOpenStep(c.mode, presence, c.look);
    EXPECT_EQ(choice.step, c.step);
    EXPECT_EQ(choice.code, c.code);
  }
}

TEST_F(AreaTest, NewAreaGetsItsDirectoriesAndExactBytes) {
  std::string base = dir_.File("new/sub/area");
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_OPEN_OR_CREATE, 0, nullptr);
  ASSERT_NE(area, nullptr) << MbGetError();
  EXPECT_EQ(area->header.length, BASE_HEADER_SIZE);
  EXPECT_EQ(area->header.nextUid, 1u);
  EXPECT_EQ(area->header.endFrame, 256);
  EXPECT_EQ(area->header.frameHeaderSize, 28);
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("new/sub")));
  std::vector<uint8_t> expected(BASE_HEADER_SIZE, 0);
  expected[1] = 0x01;    // length 256
  expected[20] = 0x01;   // nextUid 1
  expected[121] = 0x01;  // endFrame 256
  expected[130] = 28;    // frameHeaderSize
  EXPECT_EQ(ReadBytes(base + ".SQD"), expected);
  EXPECT_TRUE(ReadBytes(base + ".SQI").empty());
  EXPECT_TRUE(ReadBytes(base + ".SQL").empty());
}

TEST_F(AreaTest, DirectoryThatCannotBeMadeFailsTheCreate) {
  WriteBytes(dir_.File("file"), {1});
  AreaHandle* area =
      MbOpenArea(dir_.File("file/sub/area").c_str(), AREA_OPEN_OR_CREATE, 0, nullptr);
  EXPECT_EQ(area, nullptr);
  EXPECT_EQ(MbGetError(), ERR_CANT_CREATE);
}

// A directory where the lastread file belongs is no file: the open fails
// as the system refuses it (Windows says "access denied", Linux EISDIR,
// where the missing file would have been created) and leaves the area as
// it was.
TEST_F(AreaTest, LastreadThatIsADirectoryFailsTheOpen) {
  MakeFiles("DI", Base());
  std::filesystem::create_directory(Base() + ".SQL");
#ifdef _WIN32
  constexpr ErrorCode REFUSED = ERR_ACCESS_DENIED;
#else
  constexpr ErrorCode REFUSED = ERR_CANT_CREATE;
#endif
  EXPECT_EQ(MbOpenArea(Base().c_str(), AREA_OPEN, 0, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), REFUSED);
  EXPECT_EQ(ReadBytes(Base() + ".SQD"), UsedData());
  EXPECT_TRUE(std::filesystem::is_directory(Base() + ".SQL"));
  EXPECT_EQ(AllocCounter::live, 0);
}

TEST_F(AreaTest, BadBaseHeaderFailsTheOpenAndANewAreaIsRemoved) {
  MakeFiles("DIL", Base());
  std::vector<uint8_t> bad = UsedData();
  bad[130] = 20;  // frameHeaderSize below 28
  WriteBytes(Base() + ".SQD", bad);
  EXPECT_EQ(MbOpenArea(Base().c_str(), AREA_OPEN, 0, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(ReadBytes(Base() + ".SQD"), bad) << "a present area is left alone";

  WriteBytes(Base() + ".SQD", std::vector<uint8_t>(100, 0));
  EXPECT_EQ(MbOpenArea(Base().c_str(), AREA_OPEN_OR_CREATE, 0, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(OpenAreaCountValue(), 0);
}

// The letter-case lookup is for file systems that tell "a.sqd" from
// "A.SQD" (Linux); on Windows both names are one file, and the system
// finds it whatever the case asked.
#ifndef _WIN32
TEST_F(AreaTest, LowerCaseFilesOfAnotherProgramAreFound) {
  std::string base = Base();
  WriteBytes(base + ".sqd", UsedData());
  WriteBytes(base + ".sqi", USED_INDEX);
  AreaHandle* area = MbOpenArea((base + ".SQD").c_str(), AREA_OPEN, 0, nullptr);
  ASSERT_NE(area, nullptr) << MbGetError();
  EXPECT_EQ(area->header.endFrame, 300);
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_FALSE(PathExists(base + ".SQD")) << "no second data file";
  EXPECT_TRUE(PathExists(base + ".SQL")) << "the missing lastread file is made as named";

  area = MbOpenArea(base.c_str(), AREA_REPLACE, 0, nullptr);
  ASSERT_NE(area, nullptr);
  MbCloseArea(area);
  EXPECT_EQ(ReadBytes(base + ".sqd"), FreshHeader());
}

TEST_F(AreaTest, FindPathNamesWhatTheLibraryOpens) {
  std::filesystem::create_directories(dir_.File("Mail/echo"));
  WriteBytes(dir_.File("Mail/echo/lower.SQD"), {});
  for (const char* name : {"b.sqd", "B.sqd", "B.SQD"}) WriteBytes(dir_.File(name), {});
  struct Case {
    const char* asked;
    const char* found;
  };
  const Case cases[] = {
      {"Mail/echo/lower.SQD", "Mail/echo/lower.SQD"},  // exact
      {"Mail/echo/LOWER.sqd", "Mail/echo/lower.SQD"},  // the file in another case
      {"mail/ECHO/lower.SQD", "Mail/echo/lower.SQD"},  // the folders in another case
      {"mail/echo/gone.SQD", "Mail/echo/gone.SQD"},    // missing: the rest as asked
      {"MAIL/none/x.sqd", "Mail/none/x.sqd"},
      {"b.sqd", "b.sqd"},  // exact wins over the other variants
      {"b.Sqd", "B.SQD"},  // the first in byte order: "B.SQD" < "B.sqd" < "b.sqd"
  };
  // The same answers with the library stopped: the lookup needs no start.
  for (bool started : {true, false}) {
    if (!started) {
      ASSERT_EQ(MbDone(), 1);
    }
    for (const Case& c : cases) {
      const std::string asked = dir_.File(c.asked);
      std::string found(asked.size() + 1, '#');
      MbSetError(ERR_CANT_LOCK);
      ASSERT_EQ(MbFindPath(asked.c_str(), found.data(), static_cast<uint32_t>(found.size())), 1)
          << c.asked;
      EXPECT_EQ(found.c_str(), dir_.File(c.found)) << c.asked;
      EXPECT_EQ(MbGetError(), ERR_CANT_LOCK) << "success leaves the code";
    }
  }
  ASSERT_EQ(MbInit(&COUNTING_HOOKS), 1);

  // Refused without a byte written: one byte short of the room for the NUL,
  // and null pointers.
  const std::string asked = dir_.File("mail/echo/lower.SQD");
  const std::string untouched(asked.size(), '#');
  std::string found = untouched;
  const uint32_t size = static_cast<uint32_t>(found.size());
  const std::pair<const char*, char*> refused[] = {
      {asked.c_str(), found.data()}, {nullptr, found.data()}, {asked.c_str(), nullptr}};
  for (const auto& [path, into] : refused) {
    MbSetError(ERR_NONE);
    EXPECT_EQ(MbFindPath(path, into, size), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
    EXPECT_EQ(found, untouched);
  }
}
#endif

TEST_F(AreaTest, CacheFlagHoldsTheLockUntilClose) {
  MakeFiles("DIL", Base());
  AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(area, nullptr) << MbGetError();
  EXPECT_EQ(OpenAreaCountValue(), 1);
  EXPECT_EQ(area->locks.cacheLevels, 1);
  EXPECT_EQ(area->indexCache.levels, 1);
  EXPECT_FALSE(ByteZeroIsFree(Base()));
  EXPECT_EQ(MbDone(), 0);
  EXPECT_EQ(MbGetError(), ERR_STILL_OPEN);
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_TRUE(ByteZeroIsFree(Base()));
  EXPECT_EQ(OpenAreaCountValue(), 0);
  EXPECT_EQ(AllocCounter::live, 0);
}

TEST_F(AreaTest, ExclusiveAreaKeepsOtherOpenersOut) {
  MakeFiles("DIL", Base());
  AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN, AF_EXCLUSIVE, nullptr);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(MbOpenArea(Base().c_str(), AREA_OPEN, AF_READONLY, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  EXPECT_EQ(MbOpenArea(Base().c_str(), AREA_REPLACE, 0, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  MbCloseArea(area);
  EXPECT_EQ(ReadBytes(Base() + ".SQD"), UsedData());
  EXPECT_EQ(OpenAreaCountValue(), 0);
}

TEST_F(AreaTest, CloseReleasesEveryLevelAndWritesTheHeader) {
  MakeFiles("DIL", Base());
  AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(MbCacheArea(area, 1), 1);
  ASSERT_EQ(LockBaseHeader(area), 1);
  ASSERT_EQ(LockBaseHeader(area), 1);
  ASSERT_EQ(LockArea(area, LOCK_TAKE), 1);
  area->header.keepDays = 30;
  MbSetError(ERR_CANT_SEEK);
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_EQ(MbGetError(), ERR_CANT_SEEK) << "a clean close leaves the code";
  EXPECT_TRUE(ByteZeroIsFree(Base()));
  EXPECT_EQ(ReadBytes(Base() + ".SQD")[128], 30);
  EXPECT_EQ(OpenAreaCountValue(), 0);
  EXPECT_EQ(AllocCounter::live, 0);
}

TEST_F(AreaTest, CloseFinishesAndFailsWhenTheHeaderCannotBeWrittenBack) {
  MakeFiles("DIL", Base());
  AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(LockBaseHeader(area), 1);
  area->header.msgCount = 7;        // fails the check: never written
  EXPECT_EQ(MbCloseArea(area), 0);  // the handle is gone all the same
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(ReadBytes(Base() + ".SQD"), UsedData());
  EXPECT_TRUE(ByteZeroIsFree(Base()));
  EXPECT_EQ(OpenAreaCountValue(), 0);
  EXPECT_EQ(AllocCounter::live, 0);
}

TEST_F(AreaTest, CloseFinishesAndFailsWhenTheCachedIndexCannotBeWrittenBack) {
  MakeFiles("DIL", Base());
  AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(SetIndexEntry(area->indexCache, area->indexFile, 1, IndexEntry{300, 1, 2}), 1);
  // Swap in a read-only descriptor so that the write-back fails.
  FileClose(&area->indexFile);
  ASSERT_EQ(FileOpen((Base() + ".SQI").c_str(), FO_READ | FO_SHARED, &area->indexFile), 1);
  EXPECT_EQ(MbCloseArea(area), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
  EXPECT_EQ(ReadBytes(Base() + ".SQI"), USED_INDEX);
  EXPECT_TRUE(ByteZeroIsFree(Base()));
  EXPECT_EQ(OpenAreaCountValue(), 0);
  EXPECT_EQ(AllocCounter::live, 0) << "the cached index was freed";
}

TEST_F(AreaTest, CloseOfADeadHandleIsRefused) {
  EXPECT_EQ(MbCloseArea(nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  AreaHandle dead;
  std::memset(&dead, 0, sizeof dead);
  dead.magic = FREED_MAGIC;
  EXPECT_EQ(MbCloseArea(&dead), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_FALSE(IsAreaHandle(&dead));
  EXPECT_FALSE(IsAreaHandle(nullptr));
}

TEST_F(AreaTest, CloseWithOpenMessagesClosesThem) {
  AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN_OR_CREATE, 0, nullptr);
  ASSERT_NE(area, nullptr);
  MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0);
  ASSERT_NE(msg, nullptr) << MbGetError();
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_EQ(MbGetError(), ERR_STILL_OPEN);
  EXPECT_EQ(OpenAreaCountValue(), 0);
  EXPECT_EQ(AllocCounter::live, 0) << "the message handle was released too";
}

TEST_F(AreaTest, DeferredTrimAtCloseLeavesAnEmptyAreaAlone) {
  AreaHandle* area =
      MbOpenArea(Base().c_str(), AREA_OPEN_OR_CREATE, AF_DEFER_TRIM | AF_CACHE, nullptr);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_EQ(ReadBytes(Base() + ".SQD"), FreshHeader());
  EXPECT_TRUE(ByteZeroIsFree(Base()));
}

TEST_F(AreaTest, AllocationFailureAtAnyPointFailsCleanly) {
  // An index of 200 entries takes several cache chunks.
  std::vector<uint8_t> index(200 * 12, 0);
  for (size_t i = 0; i < 200; ++i) {
    index[i * 12] = 0x01, index[i * 12 + 1] = 0x01;  // frame offset 257
    index[i * 12 + 4] = static_cast<uint8_t>(i + 1);
  }
  BaseHeader header;
  InitBaseHeader(&header);
  std::vector<uint8_t> data(BASE_HEADER_SIZE);
  EncodeBaseHeader(header, data.data());
  WriteBytes(Base() + ".SQD", data);
  WriteBytes(Base() + ".SQI", index);
  WriteBytes(Base() + ".SQL", {});
  // Every allocation of an open and close is refused in turn. An open may
  // do without some of them (a block of the read cache: the read then goes
  // to the file); any other refusal fails it cleanly.
  AllocCounter::Reset(0);
  AreaHandle* clean = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(clean, nullptr);
  ASSERT_EQ(MbCloseArea(clean), 1);
  const int calls = AllocCounter::calls;
  int refused = 0;
  for (int failAt = 1; failAt <= calls; ++failAt) {
    SCOPED_TRACE(failAt);
    AllocCounter::Reset(failAt);
    AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
    if (area != nullptr) {
      EXPECT_EQ(MbCloseArea(area), 1);
      EXPECT_EQ(AllocCounter::live, 0);
      continue;
    }
    ++refused;
    EXPECT_EQ(MbGetError(), ERR_NO_MEMORY);
    EXPECT_EQ(AllocCounter::live, 0);
    EXPECT_EQ(OpenAreaCountValue(), 0);
    EXPECT_TRUE(ByteZeroIsFree(Base()));
  }
  EXPECT_GE(refused, 2) << "the handle and at least one chunk are allocated";
  AllocCounter::Reset(0);
  EXPECT_EQ(ReadBytes(Base() + ".SQI"), index);
  EXPECT_EQ(ReadBytes(Base() + ".SQD"), data);
}

}  // namespace

namespace {

// Appends one message through the public operations.
bool AddOne(AreaHandle* area) {
  MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0);
  if (msg == nullptr) return false;
  MessageHeader header{};
  const bool written = MbWriteMsg(msg, &header, nullptr, 0, "hi", 2, nullptr, 2) == 1;
  return MbCloseMsg(msg) == 1 && written;
}

// A program that opened the area before another one appended to it counts
// the new messages once it holds the area: the cache level re-reads the
// base header when it takes the lock.
TEST_F(AreaTest, CacheLevelSeesWhatWasWrittenBeforeItTookTheLock) {
  AreaHandle* early = MbOpenArea(Base().c_str(), AREA_CREATE, 0, nullptr);
  ASSERT_NE(early, nullptr);
  AreaHandle* writer = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(AddOne(writer));
  ASSERT_TRUE(AddOne(writer));
  ASSERT_EQ(MbCloseArea(writer), 1);
  EXPECT_EQ(MbCountMsgs(early), 0u) << "the image as of the open";
  ASSERT_EQ(MbCacheArea(early, 1), 1);
  EXPECT_EQ(MbCountMsgs(early), 2u);
  MsgHandle* msg = MbOpenMsg(early, MSG_READ, 1, 0);
  EXPECT_NE(msg, nullptr) << "the cursor knows the new first frame";
  EXPECT_EQ(MbCloseMsg(msg), 1);
  ASSERT_TRUE(AddOne(early));
  EXPECT_EQ(MbCountMsgs(early), 3u);
  EXPECT_EQ(MbCloseArea(early), 1);
}

// Another program: holds area args[0] open, with its lock, until released.
int HoldAreaOpen(const std::vector<std::string>& args) {
  MbInit(nullptr);  // a forked child has the library started already
  AreaHandle* area = MbOpenArea(args[0].c_str(), AREA_OPEN, AF_CACHE, nullptr);
  testutil::TellParent(area != nullptr);
  testutil::AwaitRelease();
  return 0;
}
const testutil::ChildRole HOLD_AREA_OPEN("hold-area-open", HoldAreaOpen);

// Emptying an area takes its lock before it writes or cuts anything, so an
// area that another program holds stays whole.
TEST_F(AreaTest, ReplaceOfAnAreaHeldElsewhereFailsAndLeavesItWhole) {
  MakeFiles("DIL", Base());
  testutil::ChildHolder holder({"hold-area-open", {Base()}});
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(MbOpenArea(Base().c_str(), AREA_REPLACE, 0, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  EXPECT_EQ(ReadBytes(Base() + ".SQD"), UsedData());
  EXPECT_EQ(ReadBytes(Base() + ".SQI"), USED_INDEX);
  holder.Release();
  AreaHandle* area = MbOpenArea(Base().c_str(), AREA_REPLACE, AF_CACHE, nullptr);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->locks.areaLevels, 1) << "only the cache level's";
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_EQ(ReadBytes(Base() + ".SQD"), FreshHeader());
  EXPECT_TRUE(ByteZeroIsFree(Base()));
}

// The program that holds the area in OpenWaitsForAnAreaThatAnotherProgramHolds,
// let go at the pause numbered releaseAtPause (0: never); the pauses are
// counted and take no time.
testutil::ChildHolder* areaHolder = nullptr;
int releaseAtPause = 0;
int pauses = 0;
void CountPauseAndRelease() {
  if (++pauses == releaseAtPause) areaHolder->Release();
}

// An area that another program works on (it holds the area lock) is waited
// for as its lock is: the open goes on once the program lets go within the
// tries, and gives up with "can't lock" when it does not. Linux waits when
// the open takes the lock (AF_CACHE); Windows already to read the base
// header, which the lock keeps from other programs there (under Wine through
// the entries that make its locks mandatory).
TEST_F(AreaTest, OpenWaitsForAnAreaThatAnotherProgramHolds) {
  MakeFiles("DIL", Base());
  faulttest::OnLockPause(CountPauseAndRelease);
#ifdef _WIN32
  faulttest::EnforceMandatoryLocks();
  constexpr bool HEADER_WAITS = true;
#else
  constexpr bool HEADER_WAITS = false;
#endif
  struct Case {
    uint32_t flags;
    int releaseAt;
  };
  for (const Case c : {Case{AF_CACHE, 0}, Case{AF_CACHE, 2}, Case{0, 0}, Case{0, 3}}) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.releaseAt);
    testutil::ChildHolder holder({"hold-area-open", {Base()}});
    ASSERT_TRUE(holder.ok());
    areaHolder = &holder;
    releaseAtPause = c.releaseAt;
    pauses = 0;
    AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN, c.flags, nullptr);
    const bool waits = c.flags == AF_CACHE || HEADER_WAITS;
    if (!waits) {
      EXPECT_NE(area, nullptr) << MbGetError();
      EXPECT_EQ(pauses, 0);
    } else if (c.releaseAt == 0) {
      EXPECT_EQ(area, nullptr);
      EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
      EXPECT_EQ(pauses, LOCK_TRIES);
    } else {
      EXPECT_NE(area, nullptr) << MbGetError();
      EXPECT_EQ(pauses, c.releaseAt);
    }
    if (area != nullptr) {
      EXPECT_EQ(MbCountMsgs(area), 0u);
      EXPECT_EQ(MbCloseArea(area), 1);
    }
    areaHolder = nullptr;
  }
  FileCalls() = SYSTEM_FILE_CALLS;
  EXPECT_EQ(ReadBytes(Base() + ".SQD"), UsedData());
  EXPECT_EQ(AllocCounter::live, 0);
}

// The area lock belongs to the handle: another handle of this process that
// holds it is waited for as another program is, by the open with the cache
// and by MbCacheArea alike, and the refusal of the last try is the system's
// reason beside "can't lock".
TEST_F(AreaTest, AnotherHandleOfThisProcessIsWaitedForAsAnotherProgramIs) {
  MakeFiles("DIL", Base());
  AreaHandle* holder = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(holder, nullptr) << MbGetError();
  faulttest::OnLockPause(CountPauseAndRelease);
  releaseAtPause = 0;
  pauses = 0;
  EXPECT_EQ(MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  EXPECT_EQ(pauses, LOCK_TRIES);
  EXPECT_NE(MbSystemError(), 0);
  AreaHandle* second = MbOpenArea(Base().c_str(), AREA_OPEN, 0, nullptr);
  ASSERT_NE(second, nullptr) << MbGetError();
  pauses = 0;
  EXPECT_EQ(MbCacheArea(second, 1), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  EXPECT_EQ(pauses, LOCK_TRIES);
  EXPECT_EQ(MbCloseArea(holder), 1);
  pauses = 0;
  EXPECT_EQ(MbCacheArea(second, 1), 1);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(MbCacheArea(second, 0), 1);
  EXPECT_EQ(MbCloseArea(second), 1);
  FileCalls() = SYSTEM_FILE_CALLS;
}

// A system call that fails with an error code for the paths that end in
// suffix (or every call, for the calls without a path), for as long as it
// lives: the same failures through either system's call table. What both
// systems' versions share: the one active failure, which paths it hits,
// and the table put back at its end.
class FailingCallBase {
 protected:
  FailingCallBase(int err, const char* suffix) : err_(err), suffix_(suffix) { active_ = this; }
  ~FailingCallBase() {
    FileCalls() = SYSTEM_FILE_CALLS;
    active_ = nullptr;
  }
  FailingCallBase(const FailingCallBase&) = delete;
  FailingCallBase& operator=(const FailingCallBase&) = delete;

  static bool Hits(const char* path) {
    const std::string p = path;
    const std::string& suffix = active_->suffix_;
    return p.size() >= suffix.size() &&
           p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  static int Error() { return active_->err_; }

 private:
  static inline FailingCallBase* active_ = nullptr;
  int err_;
  std::string suffix_;
};

#ifndef _WIN32
using msgbase::PosixFileCalls;
class FailingCall : FailingCallBase {
 public:
  enum Call { STAT, OPEN, FSTAT, CLOSE, LOCK };
  FailingCall(Call call, int err, const char* suffix = "") : FailingCallBase(err, suffix) {
    PosixFileCalls& calls = FileCalls();
    switch (call) {
      case STAT:
        calls.stat = [](const char* path, struct stat* st) {
          return Hits(path) ? Fail() : SYSTEM_FILE_CALLS.stat(path, st);
        };
        calls.lstat = [](const char* path, struct stat* st) {
          return Hits(path) ? Fail() : SYSTEM_FILE_CALLS.lstat(path, st);
        };
        break;
      case OPEN:
        calls.open = [](const char* path, int flags, mode_t mode) {
          return Hits(path) ? Fail() : SYSTEM_FILE_CALLS.open(path, flags, mode);
        };
        break;
      case FSTAT:
        calls.fstat = [](int, struct stat*) { return Fail(); };
        break;
      case CLOSE:
        calls.close = [](int fd) {
          SYSTEM_FILE_CALLS.close(fd);
          return Fail();
        };
        break;
      case LOCK:
        calls.fcntl = [](int fd, int command, struct flock* lock) {
          return command == F_OFD_SETLK ? Fail() : SYSTEM_FILE_CALLS.fcntl(fd, command, lock);
        };
        calls.nanosleep = [](const struct timespec*, struct timespec*) { return 0; };
        break;
    }
  }

 private:
  static int Fail() {
    errno = Error();
    return -1;
  }
};

#else
using msgbase::WindowsFileCalls;
// The entries are WINAPI functions, which no lambda converts to on 32-bit
// Windows.
class FailingCall : FailingCallBase {
 public:
  enum Call { STAT, OPEN, FSTAT, CLOSE, LOCK };
  FailingCall(Call call, int err, const char* suffix = "") : FailingCallBase(err, suffix) {
    WindowsFileCalls& calls = FileCalls();
    switch (call) {
      case STAT:
        calls.GetFileAttributesA = Attributes;
        calls.GetFileAttributesExA = AttributesEx;
        break;
      case OPEN:
        calls.CreateFileA = Create;
        break;
      case FSTAT:
        calls.GetFileInformationByHandle = Information;
        calls.GetFileSizeEx = Size;
        break;
      case CLOSE:
        calls.CloseHandle = Close;
        break;
      case LOCK:
        calls.LockFileEx = Lock;
        calls.Sleep = NoSleep;
        break;
    }
  }

 private:
  static DWORD WINAPI Attributes(LPCSTR path) {
    if (!Hits(path)) return SYSTEM_FILE_CALLS.GetFileAttributesA(path);
    Fail();
    return INVALID_FILE_ATTRIBUTES;
  }
  static BOOL WINAPI AttributesEx(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    return Hits(path) ? Fail() : SYSTEM_FILE_CALLS.GetFileAttributesExA(path, level, info);
  }
  static HANDLE WINAPI Create(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (!Hits(path))
      return SYSTEM_FILE_CALLS.CreateFileA(path, access, share, sa, disposition, flags,
                                           templateFile);
    Fail();
    return INVALID_HANDLE_VALUE;
  }
  static BOOL WINAPI Information(HANDLE, LPBY_HANDLE_FILE_INFORMATION) { return Fail(); }
  static BOOL WINAPI Size(HANDLE, PLARGE_INTEGER) { return Fail(); }
  static BOOL WINAPI Close(HANDLE handle) {
    SYSTEM_FILE_CALLS.CloseHandle(handle);
    return Fail();
  }
  static BOOL WINAPI Lock(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED) { return Fail(); }
  static void WINAPI NoSleep(DWORD) {}
  static BOOL Fail() {
    SetLastError(static_cast<DWORD>(Error()));
    return FALSE;
  }
};
#endif

// What the system could not do is reported as that, never as a missing
// file or a bad parameter; an area is never left half made.
TEST_F(AreaTest, SystemFailuresAreReportedForWhatTheyAre) {
  MakeFiles("DIL", Base());
  {
    FailingCall eio(FailingCall::STAT, faulttest::IO_ERROR, ".SQD");
    EXPECT_EQ(MbOpenArea(Base().c_str(), AREA_OPEN, 0, nullptr), nullptr);
    EXPECT_EQ(MbGetError(), ERR_CANT_READ);
  }
  {
    // The lastread file exists: its open fails as an open, not a creation.
    FailingCall eio(FailingCall::OPEN, faulttest::IO_ERROR, ".SQL");
    EXPECT_EQ(MbOpenArea(Base().c_str(), AREA_OPEN, 0, nullptr), nullptr);
    EXPECT_EQ(MbGetError(), ERR_CANT_OPEN);
  }
  AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN, 0, nullptr);
  ASSERT_NE(area, nullptr);
  {
    FailingCall eio(FailingCall::FSTAT, faulttest::IO_ERROR);
    EXPECT_EQ(MbCacheArea(area, 1), 0);
    EXPECT_EQ(MbGetError(), ERR_CANT_READ);
  }
  {
    FailingCall eio(FailingCall::CLOSE, faulttest::IO_ERROR);
    EXPECT_EQ(MbCloseArea(area), 0) << "data written before may be lost";
    EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
  }
  // A creation that cannot take the area lock, or cannot make its lastread
  // file, removes what it made: the area can be created afterwards.
  for (const FailingCall::Call call : {FailingCall::LOCK, FailingCall::OPEN}) {
    SCOPED_TRACE(call);
    const std::string base = Base("new" + std::to_string(call));
    {
      FailingCall fail(call, faulttest::IO_ERROR, ".SQL");
      EXPECT_EQ(MbOpenArea(base.c_str(), AREA_CREATE, 0, nullptr), nullptr);
    }
    EXPECT_FALSE(PathExists(base + ".SQD"));
    EXPECT_FALSE(PathExists(base + ".SQI"));
    EXPECT_FALSE(PathExists(base + ".SQL"));
    area = MbOpenArea(base.c_str(), AREA_CREATE, 0, nullptr);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(MbCloseArea(area), 1);
  }
  EXPECT_EQ(AllocCounter::live, 0);
}

// The pause between lock tries in ProgramsCreatingOneAreaAtOnceShareIt.
// Five of them must outlast one program's creation and write while the
// suite runs at full load; under Wine those are many times slower, and
// five pauses of 20 ms were seen to run out there.
#ifdef _WIN32
constexpr DWORD SHORT_PAUSE_MS = 250;
void WINAPI ShortPause(DWORD) { SYSTEM_FILE_CALLS.Sleep(SHORT_PAUSE_MS); }
#else
constexpr long SHORT_PAUSE_MS = 20;
#endif

// One of the programs of ProgramsCreatingOneAreaAtOnceShareIt: once let
// go, opens or creates area args[0] and adds a message; 0, or 100 + the
// error code. The programs wait for one another's lock; short pauses keep
// the test quick without changing what is waited for.
int CreateAndAddOne(const std::vector<std::string>& args) {
#ifdef _WIN32
  FileCalls().Sleep = ShortPause;
#else
  FileCalls().nanosleep = [](const struct timespec*, struct timespec*) {
    const struct timespec pause = {0, SHORT_PAUSE_MS * 1000000};
    return SYSTEM_FILE_CALLS.nanosleep(&pause, nullptr);
  };
#endif
  testutil::TellParent(true);
  testutil::AwaitRelease();
  MbInit(nullptr);  // a forked child has the library started already
  AreaHandle* area = MbOpenArea(args[0].c_str(), AREA_OPEN_OR_CREATE, AF_CACHE, nullptr);
  bool ok = area != nullptr;
  if (ok) {
    MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0);
    MessageHeader header{};
    ok = msg != nullptr && MbWriteMsg(msg, &header, nullptr, 0, "x", 1, nullptr, 1) &&
         MbCloseMsg(msg);
    ok = MbCloseArea(area) && ok;
  }
  return ok ? 0 : 100 + MbGetError();
}
const testutil::ChildRole CREATE_AND_ADD_ONE("create-and-add-one", CreateAndAddOne);

// Programs that create the same area at once end with one area that holds
// every message of each of them. They are started first and then let go
// together.
TEST_F(AreaTest, ProgramsCreatingOneAreaAtOnceShareIt) {
  constexpr int PROGRAMS = 4;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string base = Base("shared" + std::to_string(round));
    std::vector<std::unique_ptr<testutil::ChildHolder>> programs;
    for (int i = 0; i < PROGRAMS; ++i) {
      programs.push_back(std::make_unique<testutil::ChildHolder>(
          testutil::ChildBody{"create-and-add-one", {base}}));
      ASSERT_TRUE(programs.back()->ok());
    }
    for (const auto& program : programs) program->LetGo();
    for (const auto& program : programs) EXPECT_EQ(program->Release(), 0) << "100 + the error code";
    AreaHandle* area = MbOpenArea(base.c_str(), AREA_OPEN, 0, nullptr);
    ASSERT_NE(area, nullptr) << MbGetError();
    EXPECT_EQ(MbCountMsgs(area), static_cast<uint32_t>(PROGRAMS));
    EXPECT_EQ(MbCloseArea(area), 1);
  }
}

// The creator tag is the process's, 0 until a program sets another, and
// goes into every area handle opened after it was set.
TEST_F(AreaTest, NewHandlesCarryTheCreatorTagSetLast) {
  const std::string base = Base();
  AreaHandle* before = MbOpenArea(base.c_str(), AREA_OPEN_OR_CREATE, 0, nullptr);
  ASSERT_NE(before, nullptr);
  MbSetCreatorTag(0x54525353);
  AreaHandle* after = MbOpenArea(base.c_str(), AREA_OPEN, 0, nullptr);
  MbSetCreatorTag(0);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(before->creatorTag, 0u);
  EXPECT_EQ(after->creatorTag, 0x54525353u);
  EXPECT_EQ(MbCloseArea(after), 1);
  EXPECT_EQ(MbCloseArea(before), 1);
}

}  // namespace
