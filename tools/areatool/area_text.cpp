/*
 * Turns a textual description into message headers, control information and text, and converts
 * addresses, dates and fixed-size fields to and from their stored form. ParseMessages walks the
 * description line by line with a small state machine. Header lines go to SetHeaderField, which
 * finds the field in a table and calls its parser; kludge and text lines are appended directly.
 * The parsers report errors without a position, and ParseMessages puts the line number in front.
 */
#include "tools/areatool/area_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace areatool {
namespace {

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns a view into the same characters, so the result lives no longer than the text behind s. A
// carriage return is removed at the end only.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values, which a plain char
    // above 127 can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// An unsigned number in decimal or with a 0x prefix in hex, no sign, no
// trailing characters, at most max.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) {
  int base = 10;
  // Needs at least one character behind the prefix. A bare "0x" stays decimal and then fails at
  // the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      // Only letters get here, as digits were taken above: 'f' gives 5 + 10 = 15.
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return false;
    }
    v = v * base + digit;
    // Checked after each digit, so v is at most max before the next step and the 64-bit product
    // cannot overflow for the 32-bit limits used here. With max 65535, "65536" fails at its last
    // digit: 6553 * 10 + 6.
    if (v > max) return false;
  }
  *value = v;
  return true;
}

bool ParseDateTime(std::string_view text, uint32_t* packed) {
  uint64_t raw;
  // A hex value is taken as the packed form itself, without a check of its date parts. This lets a
  // description carry stored values that are not a valid calendar date.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (!ParseNumber(text, 0xFFFFFFFFu, &raw)) return false;
    *packed = static_cast<uint32_t>(raw);
    return true;
  }
  int year, month, day, hour, minute, second;
  char tail;
  // sscanf needs a terminated string, which a view does not promise.
  std::string copy(text);
  // The final %c catches trailing characters: with any the count is 7 and the text is refused,
  // while fewer than six numbers give a smaller count.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute,
                  &second, &tail) != 6)
    return false;
  // The year is stored in 7 bits counted from 1980, which ends at 1980 + 127 = 2107.
  if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0)
    return false;
  *packed = PackDateTime(year, month, day, hour, minute, second);
  return true;
}

// One "Name: value" line of a header block, both trimmed; errors quote the
// name as it was written.
struct FieldLine {
  std::string_view name, value;
};

// The value of a text field, which must leave room for its NUL.
bool SetText(const FieldLine& line, char* field, size_t size, std::string* error) {
  // An overlong value is refused here, since SetField would cut it without notice. A field of 36
  // bytes takes 35 characters.
  if (line.value.size() > size - 1) {
    *error = std::string(line.name) + " is longer than " + std::to_string(size - 1) + " characters";
    return false;
  }
  SetField(field, size, line.value);
  return true;
}

bool AddressValue(const FieldLine& line, uint16_t address[4], std::string* error) {
  if (ParseAddress(line.value, address)) return true;
  *error = "bad address \"" + std::string(line.value) + "\" (zone:net/node[.point])";
  return false;
}

bool DateValue(const FieldLine& line, uint32_t* packed, std::string* error) {
  if (ParseDateTime(line.value, packed)) return true;
  *error = "bad date \"" + std::string(line.value) + "\" (YYYY-MM-DD HH:MM:SS or 0x...)";
  return false;
}

// Minutes from UTC, with an optional minus sign; the error quotes the
// value without it.
bool UtcOffsetValue(const FieldLine& line, int16_t* minutes, std::string* error) {
  std::string_view value = line.value;
  const bool negative = !value.empty() && value[0] == '-';
  if (negative) value.remove_prefix(1);
  uint64_t number;
  // The negative side reaches one further, as in any int16_t. "-32768" is parsed as 32768 and
  // negated in 32 bits, where it still fits, before it is narrowed.
  if (!ParseNumber(value, negative ? 32768 : 32767, &number)) {
    *error = "bad UtcOffset \"" + std::string(value) + "\"";
    return false;
  }
  *minutes =
      static_cast<int16_t>(negative ? -static_cast<int32_t>(number) : static_cast<int32_t>(number));
  return true;
}

