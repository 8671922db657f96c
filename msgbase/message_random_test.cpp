// Long random sequences of creations, replacements, rewrites, text writes,
// undone creations, trims and reopenings on one area, checked after every
// step against a model of what the area must hold and against its own
// invariants (both chains, the index and the base header agree).
#include <gtest/gtest.h>

#include <random>

#include "msgbase/check_test_util.h"
#include "msgbase/message_test_util.h"
#include "msgbase/name_hash.h"

namespace {

using checktest::CheckArea;
using msgbase::IndexEntry;

// One message as it must read back. The number is not stored: message n is model_[n - 1], so
// removing an earlier element renumbers the later ones just as a trim does in the area.
struct ModelMsg {
  uint32_t uid;
  // Checked through the index entry's hash of the name, not by comparing the header.
  std::string to;
  std::string ctrl;
  std::string text;
};

class MessageRandomTest : public msgtest::AreaFixture {
 protected:
  // The length is drawn from 0 to max inclusive, so empty control blocks and empty texts occur
  // too.
  std::string RandomBytes(size_t max, char seed) {
    return msgtest::Pattern(std::uniform_int_distribution<size_t>(0, max)(rng_), seed);
  }

  // Writes a whole message through a create-mode handle, the text in one or
  // two pieces.
  void WriteWhole(MsgHandle* msg, const ModelMsg& m) {
    MessageHeader header = msgtest::NewHeader(m.to.c_str());
    const uint32_t total = static_cast<uint32_t>(m.text.size());
    // The split may fall at either end, leaving one of the two calls without text. With total 600
    // and first 200, the first call announces all 600 and moves pos to 200; the second adds 400
    // from there and ends at 600.
    const uint32_t first = std::uniform_int_distribution<uint32_t>(0, total)(rng_);
    uint32_t pos = 0;
    ASSERT_EQ(MbWriteMsg(msg, &header, m.ctrl.data(), static_cast<uint32_t>(m.ctrl.size()),
                         m.text.data(), first, &pos, total),
              1)
        << MbGetError();
    ASSERT_EQ(MbWriteMsg(msg, nullptr, nullptr, 0, m.text.data() + first, total - first, &pos, 0),
              1)
        << MbGetError();
    ASSERT_EQ(pos, total);
  }

  // Opening a new message first trims the area to leave room for it.
  // The trim stops at an open message (*pending, 0-based, moved down with
  // the removals).
  void TrimModelForNew(size_t* pending = nullptr) {
    const msgbase::BaseHeader& h = area_->header;
    if (h.maxMsgs == 0) return;
    // One place is left for the new message, and the first skipMsgs messages are never removed.
    // With maxMsgs 5, skipMsgs 1 and 6 messages, the second message goes twice and 4 remain. With
    // maxMsgs 2 and skipMsgs 3, three messages stay although they exceed the limit.
    while (model_.size() > h.maxMsgs - 1 && model_.size() > h.skipMsgs) {
      if (pending != nullptr && *pending == h.skipMsgs) return;
      model_.erase(model_.begin() + h.skipMsgs);
      // A pending message among the skipped ones keeps its place; one behind the removed message
      // moves down by one.
      if (pending != nullptr && *pending > h.skipMsgs) --*pending;
    }
  }

  void Create() {
    TrimModelForNew();
    // The uid is read before the open, which takes it and advances nextUid.
    ModelMsg m{area_->header.nextUid, "To " + std::to_string(step_), RandomBytes(40, '\x01'),
               RandomBytes(600, 'a')};
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    ASSERT_EQ(msg->uid, m.uid);
    WriteWhole(msg, m);
    ASSERT_EQ(MbCloseMsg(msg), 1);
    model_.push_back(m);
  }

  // The uid and the recipient carry over from the old message. The count does not grow, so the
  // model is not trimmed.
  void Replace(uint32_t n) {
    ModelMsg m = model_[n - 1];
    m.ctrl = RandomBytes(60, '\x01');
    m.text = RandomBytes(800, 'A');
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, static_cast<int32_t>(n), 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    WriteWhole(msg, m);
    ASSERT_EQ(MbCloseMsg(msg), 1);
    model_[n - 1] = m;
  }

  // A replacement stays pending while another message is created (and the
  // area trimmed around it), then is written.
  void ReplaceAcrossACreation(uint32_t n) {
    size_t pending = n - 1;
    ModelMsg m = model_[pending];
    m.ctrl = RandomBytes(30, '\x01');
    m.text = RandomBytes(900, 'r');
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, static_cast<int32_t>(n), 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    // This must follow the opening of the replacement, since the open message is what stops the
    // trim, and precede the creation that trims the area itself.
    TrimModelForNew(&pending);
    ModelMsg added{area_->header.nextUid, "Added", RandomBytes(20, '\x01'), RandomBytes(300, 'n')};
    MsgHandle* other = MbOpenMsg(area_, MSG_CREATE, 0, 0);
    ASSERT_NE(other, nullptr) << MbGetError();
    // The open handle's number follows the removals: opened as message 4, it is message 2 after
    // two earlier ones were trimmed.
    ASSERT_EQ(msg->msgNo, pending + 1);
    WriteWhole(other, added);
    ASSERT_EQ(MbCloseMsg(other), 1);
    model_.push_back(added);
    WriteWhole(msg, m);
    ASSERT_EQ(MbCloseMsg(msg), 1);
    model_[pending] = m;
  }

