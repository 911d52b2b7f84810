/*
 * Reads a session snapshot in one forward pass over the JSON text. Run checks that the text is an
 * object and hands each key to MemberOf, which picks the reader for that field; the readers go
 * down into lists and objects through the same scanner. They share its position and its failure
 * state: a reader that returns false has left an error in the scanner, callers stop at once, and
 * Run turns that error into the result. Summary mode walks the same members but does not keep the
 * messages, the prompt history or the transcript entries a preview does not need.
 */
#include <string>

#include "goal/state.h"
#include "platform/json_scan.h"
#include "platform/strings.h"
#include "session/codec.h"

namespace skarnolith::session {

namespace {

using platform::JsonKind;
using platform::JsonScanner;

// Where a value sits, for error messages: "transcript[3].kind".
struct Field {
  Field(std::string_view n) : name(n) {}  // NOLINT: fields are written as plain names
  Field(std::string_view n, size_t i) : name(n), index(i) {}
  Field(std::string_view n, std::string_view m) : name(n), member(m) {}
  Field(std::string_view n, size_t i, std::string_view m) : name(n), index(i), member(m) {}

  std::string_view name;
  // npos stands for "no index", so that element 0 still prints as "[0]".
  size_t index = std::string::npos;
  std::string_view member;

  // The index goes before the member: ("transcript", 3, "kind") gives "transcript[3].kind", and
  // ("usage", "input_tokens") gives "usage.input_tokens".
  std::string Text() const {
    std::string t(name);
    if (index != std::string::npos) t += fmt::format("[{}]", index);
    if (!member.empty()) t += fmt::format(".{}", member);
    return t;
  }
};

// Must stay the same test as the one in Preview, or a summary snapshot would show another preview
// than the full one.
bool isUserPrompt(const model::TranscriptEntry& e) {
  return e.Kind == model::EntryKind::User && !platform::TrimSpace(e.Text).empty();
}

// Good for one Run, since the scanner moves through the text once and keeps its failure.
class Decoder {
 public:
  Decoder(std::string_view text, DecodeMode mode) : sc_(text), summary_(mode == DecodeMode::kSummary) {}

  platform::Result<session::SessionSnapshot> Run() {
    session::SessionSnapshot s;
    JsonKind k = sc_.Peek();
    if (k != JsonKind::Object) {
      if (k == JsonKind::End || k == JsonKind::Invalid) {
        // There is no value to name here, so SkipValue is called for the syntax error it records;
        // a well-formed value of another kind, such as a list, gets the type message below.
        sc_.SkipValue();
      } else {
        sc_.Fail(fmt::format("expected a JSON object, found {}", platform::JsonKindName(k)));
      }
      return platform::Fail(platform::Error(sc_.error()));
    }
    sc_.EnterObject();
    std::string key;
    while (sc_.NextMember(key)) {
      if (!MemberOf(s, key)) break;
    }
    // NextMember returns false both at the closing brace and on an error, so failed() has to tell
    // the two apart before the end of the text is checked.
    if (!sc_.failed()) sc_.Finish();
    if (sc_.failed()) return platform::Fail(platform::Error(sc_.error()));
    return s;
  }

 private:
  // A member that is missing keeps the record's default, and so does a null "version", which stays
  // at kSessionSnapshotVersion. Unknown keys are still scanned, so broken JSON inside them is
  // refused.
  bool MemberOf(session::SessionSnapshot& s, const std::string& key) {
    if (key == "goal") return Goal(s.Goal);
    if (key == "version") return Signed(s.Version, {"version"});
    if (key == "session_id") return String(&s.SessionID, {"session_id"});
    if (key == "updated_at_unix") return Unsigned(s.UpdatedAtUnix, {"updated_at_unix"});
    if (key == "cwd") return OptionalString(s.CWD, {"cwd"});
    if (key == "cwd_history") return StringList(&s.CWDHistory, "cwd_history");
    if (key == "bedrock_messages") return Messages(s.BedrockMessages);
    if (key == "transcript") return Transcript(s.Transcript);
    // A null target means each prompt is checked to be a string but not kept.
    if (key == "history") return StringList(summary_ ? nullptr : &s.History, "history");
    if (key == "usage") return Usage(s.Usage);
    if (key == "context_budget") return Budget(s.ContextBudget);
    if (key == "collaboration_mode") return String(&s.CollaborationMode, {"collaboration_mode"});
    return sc_.SkipValue();
  }

