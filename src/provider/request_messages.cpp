#include "provider/request_messages.h"

#include <deque>
#include <string_view>
#include <vector>

namespace skarnolith::provider {

namespace {

enum class Kind { Drop, Text, ToolUse, ToolResult, Reasoning, Other };

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

using Object = Json::object_t;  // std::map with a transparent comparator: lookups by string_view copy nothing
using namespace std::string_view_literals;

// The non-empty "toolUseId" string of a tool use or tool result object, or nothing.
const std::string* idOf(const Object& object) {
  auto it = object.find("toolUseId"sv);
  if (it == object.end() || !it->second.is_string()) return nullptr;
  const std::string& id = *it->second.get_ptr<const std::string*>();
  return id.empty() ? nullptr : &id;
}

// What a block is, as far as the request cares.
struct BlockInfo {
  Kind kind = Kind::Drop;
  const char* member = nullptr;     // a block of several members is sent as this one alone
  const std::string* id = nullptr;  // of a tool use or result
  bool wire = false;                // reasoning whose Bedrock form differs from the stored one
};

void classifyMember(std::string_view key, const Json& value, BlockInfo& info) {
  if (key == "text"sv) {
    const std::string* text = value.get_ptr<const std::string*>();
    info.kind = text != nullptr && !blank(*text) ? Kind::Text : Kind::Drop;
  } else if (key == "toolUse"sv || key == "toolResult"sv) {
    const Object* object = value.get_ptr<const Object*>();
    info.id = object != nullptr ? idOf(*object) : nullptr;
    info.kind = info.id == nullptr ? Kind::Drop : key == "toolUse"sv ? Kind::ToolUse : Kind::ToolResult;
  } else if (key == "reasoningContent"sv) {
    const Object* object = value.get_ptr<const Object*>();
    info.kind = object != nullptr ? Kind::Reasoning : Kind::Drop;
    // WireBlock keeps "reasoningText" as it is and rewrites or drops every other member.
    info.wire = object != nullptr && !object->empty() &&
                (object->size() != 1 || object->begin()->first != "reasoningText"sv);
  } else {
    info.kind = Kind::Other;
  }
}

BlockInfo classify(const Json& block) {
  BlockInfo info;
  const Object* object = block.get_ptr<const Object*>();
  if (object == nullptr || object->empty()) return info;
  // A block of one member (every stored block is): its name decides.
  if (object->size() == 1) {
    classifyMember(object->begin()->first, object->begin()->second, info);
    return info;
  }
  for (const char* key : {"text", "toolUse", "toolResult", "reasoningContent"}) {
    if (auto it = object->find(std::string_view(key)); it != object->end()) {
      info.member = key;
      classifyMember(key, it->second, info);
      return info;
    }
  }
  info.kind = Kind::Other;
  return info;
}

const Json& startText() {
  static const Json text = Json{{"text", kConversationStartText}};
  return text;
}

// One request block as it is sent: the block, and whether it is reasoning (sent in Bedrock's form).
struct Out {
  const Json* block;
  bool wire;
};

// Reads the history message after message and hands each request message to emit(assistant, blocks, whole) as soon
// as the next one begins (or the history ends). whole: the stored message, when the request message is exactly it
// (one message of role and content only, every block sent as it is stored and in its order).
template <typename Emit>
class Builder {
 public:
  Builder(const RecordedResults* recorded, Emit& emit) : recorded_(recorded), emit_(emit) {}