  // Only the recipient changes in the model, so the next Verify also shows that the control block
  // and text survived and that the index hash followed the new name.
  void RewriteHeader(uint32_t n) {
    ModelMsg& m = model_[n - 1];
    m.to = "Re " + std::to_string(step_);
    MsgHandle* msg = MbOpenMsg(area_, MSG_WRITE, static_cast<int32_t>(n), 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    MessageHeader header = msgtest::NewHeader(m.to.c_str());
    ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0xFFFFFFFF), 1);
    ASSERT_EQ(MbCloseMsg(msg), 1);
  }

  void WriteTextInPlace(uint32_t n) {
    ModelMsg& m = model_[n - 1];
    MsgHandle* msg = MbOpenMsg(area_, MSG_READ_WRITE, static_cast<int32_t>(n), 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    // The text space of the existing frame: what the header and control block leave over. It is at
    // least the current text length, so room - start cannot wrap below zero.
    const uint32_t room =
        msg->frame.frameLength - MSG_HEADER_SIZE - static_cast<uint32_t>(m.ctrl.size());
    const uint32_t start =
        std::uniform_int_distribution<uint32_t>(0, static_cast<uint32_t>(m.text.size()))(rng_);
    const std::string piece = RandomBytes(room - start, '0');
    uint32_t pos = start;
    ASSERT_EQ(MbWriteMsg(msg, nullptr, nullptr, 0, piece.data(),
                         static_cast<uint32_t>(piece.size()), &pos, 0),
              1)
        << MbGetError();
    ASSERT_EQ(MbCloseMsg(msg), 1);
    ASSERT_EQ(pos, start + piece.size());
    // The text ends where the piece ends. Writing 50 bytes at 100 into a text of 300 leaves 150,
    // and an empty piece there leaves 100.
    m.text = m.text.substr(0, start) + piece;
  }

  // The message itself leaves no change in the model, but messages trimmed to make room for a new
  // one stay removed.
  void OpenAndDrop(int32_t msgNo) {
    if (msgNo == 0) TrimModelForNew();
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, msgNo, 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    ASSERT_EQ(MbCloseMsg(msg), 1);
  }

  void Verify() {
    ASSERT_EQ(CheckArea(area_), "") << "step " << step_;
    ASSERT_EQ(MbCountMsgs(area_), model_.size()) << "step " << step_;
    for (uint32_t n = 1; n <= model_.size(); n++) {
      const ModelMsg& m = model_[n - 1];
      const IndexEntry e = Entry(n);
      ASSERT_EQ(e.uid, m.uid) << "message " << n << " step " << step_;
      ASSERT_EQ(e.toHash, msgbase::NameHash(m.to.data(), static_cast<uint32_t>(m.to.size())));
      const Content c = Read(n);
      ASSERT_EQ(c.ctrl, m.ctrl) << "message " << n << " step " << step_;
      ASSERT_EQ(c.text, m.text) << "message " << n << " step " << step_;
    }
  }

  void Run(uint32_t seed, uint32_t flags, int steps) {
    rng_.seed(seed);
    Open(flags);
    for (step_ = 0; step_ < steps; step_++) {
      const int op = std::uniform_int_distribution<int>(0, 10)(rng_);
      const uint32_t count = static_cast<uint32_t>(model_.size());
      // An empty area has no valid n, and a distribution from 1 to 0 is not allowed; the branch
      // below then always creates.
      const uint32_t n = count == 0 ? 0 : std::uniform_int_distribution<uint32_t>(1, count)(rng_);
      if (op <= 2 || op == 9 || count == 0) {
        Create();
      } else if (op == 3) {
        Replace(n);
      } else if (op == 4) {
        RewriteHeader(n);
      } else if (op == 5) {
        WriteTextInPlace(n);
      } else if (op == 6) {
        OpenAndDrop(std::uniform_int_distribution<int>(0, 1)(rng_) ? 0 : static_cast<int32_t>(n));
      } else if (op == 7) {
        const uint32_t maxMsgs = std::uniform_int_distribution<uint32_t>(0, 1)(rng_)
                                     ? 0
                                     : std::uniform_int_distribution<uint32_t>(2, 15)(rng_);
        const uint32_t skip = std::uniform_int_distribution<uint32_t>(0, 3)(rng_);
        // The model is left alone because a new limit removes nothing until the next new message
        // is opened.
        ChangeBaseHeader([&](msgbase::BaseHeader& h) {
          h.maxMsgs = maxMsgs;
          h.skipMsgs = skip;
        });
      } else if (op == 8) {
        Close();
        Open(flags);
      } else {  // op == 10
        ReplaceAcrossACreation(n);
      }
      // A failed ASSERT leaves only the helper it stands in, so the run has to stop here before
      // model and area drift apart.
      if (HasFatalFailure()) return;
      Verify();
      if (HasFatalFailure()) return;
    }
    // What reached the files agrees too, read afresh without a cache.
    Close();
    Open();
    Verify();
  }

  // Every random choice draws from this one generator, so adding or reordering a draw changes all
  // later steps of a seed.
  std::mt19937 rng_;
  std::vector<ModelMsg> model_;
  int step_ = 0;
};

TEST_F(MessageRandomTest, SequencesKeepChainsIndexAndHeaderInAgreement) { Run(20261222, 0, 400); }

TEST_F(MessageRandomTest, SequencesKeepChainsIndexAndHeaderInAgreementWithCache) {
  Run(7, AF_CACHE, 400);
}

}  // namespace
