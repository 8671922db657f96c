/* A library user in C: creates an area, writes a message with kludges,
 * reads it back, enumerates and closes; then the same with a JAM area
 * beside it. Built against an installed tree (see run). Exits 0 when every
 * step gave what it should. */
#include <msgbase.h>
#include <msgbase_jam.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Returns 1 so that a caller can report and leave in one statement. Call it right after the
   failing step, since it prints the library's last error. */
static int Fail(const char* what) {
  fprintf(stderr, "%s: %s\n", what, MbErrorText(MbGetError()));
  return 1;
}

/* The user pointer must be an int set to its starting value by the caller; the nonzero result lets
   the enumeration go on. */
static int32_t Count(MsgEnumInfo* info, void* user) {
  (void)info;
  ++*(int*)user;
  return 1;
}

/* A JAM area at base + "_jam": a message with subfields written, read
 * back and counted. */
static int WriteJamArea(const char* base) {
  char path[512];
  snprintf(path, sizeof path, "%s_jam", base);
  JamArea* area = MbJamOpenArea(path, JAM_CREATE, 0);
  if (area == NULL) return Fail("MbJamOpenArea");
  const char text[] = "Hello from C, in JAM\r";
  /* Lengths are given without the terminating NUL. The MSGID value has 17 characters and two
     trailing spaces, hence 19; the check below expects a CRC over the 17 alone, so the spaces must
     not count. */
  const JamSubfield fields[] = {{JAM_SF_SENDERNAME, 0, 4, "Anna"},
                                {JAM_SF_RECEIVERNAME, 0, 3, "All"},
                                {JAM_SF_MSGID, 0, 19, "2:5020/1 1234abcd  "}};
  JamMsgHeader header;
  memset(&header, 0, sizeof header);
  header.attribute = JAM_ATTR_LOCAL | JAM_ATTR_ECHOMAIL;
  uint32_t msgNo = 0;
  if (!MbJamWriteMsg(area, &header, fields, 3, text, (uint32_t)strlen(text), &msgNo))
    return Fail("MbJamWriteMsg");
  JamSubfield* read = NULL;
  uint32_t count = 0;
  char* readText = NULL;
  /* The length goes in as a request for the whole text and comes back as the number of bytes read. */
  uint32_t readTextLen = JAM_READ_ALL;
  if (!MbJamReadMsg(area, msgNo, &header, &read, &count)) return Fail("MbJamReadMsg");
  if (!MbJamReadText(area, msgNo, &readText, &readTextLen, NULL)) return Fail("MbJamReadText");
  /* The order matters: count is tested before read[1] is touched, and the text length before
     memcmp, so a short result is reported as a difference and not read past its end. */
  const int same = msgNo == 1 && count == 3 && strcmp(read[1].data, "All") == 0 &&
                   header.msgIdCrc == MbJamCrc("2:5020/1 1234abcd", 17) &&
                   readTextLen == strlen(text) && memcmp(readText, text, readTextLen) == 0;
  MbRelease(read);
  MbRelease(readText);
  if (!same || MbJamCountMsgs(area) != 1) {
    fprintf(stderr, "the JAM message read back differs from the one written\n");
    return 1;
  }
  if (!MbJamCloseArea(area)) return Fail("MbJamCloseArea");
  return 0;
}

int main(int argc, char** argv) {
  const char* base = argc > 1 ? argv[1] : "area";
  /* Each kludge starts with the byte 0x01 and runs to the next one, with no separator. A hex
     escape takes in every hex digit that follows, so this spelling works because M and R are not
     hex digits. */
  const char ctrl[] = "\x01MSGID: 2:5020/1 12345678\x01REPLY: 2:5020/2 87654321";
  const char text[] = "Hello from C\r";
  MessageHeader header;
  if (!MbInit(NULL)) return Fail("MbInit");
  printf("msgbase %s\n", MSGBASE_VERSION_STRING);
  AreaHandle* area = MbOpenArea(base, AREA_CREATE, AF_CACHE, NULL);
  if (area == NULL) return Fail("MbOpenArea");
  /* Clears the fields that are not set below, such as the addresses and reply links, which would
     otherwise hold stack garbage. */
  memset(&header, 0, sizeof header);
  strcpy(header.fromName, "Anna");
  strcpy(header.toName, "All");
  strcpy(header.subject, "Hello");
  /* The dates in local time, as FidoNet keeps them. */
  const time_t now = time(NULL);
  /* localtime returns storage that a later call may overwrite, so both forms of the date are made
     from it straight away. */
  const struct tm* local = localtime(&now);
  header.dateWritten = header.dateArrived = MbPackDate(local);
  if (header.dateWritten == 0) return Fail("MbPackDate");
  if (!MbFtsDate(local, header.ftsDate)) return Fail("MbFtsDate");
  /* Message number 0 appends a new message; a nonzero number would replace an existing one. */
  MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0);
  if (msg == NULL) return Fail("MbOpenMsg(MSG_CREATE)");
  if (!MbWriteMsg(msg, &header, ctrl, (uint32_t)strlen(ctrl), text, (uint32_t)strlen(text), NULL,
                  (uint32_t)strlen(text)))
    return Fail("MbWriteMsg");
  if (!MbCloseMsg(msg)) return Fail("MbCloseMsg");

  msg = MbOpenMsg(area, MSG_READ, 1, 0);
  if (msg == NULL) return Fail("MbOpenMsg(MSG_READ)");
  char* readCtrl = NULL;
  uint32_t readCtrlLen = READ_ALL;
  char* readText = NULL;
  uint32_t readTextLen = READ_ALL;
  MessageHeader readHeader;
  if (!MbReadMsg(msg, &readHeader, &readCtrl, &readCtrlLen, &readText, &readTextLen, NULL))
    return Fail("MbReadMsg");
  /* Compared while the handle is still open, because the control information is lent by it. The
     text is the caller's own buffer, which is why only that is released below. */
  const int same = strcmp(readHeader.fromName, "Anna") == 0 &&
                   readHeader.dateWritten == header.dateWritten &&
                   memcmp(readHeader.ftsDate, header.ftsDate, sizeof header.ftsDate) == 0 &&
                   readCtrlLen == strlen(ctrl) && memcmp(readCtrl, ctrl, readCtrlLen) == 0 &&
                   readTextLen == strlen(text) && memcmp(readText, text, readTextLen) == 0;
  MbRelease(readText);
  if (!MbCloseMsg(msg)) return Fail("MbCloseMsg(MSG_READ)");
  if (!same) {
    fprintf(stderr, "the message read back differs from the one written\n");
    return 1;
  }
  int visits = 0;
  /* The callback's count is checked against MbCountMsgs, so the walk and the area's own total must
     both give 1. */
  MbEnumMsgs(area, Count, &visits, 0);
  if (visits != 1 || MbCountMsgs(area) != 1) {
    fprintf(stderr, "enumeration visited %d messages\n", visits);
    return 1;
  }
  if (!MbCloseArea(area)) return Fail("MbCloseArea");
  /* WriteJamArea prints its own error, so Fail is not used here. It has to run before MbDone,
     while the library is still started. */
  if (WriteJamArea(base) != 0) return 1;
  if (!MbDone()) return Fail("MbDone");
  printf("ok\n");
  return 0;
}