  void Add(const Json& message) {
    const Object* object = message.get_ptr<const Object*>();
    if (object == nullptr) return;
    const Json* content = nullptr;
    const Json* role = nullptr;
    bool asIs = false;  // the message may go out as it is stored
    if (object->size() == 2) {  // a stored message: {"content", "role"}, in that order
      auto it = object->begin();
      if (it->first == "content"sv) content = &it->second;
      ++it;
      if (it->first == "role"sv) role = &it->second;
      asIs = content != nullptr && role != nullptr;
    }
    if (content == nullptr) {
      auto it = object->find("content"sv);
      if (it != object->end()) content = &it->second;
    }
    if (role == nullptr) {
      auto it = object->find("role"sv);
      if (it != object->end()) role = &it->second;
    }
    const std::string* r = role != nullptr ? role->get_ptr<const std::string*>() : nullptr;
    const Json::array_t* blocks = content != nullptr ? content->get_ptr<const Json::array_t*>() : nullptr;
    if (r == nullptr || blocks == nullptr) return;
    const bool assistant = *r == "assistant"sv;
    if (!assistant && *r != "user"sv) return;

    incoming_.clear();
    bool says = false;  // holds something besides reasoning
    Group previous = kFirst;
    for (const Json& block : *blocks) {
      BlockInfo info = classify(block);
      Group group = kLeftOut;
      switch (info.kind) {
        case Kind::Drop: break;
        case Kind::Text:
        case Kind::Other: group = kMiddle; break;
        case Kind::ToolUse: group = assistant ? kLast : kLeftOut; break;
        case Kind::ToolResult: group = assistant ? kLeftOut : kFirst; break;
        case Kind::Reasoning: group = assistant ? kFirst : kLeftOut; break;
      }
      if (group == kLeftOut) {
        asIs = false;
        continue;
      }
      // A block that changes, or moves ahead of one before it, makes the message one to write block by block.
      asIs = asIs && info.member == nullptr && !info.wire && group >= previous;
      previous = group;
      const Json* kept = info.member != nullptr ? own(Json{{info.member, block[info.member]}}) : &block;
      incoming_.push_back({kept, group, info.id, info.wire});
      says = says || !(assistant && group == kFirst);
    }
    // An empty message says nothing; an answer of reasoning alone may not be sent back (its last block would be
    // reasoning), and leaving it out asks the same question again.
    if (!says) return;
    if (pending_ && pendingAssistant_ == assistant) {
      pending_entries_.insert(pending_entries_.end(), incoming_.begin(), incoming_.end());  // one message
      pendingWhole_ = nullptr;
      return;
    }
    flush();
    pending_ = true;
    pendingAssistant_ = assistant;
    pendingWhole_ = asIs ? &message : nullptr;
    pending_entries_.swap(incoming_);
  }

  // Sends the last message, and the results of its tool uses when it is the assistant's.
  void Finish() {
    flush();
    if (lastAssistant_ && !uses_.empty()) {
      pending_ = true;
      pendingAssistant_ = false;
      pendingWhole_ = nullptr;
      pending_entries_.clear();
      flush();
    }
  }

 private:
  // Where a block goes in its message. User: tool results first, then the rest. Assistant: reasoning first, then
  // text and the rest, then tool uses.
  enum Group : uint8_t { kFirst, kMiddle, kLast, kLeftOut };
  struct Entry {
    const Json* block;
    Group group;
    const std::string* id;  // of a tool use or result
    bool wire;              // reasoning sent in Bedrock's form
  };

  const Json* own(Json block) {
    owned_.push_back(std::move(block));
    return &owned_.back();
  }