  // Consumes a null (which counts as absent) and says so.
  bool Null() {
    if (sc_.Peek() != JsonKind::Null) return false;
    sc_.ReadNull();
    return true;
  }

  // Looks at the next value without consuming it, so the caller can read it afterwards. For a
  // string under "version" the message starts "version: expected an integer, found".
  // JsonKind::True as the wanted kind stands for either boolean.
  bool Want(JsonKind want, const Field& f, std::string_view what) {
    JsonKind k = sc_.Peek();
    if (k == want || (want == JsonKind::True && k == JsonKind::False)) return true;
    if (k == JsonKind::End || k == JsonKind::Invalid) return sc_.SkipValue();  // reports the syntax error
    return sc_.Fail(fmt::format("{}: expected {}, found {}", f.Text(), what, platform::JsonKindName(k)));
  }

  // With a null out the value is checked and passed over; a JSON null leaves out as it was.
  bool String(std::string* out, const Field& f) {
    if (Null()) return true;
    return Want(JsonKind::String, f, "a string") && sc_.ReadString(out);
  }

  // Unlike String, a null clears the target, so "cwd": null ends as no value while "cwd": "" ends
  // as an empty string.
  bool OptionalString(std::optional<std::string>& out, const Field& f) {
    if (Null()) {
      out.reset();
      return true;
    }
    std::string v;
    if (!String(&v, f)) return false;
    out = std::move(v);
    return true;
  }

  // Want settles only that a number comes next; whether it fits the type is up to ReadUint64,
  // which gets the field's text to name it.
  bool Unsigned(uint64_t& out, const Field& f) {
    if (Null()) return true;
    return Want(JsonKind::Number, f, "an unsigned integer") && sc_.ReadUint64(out, f.Text());
  }

  bool Signed(int64_t& out, const Field& f) {
    if (Null()) return true;
    return Want(JsonKind::Number, f, "an integer") && sc_.ReadInt64(out, f.Text());
  }

  bool Bool(bool& out, const Field& f) {
    if (Null()) return true;
    return Want(JsonKind::True, f, "a boolean") && sc_.ReadBool(out);
  }

  bool StringList(std::vector<std::string>* out, std::string_view name) {
    if (out != nullptr) out->clear();
    if (Null()) return true;
    if (!Want(JsonKind::Array, {name}, "a list") || !sc_.EnterArray()) return false;
    std::string item;
    for (size_t i = 0; sc_.NextElement(); ++i) {
      // String leaves its target alone on null, so without this clear the list ["a", null] would
      // give "a", "a" instead of "a", "".
      item.clear();
      if (!String(out != nullptr ? &item : nullptr, {name, i})) return false;
      if (out != nullptr) out->push_back(item);
    }
    return !sc_.failed();
  }

  // The scanner finds the extent of the object and goal::DecodeGoal reads that piece of text. Its
  // error is passed to the scanner so that Run reports it like any other. This happens in summary
  // mode too, which keeps both modes refusing the same goals.
  bool Goal(std::optional<goal::State>& out) {
    out.reset();
    if (Null()) return true;
    std::string_view span;
    if (!Want(JsonKind::Object, {"goal"}, "an object") || !sc_.SkipValue(&span)) return false;
    auto g = goal::DecodeGoal(span);
    if (!g) return sc_.Fail(g.error().message());
    out = std::move(*g);
    return true;
  }

  // Each element is stored as its own raw JSON text and its kind is not checked, so a message of
  // any shape is kept.
  bool Messages(std::vector<std::string>& out) {
    out.clear();
    if (Null()) return true;
    if (!Want(JsonKind::Array, {"bedrock_messages"}, "a list")) return false;
    // A listing needs nothing from the history, but it must still be sound JSON.
    if (summary_) return sc_.SkipValue();
    if (!sc_.EnterArray()) return false;
    std::string_view span;
    while (sc_.NextElement()) {
      if (!sc_.SkipValue(&span)) return false;
      // The span is only a view, so the bytes are copied into a string of their own; LoadFile
      // reuses its buffer for the next file.
      out.emplace_back(span);
    }
    return !sc_.failed();
  }

