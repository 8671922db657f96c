#include "tools/areatool/printing.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "tools/areatool/area_text.h"
#include "tools/areatool/charset.h"

namespace areatool {
namespace {

constexpr size_t MAX_INDENT = 60;
constexpr uint32_t NONE = UINT32_MAX;

std::string Line(const MsgSummary& m) {
  return std::to_string(m.uid) + " " + m.from + " -> " + m.to + ": " + m.subject;
}

// The reply tree by the stored links, over indices into the messages.
struct Tree {
  std::unordered_map<uint32_t, uint32_t> byUid;
  // parent[i]: the message that i's replyTo names, NONE for a thread start.
  std::vector<uint32_t> parent;
  // children[i]: the messages whose replyTo names i, in message order.
  std::vector<std::vector<uint32_t>> children;
};

Tree LinkByReplyTo(const std::vector<MsgSummary>& messages) {
  const uint32_t n = static_cast<uint32_t>(messages.size());
  Tree tree;
  tree.byUid.reserve(n);
  for (uint32_t i = 0; i < n; ++i) tree.byUid.emplace(messages[i].uid, i);
  tree.parent.assign(n, NONE);
  tree.children.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (messages[i].replyTo == 0) continue;
    auto it = tree.byUid.find(messages[i].replyTo);
    if (it == tree.byUid.end()) continue;
    tree.parent[i] = it->second;
    tree.children[it->second].push_back(i);
  }
  return tree;
}

// What a thread's walk starts at: a message whose replyTo names no message
// of the area, or one caught on a replyTo cycle, which is marked so.
enum class Root { THREAD_START, ON_CYCLE };

// The output so far, what it shows already, and the figures of the
// summary line.
struct Printout {
  std::string out;
  std::vector<bool> shown;
  uint32_t threads = 0, deepest = 0, longest = 0, widest = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stack;  // message, depth; kept for its capacity
};

void Indent(uint32_t depth, std::string* out) {
  if (depth <= MAX_INDENT) {
    out->append(2 * depth, ' ');
  } else {
    out->append(2 * MAX_INDENT, ' ');
    // Appended piece by piece: GCC 12's -Wrestrict misreads the inlined
    // `"(" + std::to_string(depth)` at -O3 and warns of an overlap.
    out->push_back('(');
    out->append(std::to_string(depth));
    out->append(") ");
  }
}

// A note for each stored reply slot of message i that names no message of
// the area, or one whose replyTo points elsewhere.
void NoteReplySlots(const MsgSummary& m, uint32_t i, const Tree& tree, std::string* out) {
  for (int s = 0; s < REPLY_SLOTS; ++s) {
    const uint32_t r = m.replies[s];
    if (r == 0) continue;
    auto it = tree.byUid.find(r);
    if (it == tree.byUid.end()) {
      *out += " [reply slot " + std::to_string(s + 1) + ": no message " + std::to_string(r) + "]";
    } else if (tree.parent[it->second] != i) {
      *out += " [reply slot " + std::to_string(s + 1) + ": " + std::to_string(r) +
              " replies elsewhere]";
    }
  }
}

// Prints the thread under root depth first, each message once. The walk
// keeps its own stack, so that a thread of any depth takes no recursion.
void PrintThread(const std::vector<MsgSummary>& messages, const Tree& tree, uint32_t root,
                 Root kind, Printout* p) {
  ++p->threads;
  uint32_t size = 0;
  p->stack.assign(1, {root, 0});
  p->shown[root] = true;
  while (!p->stack.empty()) {
    auto [i, depth] = p->stack.back();
    p->stack.pop_back();
    ++size;
    p->deepest = std::max(p->deepest, depth);
    p->widest = std::max(p->widest, static_cast<uint32_t>(tree.children[i].size()));
    Indent(depth, &p->out);
    p->out += Line(messages[i]);
    if (kind == Root::ON_CYCLE && i == root) p->out += " (cycle)";
    NoteReplySlots(messages[i], i, tree, &p->out);
    p->out += "\n";
    // Push in reverse so that the replies come out in message order.
    for (auto c = tree.children[i].rbegin(); c != tree.children[i].rend(); ++c) {
      if (p->shown[*c]) continue;
      p->shown[*c] = true;
      p->stack.emplace_back(*c, depth + 1);
    }
  }
  p->longest = std::max(p->longest, size);
}

std::string SummaryLine(uint32_t n, const Printout& p) {
  return std::to_string(n) + (n == 1 ? " message, " : " messages, ") + std::to_string(p.threads) +
         (p.threads == 1 ? " thread" : " threads") + ", longest thread " +
         std::to_string(p.longest) + ", deepest reply " + std::to_string(p.deepest) +
         " levels, most direct replies " + std::to_string(p.widest) + "\n";
}

}  // namespace

void AppendListLine(const MsgSummary& m, std::string* out) {
  *out += std::to_string(m.msgNo) + "\t" + std::to_string(m.uid) + "\t" + m.from + "\t" + m.to +
          "\t" + m.subject + "\t" + std::to_string(m.replyTo) + "\t";
  std::string replies;
  for (uint32_t r : m.replies) {
    if (r == 0) continue;
    if (!replies.empty()) replies += " ";
    replies += std::to_string(r);
  }
  *out += (replies.empty() ? "-" : replies) + "\n";
}

std::string FormatList(const std::vector<MsgSummary>& messages) {
  std::string out;
  for (const MsgSummary& m : messages) AppendListLine(m, &out);
  return out;
}

