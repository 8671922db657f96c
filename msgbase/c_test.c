/* Compiled as C11: the public header must stay plain C. */
#include <stddef.h>
#include <string.h>
#include <time.h>

#include "msgbase/jam/msgbase_jam.h"
#include "msgbase/msgbase.h"

/* Fills layout[] with the size of MessageHeader and the offsets of its link
 * fields as a C compiler sees them, and returns the number of words filled. */
int CHeaderLayout(uint32_t layout[8]);

int CHeaderLayout(uint32_t layout[8]) {
  MessageHeader header = {0};
  MsgEnumInfo info = {0};
  AllocatorHooks hooks = {0};
  ErrorCode code = ERR_DATA_SIZE_LIMIT;
  header.attr = ATTR_UID | ATTR_RECEIVED;
  header.replies[REPLY_SLOTS - 1] = 1;
  info.msgNo = 1;
  layout[0] = (uint32_t)sizeof(MessageHeader);
  layout[1] = (uint32_t)offsetof(MessageHeader, toName);
  layout[2] = (uint32_t)offsetof(MessageHeader, utcOffset);
  layout[3] = (uint32_t)offsetof(MessageHeader, replyTo);
  layout[4] = (uint32_t)offsetof(MessageHeader, replies);
  layout[5] = (uint32_t)offsetof(MessageHeader, ftsDate);
  layout[6] = header.attr + header.replies[REPLY_SLOTS - 1] + info.msgNo;
  layout[7] = (uint32_t)code + (hooks.allocate == NULL ? (uint32_t)MSG_HEADER_SIZE : 0u);
  return 8;
}

/* Packs 2027-01-04 09:30:05 and writes its FTS date into fts; returns the
 * packed date, 0 when either helper refused. */
uint32_t CPackedDates(char fts[20]);

uint32_t CPackedDates(char fts[20]) {
  struct tm when;
  memset(&when, 0, sizeof when);
  when.tm_year = 2027 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 4;
  when.tm_hour = 9;
  when.tm_min = 30;
  when.tm_sec = 5;
  if (!MbFtsDate(&when, fts)) return 0;
  return MbPackDate(&when);
}

/* The same for the JAM header: the size of JamMsgHeader, the offsets of
 * its first and last fields, and the size of JamSubfield. */
int CJamLayout(uint32_t layout[4]);

int CJamLayout(uint32_t layout[4]) {
  JamSubfield subfield = {JAM_SF_MSGID, 0, 0, NULL};
  JamAreaInfo info = {0};
  info.baseMsgNum = JAM_ATTR_DELETED >> 31;
  layout[0] = (uint32_t)sizeof(JamMsgHeader);
  layout[1] = (uint32_t)offsetof(JamMsgHeader, subfieldLen);
  layout[2] = (uint32_t)offsetof(JamMsgHeader, cost);
  layout[3] = (uint32_t)sizeof(JamSubfield) + subfield.loId + info.baseMsgNum;
  return 4;
}
