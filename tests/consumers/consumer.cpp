// A library user in C++, found through find_package(msgbase): the same
// steps as consumer.c, through the library's C interface.
#include <msgbase.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Reads the thread's last library error, so no other library call may come between the failure and
// this one.
int Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, MbErrorText(MbGetError()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "area";
  const std::string ctrl = "\x01MSGID: 2:5020/1 12345678";
  const std::string text = "Hello from C++\r";
  if (!MbInit(nullptr)) return Fail("MbInit");
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_CREATE, 0, nullptr);
  if (area == nullptr) return Fail("MbOpenArea");
  // Value initialisation zeroes the whole header, the subject and dates included, before the two
  // names are copied in.
  MessageHeader header{};
  std::strcpy(header.fromName, "Boris");
  std::strcpy(header.toName, "Anna");
  MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0);
  if (msg == nullptr) return Fail("MbOpenMsg(MSG_CREATE)");
  // Used twice below: as the length of this piece and as the total that sizes the frame. They
  // agree because there is only one piece.
  const auto textLen = static_cast<uint32_t>(text.size());
  if (!MbWriteMsg(msg, &header, ctrl.data(), static_cast<uint32_t>(ctrl.size()), text.data(),
                  textLen, nullptr, textLen))
    return Fail("MbWriteMsg");
  if (!MbCloseMsg(msg)) return Fail("MbCloseMsg");
  msg = MbOpenMsg(area, MSG_READ, 1, 0);
  if (msg == nullptr) return Fail("MbOpenMsg(MSG_READ)");
  char* readCtrl = nullptr;
  uint32_t readCtrlLen = READ_ALL;
  char* readText = nullptr;
  uint32_t readTextLen = READ_ALL;
  // The header is not wanted, so null is passed for it. Both lengths go in as READ_ALL and come
  // back as the real sizes.
  if (!MbReadMsg(msg, nullptr, &readCtrl, &readCtrlLen, &readText, &readTextLen, nullptr))
    return Fail("MbReadMsg");
  // The strings copy what was read and are compared by length and content. This must precede the
  // release of the text and the close, which ends the loan of the control information.
  const bool same =
      std::string(readCtrl, readCtrlLen) == ctrl && std::string(readText, readTextLen) == text;
  MbRelease(readText);
  MbCloseMsg(msg);
  int visits = 0;
  // A lambda without captures converts to the plain function pointer that the C interface takes;
  // the counter therefore has to come in through the user pointer.
  MbEnumMsgs(
      area,
      [](MsgEnumInfo*, void* user) -> int32_t {
        ++*static_cast<int*>(user);
        return 1;
      },
      &visits, 0);
  if (!same || visits != 1) {
    std::fprintf(stderr, "read back or enumeration differs\n");
    return 1;
  }
  // The library is shut down only if the area was closed, because || skips MbDone after a failure.
  if (!MbCloseArea(area) || !MbDone()) return Fail("MbCloseArea");
  std::printf("ok\n");
  return 0;
}
