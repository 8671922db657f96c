/* read_area: prints the messages of a message area, one line each:
 *
 *   number <TAB> author <TAB> addressee <TAB> subject <TAB> MSGID
 *
 * (the MSGID kludge's value, or nothing when the message has none).
 * Build and run it against the installed library:
 *
 *   cc -o read_area read_area.c $(pkg-config --cflags --libs msgbase)
 *   ./read_area /var/spool/fido/echo/fido7.local
 *
 * The area is named by its base path, without .SQD; it is opened for
 * reading only. Exits 0 when every message was printed, 1 otherwise. */
#include <msgbase.h>
#include <stdio.h>
#include <string.h>

/* The control information is a run of kludges, each begun by the byte 0x01
 * ("\x01MSGID: 2:5020/1 12345678\x01REPLY: ..."); a kludge's value runs to
 * the next 0x01 or the end. Prints the value of the one named name. */
static void PrintKludge(const char* ctrl, uint32_t ctrlLen, const char* name) {
  const size_t nameLen = strlen(name);
  for (uint32_t at = 0; at < ctrlLen; ++at) {
    if (ctrl[at] != '\x01' || ctrlLen - at - 1 < nameLen + 2) continue;
    const char* kludge = ctrl + at + 1;
    if (memcmp(kludge, name, nameLen) != 0 || memcmp(kludge + nameLen, ": ", 2) != 0) continue;
    const char* value = kludge + nameLen + 2;
    const char* end = memchr(value, '\x01', (size_t)(ctrl + ctrlLen - value));
    printf("%.*s", (int)((end != NULL ? end : ctrl + ctrlLen) - value), value);
    return;
  }
}

/* Called for each message of the walk; on a failure keeps its code in
 * *failure and stops the walk. */
static int32_t PrintMessage(MsgEnumInfo* info, void* failure) {
  MsgHandle* msg = MbOpenMsg(info->area, MSG_READ, (int32_t)info->msgNo, 0);
  if (msg == NULL) {
    *(ErrorCode*)failure = MbGetError();
    return 0;
  }
  MessageHeader header;
  char* ctrl = NULL;
  uint32_t ctrlLen = READ_ALL; /* the handle's own buffer, lent until the close */
  if (!MbReadMsg(msg, &header, &ctrl, &ctrlLen, NULL, NULL, NULL)) {
    *(ErrorCode*)failure = MbGetError();
    MbCloseMsg(msg);
    return 0;
  }
  /* A name or subject that fills its field has no NUL: print at most the
   * field's width. */
  printf("%u\t%.*s\t%.*s\t%.*s\t", (unsigned)info->msgNo, (int)sizeof header.fromName,
         header.fromName, (int)sizeof header.toName, header.toName, (int)sizeof header.subject,
         header.subject);
  if (ctrl != NULL) PrintKludge(ctrl, ctrlLen, "MSGID");
  printf("\n");
  MbCloseMsg(msg);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: read_area AREA\n");
    return 1;
  }
  if (!MbInit(NULL)) return 1;
  AreaHandle* area = MbOpenArea(argv[1], AREA_OPEN, AF_READONLY, NULL);
  if (area == NULL) {
    fprintf(stderr, "read_area: %s: %s\n", argv[1], MbErrorText(MbGetError()));
    MbDone();
    return 1;
  }
  ErrorCode failure = ERR_NONE;
  MbEnumMsgs(area, PrintMessage, &failure, 0);
  MbCloseArea(area);
  MbDone();
  if (failure != ERR_NONE) {
    fprintf(stderr, "read_area: %s: %s\n", argv[1], MbErrorText(failure));
    return 1;
  }
  /* Output that did not reach its file (a full disk) is a failure too. */
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("read_area");
    return 1;
  }
  return 0;
}
