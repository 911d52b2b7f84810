/*
 * Builds the session text by appending to one string, field by field in a fixed order.
 * ObjectWriter places the braces, commas, line breaks and indentation of objects, and List does
 * the same for arrays. The goal and the messages are already JSON and are laid out again to fit
 * their depth. Because every writer appends to the same string, a value must be finished before
 * the next Member or Close call on the object around it.
 */
#include <string>

#include "goal/state.h"
#include "platform/json.h"
#include "platform/json_scan.h"
#include "session/codec.h"

namespace skarnolith::session {

namespace {

using platform::AppendJSONString;

// Also handed to AppendReformattedJSON, so embedded JSON gets the same indentation as the members
// written here.
constexpr platform::JsonStyle kStyle{.Indent = 2};

// Writes the members of one object at a given depth, as the indented writer lays them out.
class ObjectWriter {
 public:
  // Writes the opening brace at once, so an inner writer is created only after the outer Member
  // call has written its key. The depth is that of the closing brace; members sit one deeper.
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_.push_back('{'); }

  // Returns the output right after the colon, and the caller must append exactly one value. At
  // depth 0 the member "version" starts on a new line after two spaces.
  std::string& Member(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    Newline(out_, depth_ + 1);
    AppendJSONString(out_, key);
    out_ += ": ";
    return out_;
  }

  // Must be called explicitly, as no destructor closes the object. Without members the braces stay
  // together as "{}".
  void Close() {
    if (first_) {
      out_.push_back('}');
      return;
    }
    Newline(out_, depth_);
    out_.push_back('}');
  }

  static void Newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth * kStyle.Indent), ' ');
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// A list at depth 1 whose elements each sit at depth 2; "[]" when empty, never null.
template <typename T, typename F>
void List(std::string& out, const std::vector<T>& items, F element) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    ObjectWriter::Newline(out, 2);
    // The callback gets only the item and appends through its own captured reference, which must
    // be the same string as out.
    element(items[i]);
  }
  ObjectWriter::Newline(out, 1);
  out.push_back(']');
}

void Unsigned(std::string& out, uint64_t v) { out += fmt::format("{}", v); }

// Only an estimate to save regrowth; a low one does no harm. The 8 for a list string is a line
// break, four spaces, two quotes and a comma, while escapes are not counted. Messages get a
// quarter more for indentation.
size_t sizeHint(const session::SessionSnapshot& s) {
  size_t n = 4096;
  for (const auto& m : s.BedrockMessages) n += m.size() + m.size() / 4;
  for (const auto& e : s.Transcript) n += e.Text.size() + 96;
  for (const auto& h : s.History) n += h.size() + 8;
  for (const auto& d : s.CWDHistory) n += d.size() + 8;
  return n;
}

}  // namespace

platform::Result<std::string> EncodeSnapshot(const session::SessionSnapshot& s) {
  std::string out;
  out.reserve(sizeHint(s));
  ObjectWriter top(out, 0);

  // An absent goal leaves the member out entirely, while an absent cwd or usage is written as
  // null.
  if (s.Goal) {
    auto st = platform::AppendReformattedJSON(top.Member("goal"), goal::EncodeGoal(s.Goal), kStyle, 1);
    if (!st) return platform::Fail(st.error());
  }
  top.Member("version") += fmt::format("{}", s.Version);
  AppendJSONString(top.Member("session_id"), s.SessionID);
  Unsigned(top.Member("updated_at_unix"), s.UpdatedAtUnix);
  if (s.CWD) {
    AppendJSONString(top.Member("cwd"), *s.CWD);
  } else {
    top.Member("cwd") += "null";
  }
  List(top.Member("cwd_history"), s.CWDHistory, [&](const std::string& d) { AppendJSONString(out, d); });

  // The callback cannot stop List, so the error is noted here and checked once the list is done.
  std::optional<platform::Error> bad;
  size_t index = 0;
  List(top.Member("bedrock_messages"), s.BedrockMessages, [&](const std::string& raw) {
    // An empty text is not JSON and would fail to reformat. It is read back as the text "null",
    // not as an empty one.
    if (raw.empty()) {
      out += "null";
    } else if (auto st = platform::AppendReformattedJSON(out, raw, kStyle, 2); !st && !bad) {
      // Keeps the first failure, so the message names the earliest bad index; the text built so
      // far is then dropped.
      bad = platform::Wrapf(st.error(), "encode bedrock message {}", index);
      out += "null";
    }
    ++index;
  });
  if (bad) return platform::Fail(*bad);

  List(top.Member("transcript"), s.Transcript, [&](const model::TranscriptEntry& e) {
    ObjectWriter entry(out, 2);
    // An Other entry writes the name it was loaded with, the counterpart of what Entry does when
    // decoding.
    AppendJSONString(entry.Member("kind"), e.Kind == model::EntryKind::Other ? std::string_view(e.OtherKind)
                                                                         : model::EntryKindName(e.Kind));
    AppendJSONString(entry.Member("text"), e.Text);
    entry.Member("streaming") += e.Streaming ? "true" : "false";
    entry.Close();
  });
  List(top.Member("history"), s.History, [&](const std::string& h) { AppendJSONString(out, h); });

  if (s.Usage) {
    ObjectWriter usage(top.Member("usage"), 1);
    Unsigned(usage.Member("input_tokens"), s.Usage->InputTokens);
    Unsigned(usage.Member("output_tokens"), s.Usage->OutputTokens);
    Unsigned(usage.Member("total_tokens"), s.Usage->TotalTokens);
    Unsigned(usage.Member("cache_read_input_tokens"), s.Usage->CacheReadInputTokens);
    Unsigned(usage.Member("cache_write_input_tokens"), s.Usage->CacheWriteInputTokens);
    if (s.Usage->ReasoningTokens) {
      Unsigned(usage.Member("reasoning_tokens"), *s.Usage->ReasoningTokens);
    } else {
      // Null keeps "no count given" apart from a count of 0.
      usage.Member("reasoning_tokens") += "null";
    }
    usage.Close();
  } else {
    top.Member("usage") += "null";
  }

  ObjectWriter budget(top.Member("context_budget"), 1);
  Unsigned(budget.Member("known_tokens"), s.ContextBudget.KnownTokens);
  Unsigned(budget.Member("last_estimate"), s.ContextBudget.LastEstimate);
  budget.Close();

  AppendJSONString(top.Member("collaboration_mode"), s.CollaborationMode);
  top.Close();
  return out;
}

}  // namespace skarnolith::session