  void flush() {
    if (!pending_) return;
    pending_ = false;
    ordered_.clear();
    if (!anyEmitted_ && pendingAssistant_) {
      ordered_.push_back({&startText(), false});
      emit_(false, ordered_, nullptr);
      ordered_.clear();
    }
    anyEmitted_ = true;
    const Json* whole = pendingWhole_;
    if (pendingAssistant_) {
      // A tool use whose id came earlier in the message would be a second call with the same id: left out.
      uses_.clear();
      for (Entry& e : pending_entries_) {
        if (e.group != kLast) continue;
        bool seen = false;
        for (const std::string* u : uses_) seen = seen || *u == *e.id;
        if (seen) {
          e.group = kLeftOut;
          whole = nullptr;
        } else {
          uses_.push_back(e.id);
        }
      }
      if (whole == nullptr) {
        for (Group g : {kFirst, kMiddle, kLast}) {
          for (const Entry& e : pending_entries_) {
            if (e.group == g) ordered_.push_back({e.block, e.wire});
          }
        }
      }
      emit_(true, ordered_, whole);
      lastAssistant_ = true;
      return;
    }
    // The results answer the tool uses of the message before (none at the start), each once; any other result is
    // kept as a text, and a use without its result gets one.
    if (!lastAssistant_) uses_.clear();
    answered_.assign(uses_.size(), false);
    for (Entry& e : pending_entries_) {
      if (e.group != kFirst) continue;
      size_t k = 0;
      while (k < uses_.size() && (answered_[k] || *uses_[k] != *e.id)) ++k;
      if (k < uses_.size()) {
        answered_[k] = true;
      } else {
        e.block = own(Json{{"text", kUnmatchedToolResultLead + platform::WriteJSON((*e.block)["toolResult"])}});
        e.group = kMiddle;
        whole = nullptr;
      }
    }
    made_.clear();
    for (size_t k = 0; k < uses_.size(); ++k) {
      if (answered_[k]) continue;
      const Json* found = nullptr;
      if (recorded_ != nullptr) {
        if (auto it = recorded_->find(*uses_[k]); it != recorded_->end()) found = &it->second;
      }
      made_.push_back(own(found != nullptr ? ToolResultBlock(*uses_[k], *found)
                                           : ToolResultBlock(*uses_[k], Json{{"ok", false}, {"error", kInterruptedToolResult}})));
      whole = nullptr;
    }
    if (whole == nullptr) {
      for (const Entry& e : pending_entries_) {
        if (e.group == kFirst) ordered_.push_back({e.block, false});
      }
      for (const Json* m : made_) ordered_.push_back({m, false});
      for (const Entry& e : pending_entries_) {
        if (e.group == kMiddle) ordered_.push_back({e.block, false});
      }
    }
    emit_(false, ordered_, whole);
    lastAssistant_ = false;
    uses_.clear();
  }

  const RecordedResults* recorded_;
  Emit& emit_;
  bool pending_ = false;  // a message is being gathered
  bool pendingAssistant_ = false;
  const Json* pendingWhole_ = nullptr;  // the stored message it is, while it may go out as it is
  std::vector<Entry> pending_entries_;
  std::vector<Entry> incoming_;
  bool anyEmitted_ = false;
  bool lastAssistant_ = false;             // the last message sent is the assistant's
  std::vector<const std::string*> uses_;  // its tool use ids, in order
  std::vector<bool> answered_;
  std::vector<const Json*> made_;  // results made for uses without one
  std::vector<Out> ordered_;
  std::deque<Json> owned_;  // blocks made here (placeholders, quoted results, cleaned blocks); addresses stay stable
};

template <typename Emit>
void build(const Json& history, const RecordedResults* recorded, Emit& emit) {
  Builder<Emit> builder(recorded, emit);
  if (history.is_array()) {
    for (const Json& message : history) builder.Add(message);
  }
  builder.Finish();
}

}  // namespace

Json BuildRequestMessages(const Json& history, const RecordedResults* recorded) {
  Json out = Json::array();
  auto emit = [&out](bool assistant, const std::vector<Out>& blocks, const Json* whole) {
    if (whole != nullptr) {
      out.push_back(*whole);
      return;
    }
    Json content = Json::array();
    content.get_ref<Json::array_t&>().reserve(blocks.size());
    for (const Out& b : blocks) {
      if (b.wire) {
        content.push_back(WireBlock(*b.block));
      } else {
        content.push_back(*b.block);
      }
    }
    out.push_back(Json{{"role", assistant ? "assistant" : "user"}, {"content", std::move(content)}});
  };
  build(history, recorded, emit);
  return out;
}

void AppendRequestMessages(std::string& out, const Json& history, const RecordedResults* recorded) {
  out.push_back('[');
  bool firstMessage = true;
  auto emit = [&out, &firstMessage](bool assistant, const std::vector<Out>& blocks, const Json* whole) {
    if (!firstMessage) out.push_back(',');
    firstMessage = false;
    if (whole != nullptr) {
      platform::AppendJSON(out, *whole);
      return;
    }
    out.append("{\"content\":[");
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (blocks[i].wire) {
        platform::AppendJSON(out, WireBlock(*blocks[i].block));
      } else {
        platform::AppendJSON(out, *blocks[i].block);
      }
    }
    out.append(assistant ? "],\"role\":\"assistant\"}" : "],\"role\":\"user\"}");
  };
  build(history, recorded, emit);
  out.push_back(']');
}

}  // namespace skarnolith::provider
