// The conversation's history as its readers see it (session saves, the reviewer's transcript, copies): a list of
// messages that never changes once made. It is held in runs shared between its versions, so that the version after a
// turn copies only the messages the turn added, not the whole conversation.
#pragma once

#include <memory>
#include <vector>

#include "platform/json.h"

namespace skarnolith::app {

using platform::Json;

class History {
 public:
  History() = default;
  // The messages of an array, in one run.
  explicit History(Json messages);

  // This history followed by the messages of an array; this one is left as it is. Runs are merged as in a binary
  // counter (a run is folded into the one before it when that one is no longer than it), so a history holds few
  // runs and each message is copied a logarithmic number of times over the conversation.
  History Append(Json messages) const;

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // The messages as one array (a copy).
  Json ToJson() const;

  template <typename F>
  void ForEach(F&& each) const {
    for (const auto& run : runs_) {
      for (const Json& m : *run) each(m);
    }
  }

 private:
  std::vector<std::shared_ptr<const Json>> runs_;  // each a non-empty array
  size_t size_ = 0;
};

}  // namespace skarnolith::app
