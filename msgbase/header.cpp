// Placeholder until the component lands; every routine fails.
#include "msgbase/area.h"
#include "msgbase/message.h"
#include "msgbase/header.h"

namespace msgbase {
void EncodeMessageHeader(const MessageHeader& /*header*/, uint8_t /*out*/ *) {}
void DecodeMessageHeader(const uint8_t /*in*/ *, MessageHeader* /*header*/) {}
}  // namespace msgbase
