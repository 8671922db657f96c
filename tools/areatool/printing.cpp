#include "tools/areatool/printing.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace areatool {
namespace {

constexpr size_t kMaxIndent = 60;
constexpr uint32_t kNone = UINT32_MAX;

std::string Line(const MsgSummary& m) {
  return std::to_string(m.uid) + " " + m.from + " -> " + m.to + ": " + m.subject;
}

}  // namespace

std::string FormatList(const std::vector<MsgSummary>& messages) {
  std::string out;
  for (const MsgSummary& m : messages) {
    out += std::to_string(m.msgNo) + "\t" + std::to_string(m.uid) + "\t" + m.from + "\t" + m.to +
           "\t" + m.subject + "\t" + std::to_string(m.replyTo) + "\t";
    std::string replies;
    for (uint32_t r : m.replies) {
      if (r == 0) continue;
      if (!replies.empty()) replies += " ";
      replies += std::to_string(r);
    }
    out += (replies.empty() ? "-" : replies) + "\n";
  }
  return out;
}

std::string FormatThreads(const std::vector<MsgSummary>& messages) {
  const uint32_t n = static_cast<uint32_t>(messages.size());
  std::unordered_map<uint32_t, uint32_t> by_uid;
  by_uid.reserve(n);
  for (uint32_t i = 0; i < n; ++i) by_uid.emplace(messages[i].uid, i);

  // parent[i]: the message that i's replyTo names, kNone for a thread start.
  std::vector<uint32_t> parent(n, kNone);
  std::vector<std::vector<uint32_t>> children(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (messages[i].replyTo == 0) continue;
    auto it = by_uid.find(messages[i].replyTo);
    if (it == by_uid.end()) continue;
    parent[i] = it->second;
    children[it->second].push_back(i);
  }

  std::string out;
  std::vector<bool> shown(n, false);
  uint32_t threads = 0, deepest = 0, longest = 0, widest = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stack;  // message, depth
  auto print_thread = [&](uint32_t root, bool cycle) {
    ++threads;
    uint32_t size = 0;
    stack.assign(1, {root, 0});
    shown[root] = true;
    while (!stack.empty()) {
      auto [i, depth] = stack.back();
      stack.pop_back();
      ++size;
      deepest = std::max(deepest, depth);
      widest = std::max(widest, static_cast<uint32_t>(children[i].size()));
      const MsgSummary& m = messages[i];
      if (depth <= kMaxIndent) {
        out.append(2 * depth, ' ');
      } else {
        out.append(2 * kMaxIndent, ' ');
        out += "(" + std::to_string(depth) + ") ";
      }
      out += Line(m);
      if (cycle && i == root) out += " (cycle)";
      for (int s = 0; s < REPLY_SLOTS; ++s) {
        const uint32_t r = m.replies[s];
        if (r == 0) continue;
        auto it = by_uid.find(r);
        if (it == by_uid.end()) {
          out +=
              " [reply slot " + std::to_string(s + 1) + ": no message " + std::to_string(r) + "]";
        } else if (parent[it->second] != i) {
          out += " [reply slot " + std::to_string(s + 1) + ": " + std::to_string(r) +
                 " replies elsewhere]";
        }
      }
      out += "\n";
      // Push in reverse so that the replies come out in message order.
      for (auto c = children[i].rbegin(); c != children[i].rend(); ++c) {
        if (shown[*c]) continue;
        shown[*c] = true;
        stack.emplace_back(*c, depth + 1);
      }
    }
    longest = std::max(longest, size);
  };

  for (uint32_t i = 0; i < n; ++i) {
    if (parent[i] == kNone) print_thread(i, false);
  }
  // What is left hangs on a replyTo cycle: no walk up from it ends at a
  // thread start.
  for (uint32_t i = 0; i < n; ++i) {
    if (!shown[i]) print_thread(i, true);
  }
  out += std::to_string(n) + (n == 1 ? " message, " : " messages, ") + std::to_string(threads) +
         (threads == 1 ? " thread" : " threads") + ", longest thread " + std::to_string(longest) +
         ", deepest reply " + std::to_string(deepest) + " levels, most direct replies " +
         std::to_string(widest) + "\n";
  return out;
}

}  // namespace areatool