std::string FormatThreads(const std::vector<MsgSummary>& messages) {
  const uint32_t n = static_cast<uint32_t>(messages.size());
  const Tree tree = LinkByReplyTo(messages);
  Printout printout;
  printout.shown.assign(n, false);
  for (uint32_t i = 0; i < n; ++i) {
    if (tree.parent[i] == NONE) PrintThread(messages, tree, i, Root::THREAD_START, &printout);
  }
  // What is left hangs on a replyTo cycle: no walk up from it ends at a
  // thread start.
  for (uint32_t i = 0; i < n; ++i) {
    if (!printout.shown[i]) PrintThread(messages, tree, i, Root::ON_CYCLE, &printout);
  }
  printout.out += SummaryLine(n, printout);
  return std::move(printout.out);
}

namespace {

using nlohmann::json;

// Paths are bytes too: UTF-8 when they are, else Latin-1.
std::string PathText(const std::string& path) { return ToUtf8(path, "UTF-8"); }

}  // namespace

std::string FormatListJson(const std::string& area, const std::vector<MsgSummary>& messages) {
  std::string out = ListJsonWriter::Start(area);
  for (size_t i = 0; i < messages.size(); ++i)
    ListJsonWriter::AppendMessage(messages[i], i == 0, &out);
  return out + ListJsonWriter::End(messages.empty());
}

namespace {

// A JSON string as nlohmann-json writes it (valid UTF-8 as it is; quote,
// backslash and control characters escaped, the named ones by name).
void AppendJsonString(std::string_view text, std::string* out) {
  static constexpr char HEX[] = "0123456789abcdef";
  out->push_back('"');
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (b < 0x20) {
          *out += "\\u00";
          out->push_back(HEX[b >> 4]);
          out->push_back(HEX[b & 15]);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

// One member of a message, six blanks deep; last: no comma after it.
void Key(const char* key, std::string* out) {
  *out += "      \"";
  *out += key;
  *out += "\": ";
}

void NumberMember(const char* key, uint32_t value, std::string* out) {
  Key(key, out);
  *out += std::to_string(value);
  *out += ",\n";
}

void TextMember(const char* key, const std::string& utf8, bool isNull, std::string* out,
                bool last = false) {
  Key(key, out);
  if (isNull)
    *out += "null";
  else
    AppendJsonString(utf8, out);
  *out += last ? "\n" : ",\n";
}

void DateMember(const char* key, uint32_t packed, std::string* out) {
  std::string text = packed == 0 ? "" : FormatDateTime(packed);
  std::replace(text.begin(), text.end(), ' ', 'T');
  TextMember(key, text, packed == 0, out, std::string_view(key) == "written");
}

void RepliesMember(const MsgSummary& m, std::string* out) {
  Key("replies", out);
  bool any = false;
  for (uint32_t r : m.replies) {
    if (r == 0) continue;
    *out += any ? ",\n        " : "[\n        ";
    *out += std::to_string(r);
    any = true;
  }
  *out += any ? "\n      ],\n" : "[],\n";
}

}  // namespace

std::string ListJsonWriter::Start(const std::string& area) {
  std::string out = "{\n  \"area\": ";
  AppendJsonString(PathText(area), &out);
  return out + ",\n  \"messages\": [";
}

// The members in nlohmann-json's order (by name).
void ListJsonWriter::AppendMessage(const MsgSummary& m, bool first, std::string* out) {
  *out += first ? "\n    {\n" : ",\n    {\n";
  DateMember("arrived", m.arrived, out);
  NumberMember("attr", m.attr, out);
  TextMember("from", ToUtf8(m.from, m.charset), false, out);
  TextMember("msgid", ToUtf8(m.msgid, ""), m.msgid.empty(), out);
  NumberMember("number", m.msgNo, out);
  RepliesMember(m, out);
  TextMember("reply", ToUtf8(m.reply, ""), m.reply.empty(), out);
  Key("reply_to", out);
  *out += m.replyTo == 0 ? "null" : std::to_string(m.replyTo);
  *out += ",\n";
  TextMember("subject", ToUtf8(m.subject, m.charset), false, out);
  TextMember("to", ToUtf8(m.to, m.charset), false, out);
  NumberMember("uid", m.uid, out);
  DateMember("written", m.written, out);
  *out += "    }";
}

std::string ListJsonWriter::End(bool none) { return none ? "]\n}\n" : "\n  ]\n}\n"; }

namespace {

json ProblemsJson(const std::vector<Problem>& found) {
  json problems = json::array();
  for (const Problem& p : found) {
    problems.push_back({{"kind", p.kind},
                        {"offset", p.offset < 0 ? json(nullptr) : json(p.offset)},
                        {"message", p.message == 0 ? json(nullptr) : json(p.message)},
                        {"text", ToUtf8(p.text, "UTF-8")}});
  }
  return problems;
}

}  // namespace

std::string FormatCheckJson(const std::string& area, const CheckReport& report) {
  const json reason = report.sound() ? json(nullptr)
                      : report.ok()  ? json("pack_pending")
                                     : json("damaged");
  return json{{"area", PathText(area)},
              {"sound", report.sound()},
              {"reason", reason},
              {"messages", report.msgCount},
              {"free_frames", report.freeFrames},
              {"free_bytes", report.freeBytes},
              {"problems", ProblemsJson(report.problems)}}
             .dump(2) +
         "\n";
}

std::string FormatJamCheckJson(const std::string& area, const JamCheckReport& report) {
  return json{{"area", PathText(area)},
              {"format", "jam"},
              {"sound", report.ok()},
              {"reason", report.ok() ? json(nullptr) : json("damaged")},
              {"messages", report.messages},
              {"active_msgs", report.activeMsgs},
              {"base_msg_num", report.baseMsgNum},
              {"index_records", report.indexRecords},
              {"deleted_headers", report.deletedHeaders},
              {"problems", ProblemsJson(report.problems)}}
             .dump(2) +
         "\n";
}

}  // namespace areatool
