/*
 * Builds each version of the message list out of shared runs, copying only the short tail runs
 * that an append folds together.
 */
#include "app/history.h"

namespace skarnolith::app {

History::History(Json messages) {
  if (!messages.is_array() || messages.empty()) return;
  size_ = messages.size();
  runs_.push_back(std::make_shared<const Json>(std::move(messages)));
}

History History::Append(Json messages) const {
  History next = *this;
  if (!messages.is_array() || messages.empty()) return next;
  next.size_ += messages.size();
  // Runs of 4, 2 and 1 plus 1 message fold into one run of 8; 4 and 1 plus 2 become 4 and 3.
  while (!next.runs_.empty() && next.runs_.back()->size() <= messages.size()) {
    Json merged = *next.runs_.back();
    for (Json& m : messages) merged.push_back(std::move(m));
    messages = std::move(merged);
    next.runs_.pop_back();
  }
  next.runs_.push_back(std::make_shared<const Json>(std::move(messages)));
  return next;
}

Json History::ToJson() const {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(size_);
  ForEach([&](const Json& m) { out.push_back(m); });
  return out;
}

}  // namespace skarnolith::app
