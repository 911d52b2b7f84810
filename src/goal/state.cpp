/*
 * Turns a goal record into JSON text and back. Encoding fills an ordered object, so members keep
 * their order in the text. Decoding parses the text, settles the "null" case, then reads member by
 * member into a fresh state and stops at the first one that doesn't fit. It checks types and
 * number ranges, not the status word or the objective's length.
 */
#include "goal/state.h"

#include <limits>

namespace skarnolith::goal {

using platform::Error;
using platform::Fail;
using platform::Json;
using platform::OrderedJson;
using platform::Result;

namespace {

Error typeError(std::string_view key, std::string_view want, const Json& got) {
  return platform::Errorf("goal member `{}`: expected {}, found {}", key, want, got.type_name());
}

// Members that are absent or null keep their zero value.
const Json* present(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into obj, so it holds only while obj stays alive and unchanged.
  return &*it;
}

platform::Status readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(typeError(key, "a string", *v));
  out = v->get<std::string>();
  return {};
}

platform::Status readUnsigned(const Json& obj, std::string_view key, uint64_t& out) {
  const Json* v = present(obj, key);
  if (v == nullptr) return {};
  // The JSON library keeps parsed non-negative integers as unsigned: 5 passes, while -1 and 5.0
  // are errors.
  if (!v->is_number_unsigned()) return Fail(typeError(key, "an unsigned integer", *v));
  out = v->get<uint64_t>();
  return {};
}

platform::Status readSigned(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = present(obj, key);
  if (v == nullptr) return {};
  // The library counts unsigned values as integers too, and the conversion below would wrap a
  // large one: 9223372036854775807 passes, 9223372036854775808 is refused instead of turning
  // negative.
  bool fits = v->is_number_integer() &&
              !(v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!fits) return Fail(typeError(key, "an integer", *v));
  out = v->get<int64_t>();
  return {};
}

}  // namespace

OrderedJson StateToJSON(const State& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.ID;
  j["objective"] = s.Objective;
  j["status"] = s.Status;
  if (s.TokenBudget != 0) j["token_budget"] = s.TokenBudget;
  j["tokens_used"] = s.TokensUsed;
  j["time_used_millis"] = s.TimeUsedMillis;
  j["turns"] = s.Turns;
  j["updated_at"] = s.UpdatedAt;
  return j;
}

Result<State> StateFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(platform::Errorf("goal: expected an object, found {}", j.type_name()));
  State s;
  platform::Status st;
  // Each step returns on failure, so a half-filled state never reaches the caller.
  if (st = readString(j, "id", s.ID); !st) return Fail(st.error());
  if (st = readString(j, "objective", s.Objective); !st) return Fail(st.error());
  if (st = readString(j, "status", s.Status); !st) return Fail(st.error());
  if (st = readUnsigned(j, "token_budget", s.TokenBudget); !st) return Fail(st.error());
  if (st = readUnsigned(j, "tokens_used", s.TokensUsed); !st) return Fail(st.error());
  if (st = readSigned(j, "time_used_millis", s.TimeUsedMillis); !st) return Fail(st.error());
  if (st = readUnsigned(j, "turns", s.Turns); !st) return Fail(st.error());
  if (st = readSigned(j, "updated_at", s.UpdatedAt); !st) return Fail(st.error());
  return s;
}

std::string EncodeGoal(const std::optional<State>& s) {
  if (!s) return "null";
  return platform::WriteJSON(StateToJSON(*s));
}

Result<std::optional<State>> DecodeGoal(std::string_view text) {
  auto j = platform::ParseJSON(text);
  if (!j) return Fail(j.error());
  // Has to come before StateFromJSON, which refuses anything but an object. The empty optional is
  // a success, distinct from a failed decode.
  if (j->is_null()) return std::optional<State>();
  auto s = StateFromJSON(*j);
  if (!s) return Fail(s.error());
  return std::optional<State>(std::move(*s));
}

}  // namespace skarnolith::goal
