// get_goal, create_goal and update_goal on the executor's goal manager.
#include <cmath>

#include "goal/state.h"
#include "tools/executor.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;
using platform::OrderedJson;

namespace {

// Integers, unsigned integers and floats all reach the default branch, so callers see one "number"
// type however the value is stored.
const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

Error typeMismatch(const Json& v, std::string_view field, std::string_view type) {
  std::string what = jsonTypeName(v);
  // Only numbers show their value: a token_budget of -3 reads "cannot unmarshal number -3 into
  // field token_budget of type uint64", while a string shows just its type.
  if (v.is_number()) what += " " + platform::WriteJSON(v);
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, type));
}

// A number with a fraction part of zero in the range of uint64_t, such as 5.0.
std::optional<uint64_t> wholeNumber(const Json& v) {
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  // NaN fails the first comparison. The upper bound is exclusive because casting a double of 2^64
  // or more to uint64_t is undefined.
  if (!(d >= 0 && d < 18446744073709551616.0) || std::trunc(d) != d) return std::nullopt;
  return static_cast<uint64_t>(d);
}

// Strict decoding of create_goal's arguments: only objective (string) and token_budget (unsigned integer).
Result<std::pair<std::string, uint64_t>> decodeCreate(const Json& args) {
  std::string objective;
  uint64_t budget = 0;
  for (auto it = args.begin(); it != args.end(); ++it) {
    const Json& v = it.value();
    if (it.key() == "objective") {
      // An explicit null counts as an absent argument and leaves the default in place.
      if (v.is_null()) continue;
      if (!v.is_string()) return Fail(typeMismatch(v, "objective", "string"));
      objective = v.get<std::string>();
    } else if (it.key() == "token_budget") {
      if (v.is_null()) continue;
      // A non-negative integer may be stored as signed or unsigned, so both forms are accepted. A
      // negative one fails here and in wholeNumber, which takes only floats, and ends as a type
      // mismatch.
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        budget = v.get<uint64_t>();
      } else if (auto whole = wholeNumber(v)) {
        budget = *whole;  // 5.0 names the same budget as 5, as the argument check already agrees
      } else {
        return Fail(typeMismatch(v, "token_budget", "uint64"));
      }
    } else {
      return Fail(Error(fmt::format("json: unknown field \"{}\"", it.key())));
    }
  }
  return std::make_pair(objective, budget);
}

}  // namespace

// Each branch validates its arguments before touching the goal, then all share the ending that
// reads the state back, so a change is answered with its outcome.
Result<std::string> Executor::GoalTool(std::string_view name, const Json& args) {
  if (goals_ == nullptr) return Fail(Error("goal state unavailable"));
  if (name == "get_goal") {
    if (!args.empty()) return Fail(Error("get_goal accepts no arguments"));
  } else if (name == "create_goal") {
    auto decoded = decodeCreate(args);
    if (!decoded) return Fail(decoded.error());
    // A decoded budget of 0 can mean absent, null or a literal 0, so the raw arguments are
    // consulted: 0 and 0.0 are refused, while null or no key goes on to Create as 0.
    if (args.contains("token_budget") && !args["token_budget"].is_null() && decoded->second == 0) {
      return Fail(Error("token_budget must be positive"));
    }
    if (auto st = goals_->Create(decoded->first, decoded->second, false); !st) return Fail(st.error());
  } else if (name == "update_goal") {
    if (args.size() != 1 || !args.contains("status")) return Fail(Error("update_goal accepts only status"));
    // A status that is not a string becomes empty, leaving the verdict to ModelStatus.
    std::string status = args["status"].is_string() ? args["status"].get<std::string>() : "";
    if (auto st = goals_->ModelStatus(status); !st) return Fail(st.error());
  }

  auto state = goals_->Get();
  OrderedJson out = OrderedJson::object();
  if (state && state->TokenBudget > 0 && state->Status == goal::kComplete) {
    out["completion_report"] =
        fmt::format("Goal complete. Tokens consumed: {} / {}.", state->TokensUsed, state->TokenBudget);
  }
  // The key is present even without a goal, holding null.
  out["goal"] = state ? goal::StateToJSON(*state) : OrderedJson(nullptr);
  if (state && state->TokenBudget > 0) {
    // Usage is capped at the budget before subtracting: 1200 used of 1000 leaves 0, 300 used
    // leaves 700.
    out["remaining_tokens"] = state->TokenBudget - std::min(state->TokensUsed, state->TokenBudget);
  }
  return platform::WriteJSON(out);
}

}  // namespace skarnolith::tools