  // A null entry is refused, because there is no Null() check first as there is for list strings.
  // Members may come in any order.
  bool Entry(model::TranscriptEntry& e, size_t i, bool keep_text) {
    if (!Want(JsonKind::Object, {"transcript", i}, "an object") || !sc_.EnterObject()) return false;
    std::string key;
    std::string kind;
    while (sc_.NextMember(key)) {
      bool ok = true;
      if (key == "kind") {
        if (Null()) continue;
        ok = String(&kind, {"transcript", i, "kind"});
        if (!ok) return false;
        // A kind from a newer version is kept as it stands rather than making the whole session unreadable.
        auto parsed = model::ParseEntryKind(kind);
        e.Kind = parsed.value_or(model::EntryKind::Other);
        // The encoder writes OtherKind back for such an entry, so the unknown name survives
        // loading and saving.
        if (!parsed) e.OtherKind = kind;
      } else if (key == "text") {
        ok = String(keep_text ? &e.Text : nullptr, {"transcript", i, "text"});
      } else if (key == "streaming") {
        ok = Bool(e.Streaming, {"transcript", i, "streaming"});
      } else {
        ok = sc_.SkipValue();
      }
      if (!ok) return false;
    }
    return !sc_.failed();
  }

  // In summary mode the result holds one entry at most. With a non-user entry, a blank user entry
  // and a user entry "Fix it", the first two are dropped and only the third is kept.
  bool Transcript(std::vector<model::TranscriptEntry>& out) {
    out.clear();
    if (Null()) return true;
    if (!Want(JsonKind::Array, {"transcript"}, "a list") || !sc_.EnterArray()) return false;
    // A listing keeps only the entry its preview comes from; the texts after it are checked, not copied.
    bool found = false;
    for (size_t i = 0; sc_.NextElement(); ++i) {
      model::TranscriptEntry e;
      // Until the prompt is found each text must be kept, since "text" may come before "kind" and
      // a blank prompt shows only from its text.
      if (!Entry(e, i, !(summary_ && found))) return false;
      if (!summary_) {
        out.push_back(std::move(e));
      } else if (!found && isUserPrompt(e)) {
        out.push_back(std::move(e));
        found = true;
      }
    }
    return !sc_.failed();
  }

  // Counts are gathered in a local and assigned at the end, so a failure leaves out empty. An
  // empty object still gives a Usage with default counts, unlike null, which gives none.
  bool Usage(std::optional<model::Usage>& out) {
    out.reset();
    if (Null()) return true;
    if (!Want(JsonKind::Object, {"usage"}, "an object") || !sc_.EnterObject()) return false;
    model::Usage u;
    std::string key;
    while (sc_.NextMember(key)) {
      bool ok = true;
      if (key == "input_tokens") ok = Unsigned(u.InputTokens, {"usage", "input_tokens"});
      else if (key == "output_tokens") ok = Unsigned(u.OutputTokens, {"usage", "output_tokens"});
      else if (key == "total_tokens") ok = Unsigned(u.TotalTokens, {"usage", "total_tokens"});
      else if (key == "cache_read_input_tokens")
        ok = Unsigned(u.CacheReadInputTokens, {"usage", "cache_read_input_tokens"});
      else if (key == "cache_write_input_tokens")
        ok = Unsigned(u.CacheWriteInputTokens, {"usage", "cache_write_input_tokens"});
      else if (key == "reasoning_tokens") {
        // This count is optional, so null has to clear it; for the other counts null just leaves
        // the default.
        if (Null()) {
          u.ReasoningTokens.reset();
        } else {
          uint64_t v = 0;
          ok = Unsigned(v, {"usage", "reasoning_tokens"});
          u.ReasoningTokens = v;
        }
      } else {
        ok = sc_.SkipValue();
      }
      if (!ok) return false;
    }
    if (sc_.failed()) return false;
    out = u;
    return true;
  }

  // Writes straight into the record: members that are missing or null keep the value already
  // there.
  bool Budget(model::ContextBudget& out) {
    if (Null()) return true;
    if (!Want(JsonKind::Object, {"context_budget"}, "an object") || !sc_.EnterObject()) return false;
    std::string key;
    while (sc_.NextMember(key)) {
      bool ok = true;
      if (key == "known_tokens") ok = Unsigned(out.KnownTokens, {"context_budget", "known_tokens"});
      else if (key == "last_estimate")
        ok = Unsigned(out.LastEstimate, {"context_budget", "last_estimate"});
      else ok = sc_.SkipValue();
      if (!ok) return false;
    }
    return !sc_.failed();
  }

  JsonScanner sc_;
  // Consulted for "history", "bedrock_messages" and "transcript"; the other members are decoded
  // alike in both modes.
  bool summary_;
};

}  // namespace

platform::Result<session::SessionSnapshot> DecodeSnapshot(std::string_view text, DecodeMode mode) {
  return Decoder(text, mode).Run();
}

}  // namespace skarnolith::session