bool Number32Value(const FieldLine& line, uint32_t* value, std::string* error) {
  uint64_t number;
  if (!ParseNumber(line.value, 0xFFFFFFFFu, &number)) {
    *error = "bad number \"" + std::string(line.value) + "\" for " + std::string(line.name);
    return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

// Up to REPLY_SLOTS unique ids separated by blanks or commas; the slots
// after the last one given are 0.
bool RepliesValue(const FieldLine& line, uint32_t slots[REPLY_SLOTS], std::string* error) {
  std::string_view value = line.value;
  int count = 0;
  for (int i = 0; i < REPLY_SLOTS; ++i) slots[i] = 0;
  while (true) {
    // Trimming at the top of each round removes blanks after a comma: "5, 7" leaves " 7" after the
    // first id. A comma directly after another yields an empty word, which is refused as a bad
    // number.
    value = Trim(value);
    if (value.empty()) return true;
    const size_t end = value.find_first_of(" \t,");
    const std::string_view word = value.substr(0, end);
    // Tested before the id is stored, so one id too many is reported and not written past the
    // array.
    if (count == REPLY_SLOTS) {
      *error = "more than 9 Replies";
      return false;
    }
    uint64_t number;
    if (!ParseNumber(word, 0xFFFFFFFFu, &number)) {
      *error = "bad number \"" + std::string(word) + "\" in Replies";
      return false;
    }
    slots[count++] = static_cast<uint32_t>(number);
    value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
  }
}

// Sets one field of a header from its line, or returns false with *error
// set when the value does not fit the field.
using FieldParser = bool (*)(const FieldLine& line, MessageHeader* h, std::string* error);

// One row of the table below: a field name and the function that parses and stores its value.
struct HeaderField {
  const char* name;  // matched in any letter case
  FieldParser parse;
};

// Every field that a description may set. The header is packed and its
// members unaligned, so a value is parsed into a local first and stored
// member by member.
const HeaderField HEADER_FIELDS[] = {
    {"From",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       return SetText(line, h->fromName, sizeof h->fromName, error);
     }},
    {"To", [](const FieldLine& line, MessageHeader* h,
              std::string* error) { return SetText(line, h->toName, sizeof h->toName, error); }},
    {"Subject",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       return SetText(line, h->subject, sizeof h->subject, error);
     }},
    {"FtsDate",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       return SetText(line, h->ftsDate, sizeof h->ftsDate, error);
     }},
    {"OrigAddr",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       uint16_t address[4];
       // On failure the header keeps its old address, because only the local array is involved
       // until the value has been accepted.
       if (!AddressValue(line, address, error)) return false;
       for (int i = 0; i < 4; ++i) h->origAddr[i] = address[i];
       return true;
     }},
    {"DestAddr",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       uint16_t address[4];
       if (!AddressValue(line, address, error)) return false;
       for (int i = 0; i < 4; ++i) h->destAddr[i] = address[i];
       return true;
     }},
    {"Written",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       uint32_t packed;
       if (!DateValue(line, &packed, error)) return false;
       h->dateWritten = packed;
       return true;
     }},
    {"Arrived",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       uint32_t packed;
       if (!DateValue(line, &packed, error)) return false;
       h->dateArrived = packed;
       return true;
     }},
    {"UtcOffset",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       int16_t minutes;
       // The local is needed here too: a pointer to the packed member could be misaligned for an
       // int16_t.
       if (!UtcOffsetValue(line, &minutes, error)) return false;
       h->utcOffset = minutes;
       return true;
     }},
    {"Attr",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       uint32_t attr;
       if (!Number32Value(line, &attr, error)) return false;
       h->attr = attr;
       return true;
     }},
    {"ReplyTo",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       uint32_t uid;
       if (!Number32Value(line, &uid, error)) return false;
       h->replyTo = uid;
       return true;
     }},
    {"Replies",
     [](const FieldLine& line, MessageHeader* h, std::string* error) {
       uint32_t slots[REPLY_SLOTS];
       if (!RepliesValue(line, slots, error)) return false;
       for (int i = 0; i < REPLY_SLOTS; ++i) h->replies[i] = slots[i];
       return true;
     }},
};

