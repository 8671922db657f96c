/* A library user in C: creates an area, writes a message with kludges,
 * reads it back, enumerates and closes. Built against an installed tree
 * (see run). Exits 0 when every step gave what it should. */
#include <msgbase.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int Fail(const char* what) {
  fprintf(stderr, "%s: %s\n", what, MbErrorText(MbGetError()));
  return 1;
}

static int32_t Count(MsgEnumInfo* info, void* user) {
  (void)info;
  ++*(int*)user;
  return 1;
}

int main(int argc, char** argv) {
  const char* base = argc > 1 ? argv[1] : "area";
  const char ctrl[] = "\x01MSGID: 2:5020/1 12345678\x01REPLY: 2:5020/2 87654321";
  const char text[] = "Hello from C\r";
  MessageHeader header;
  if (!MbInit(NULL)) return Fail("MbInit");
  printf("msgbase %s\n", MSGBASE_VERSION_STRING);
  AreaHandle* area = MbOpenArea(base, AREA_CREATE, AF_CACHE, NULL);
  if (area == NULL) return Fail("MbOpenArea");
  memset(&header, 0, sizeof header);
  strcpy(header.fromName, "Anna");
  strcpy(header.toName, "All");
  strcpy(header.subject, "Hello");
  /* The dates in local time, as FidoNet keeps them. */
  const time_t now = time(NULL);
  const struct tm* local = localtime(&now);
  header.dateWritten = header.dateArrived = MbPackDate(local);
  if (header.dateWritten == 0) return Fail("MbPackDate");
  if (!MbFtsDate(local, header.ftsDate)) return Fail("MbFtsDate");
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
  MbEnumMsgs(area, Count, &visits, 0);
  if (visits != 1 || MbCountMsgs(area) != 1) {
    fprintf(stderr, "enumeration visited %d messages\n", visits);
    return 1;
  }
  if (!MbCloseArea(area)) return Fail("MbCloseArea");
  if (!MbDone()) return Fail("MbDone");
  printf("ok\n");
  return 0;
}