// Sets the header field that a "Name: value" line names; false with
// *error set when the name is unknown or the value does not fit.
bool SetHeaderField(const FieldLine& line, MessageHeader* h, std::string* error) {
  for (const HeaderField& field : HEADER_FIELDS) {
    // The first matching row decides, and its parser's verdict is final.
    if (EqualsIgnoreCase(line.name, field.name)) return field.parse(line, h, error);
  }
  *error = "unknown field \"" + std::string(line.name) + "\"";
  return false;
}

}  // namespace

bool ParseAddress(std::string_view text, uint16_t address[4]) {
  // Starting from zeros makes the point 0 when the address has none.
  uint64_t parts[4] = {0, 0, 0, 0};
  const char separators[3] = {':', '/', '.'};
  int part = 0;
  size_t start = 0;
  // Runs one step past the last character, so the number at the end is handled inside the loop.
  // For "2:5020/1" the colon stores 2, the slash 5020 and the final step 1.
  for (size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    // Separators are accepted in their order only. After the third one, or out of turn, such a
    // character falls through to the digit test and is refused.
    if (!end && part < 3 && text[i] == separators[part]) {
      if (!ParseNumber(text.substr(start, i - start), 0xFFFF, &parts[part])) return false;
      ++part;
      start = i + 1;
    } else if (end) {
      // At least zone, net and node must be present, so ending before the slash is an error.
      if (part < 2 || !ParseNumber(text.substr(start), 0xFFFF, &parts[part])) return false;
    } else if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Also keeps out hex: ParseNumber would take "0x10", but the x is stopped here.
      return false;
    }
  }
  // The caller's array is written only once the whole text has been accepted. Each part was
  // limited to 0xFFFF, so the cast loses nothing.
  for (int i = 0; i < 4; ++i) address[i] = static_cast<uint16_t>(parts[i]);
  return true;
}

std::string FormatAddress(const uint16_t address[4]) {
  char buffer[32];
  // A point of 0 is left out, and ParseAddress reads the shorter form back to the same four
  // numbers.
  if (address[3] != 0) {
    std::snprintf(buffer, sizeof buffer, "%u:%u/%u.%u", address[0], address[1], address[2],
                  address[3]);
  } else {
    std::snprintf(buffer, sizeof buffer, "%u:%u/%u", address[0], address[1], address[2]);
  }
  return buffer;
}

uint32_t PackDateTime(int year, int month, int day, int hour, int minute, int second) {
  // The date fills the low 16 bits and the time the high 16. 2024-03-05 gives 5 | 3 << 5 | 44 << 9
  // = 0x5865, and 14:30:10 gives 5 | 30 << 5 | 14 << 11 = 0x73C5, together 0x73C55865. Values
  // outside a field's range are masked, not reported.
  uint32_t date = static_cast<uint32_t>(day & 31) | static_cast<uint32_t>(month & 15) << 5 |
                  static_cast<uint32_t>((year - 1980) & 127) << 9;
  // Seconds are kept in steps of two, so 11 comes back as 10.
  uint32_t time = static_cast<uint32_t>((second / 2) & 31) |
                  static_cast<uint32_t>(minute & 63) << 5 | static_cast<uint32_t>(hour & 31) << 11;
  return date | time << 16;
}

std::string FormatDateTime(uint32_t packed) {
  char buffer[32];
  // Takes the bit fields apart in the layout of PackDateTime. Nothing is checked, so a packed 0
  // prints as "1980-00-00 00:00:00".
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (packed >> 9 & 127),
                packed >> 5 & 15, packed & 31, packed >> 27 & 31, packed >> 21 & 63,
                (packed >> 16 & 31) * 2);
  return buffer;
}

std::string FtsDateText(uint32_t packed) {
  unsigned month = packed >> 5 & 15;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02u %s %02u  %02u:%02u:%02u", packed & 31,
                month >= 1 && month <= 12 ? MONTHS[month - 1] : "???",
                (1980 + (packed >> 9 & 127)) % 100, packed >> 27 & 31, packed >> 21 & 63,
                (packed >> 16 & 31) * 2);
  return buffer;
}

void SetField(char* field, size_t size, std::string_view text) {
  // Cuts the text to leave room for the NUL, so size must be at least 1. Clearing the whole field
  // first supplies that NUL and removes older contents behind a shorter text.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), n);
}

std::string FieldText(const char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  // The length is bounded by size, so a field filled to the end without a NUL is read whole and no
  // further.
  return std::string(field, n);
}

bool ParseMessages(std::string_view description, std::vector<MessageData>* messages,
                   std::string* error) {
  // BETWEEN waits for a message, HEADER collects fields and kludges, and TEXT takes lines
  // unchanged. A blank line leads from HEADER to TEXT, and "%%" leads from either back to BETWEEN.
  enum class State { BETWEEN, HEADER, TEXT };
  State state = State::BETWEEN;
  MessageData current;
  bool fts_date_given = false;
  int line_no = 0;
  // The list may already hold messages from earlier calls, so only growth beyond this size shows
  // that the description had one.
  const size_t first = messages->size();

  auto finish = [&]() {
    // Done at the end of a message because the header lines may come in any order. An FtsDate
    // given explicitly wins, even an empty one.
    if (!fts_date_given && current.header.dateWritten != 0) {
      SetField(current.header.ftsDate, sizeof current.header.ftsDate,
               FtsDateText(current.header.dateWritten));
    }
    messages->push_back(std::move(current));
    // A moved-from message has unspecified contents, so a new one is put in place before the next
    // header line.
    current = MessageData();
    fts_date_given = false;
  };
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(line_no) + ": " + what;
    return false;
  };

  size_t pos = 0;
  while (pos < description.size()) {
    size_t end = description.find('\n', pos);
    std::string_view line =
        description.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moves on before the line is handled, so the continue statements below cannot repeat a line.
    // A last line without a newline ends the loop.
    pos = end == std::string_view::npos ? description.size() : end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Tested before the state, so it ends a message inside the text as well. The line must match
    // exactly; with a blank behind it, it would count as text.
    if (line == "%%") {
      if (state == State::BETWEEN) return fail("\"%%\" without a message before it");
      finish();
      state = State::BETWEEN;
      continue;
    }
    // Must come before the tests for blank lines and '#', which are ordinary content within the
    // text. Each line gets a carriage return in place of its newline.
    if (state == State::TEXT) {
      current.text.append(line);
      current.text.push_back('\r');
      continue;
    }
    // Comments are recognised only between messages. The emptiness test comes first, so line[0]
    // exists when it is looked at.
    if (state == State::BETWEEN && (Trim(line).empty() || line[0] == '#')) continue;
    if (Trim(line).empty()) {
      state = State::TEXT;
      continue;
    }
    state = State::HEADER;
    // The '@' stands for the \x01 that opens a kludge: "@MSGID: 1" is stored as "\x01MSGID: 1".
    // Nothing is added at the end, as the next \x01 separates the kludges.
    if (line[0] == '@') {
      current.ctrl.push_back('\x01');
      current.ctrl.append(line.substr(1));
      continue;
    }
    // Splits at the first colon only, so values such as "2:5020/1" or a time of day keep theirs.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)).empty())
      return fail("expected \"Name: value\" or \"@KLUDGE\", got \"" + std::string(line) + "\"");
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsIgnoreCase(name, "FtsDate")) fts_date_given = true;
    std::string what;
    if (!SetHeaderField({name, value}, &current.header, &what)) return fail(what);
  }
  // The last message needs no closing "%%". One that ends within its header is accepted with an
  // empty text.
  if (state != State::BETWEEN) finish();
  if (messages->size() == first) {
    *error = "no message in the description";
    return false;
  }
  return true;
}

}  // namespace areatool
