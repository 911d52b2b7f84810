// The messages of a model request, built from a stored history so that the service accepts them whatever the history
// holds: failed, cancelled and queued turns leave two user messages in a row, a tool call without its result, a
// result without its call, or a blank text; the stored history keeps its own form and only the request is repaired.
//
// The request's messages satisfy these rules (those of the Converse API for Claude):
//   - they start with a user message (a short placeholder text is put first when the history does not);
//   - roles alternate: consecutive messages of one role become one message. A merged user message holds the tool
//     results first, then the other blocks, each group in order; a merged assistant message holds the reasoning
//     first, then the text and other blocks, then the tool uses, each group in order;
//   - every tool use is answered by a tool result in the very next (user) message: a missing one is taken from the
//     recorded results when given, else it is the interruption placeholder; a tool result answers only a tool use of
//     the message just before it, and only once: any other result becomes a text block that quotes it;
//   - no text block is blank (empty or white space only), no message is empty, and an assistant message never ends
//     with reasoning (an answer that held only reasoning is left out: asking again asks the same question);
//   - only well-formed messages and blocks are sent: a message that is not an object with the role "user" or
//     "assistant" and a content array is left out, and so is a block that is not an object, a tool use without an
//     id or outside an assistant message, a second tool use of one id in a message, and a tool result without an id
//     or outside a user message. A block of several members that names a known kind is sent as that member alone.
// Blocks otherwise go out as they are stored, reasoning in Bedrock's form (redacted bytes as Base64 text).
//
// The history is read once, message after message, and each request message is written as soon as the next one
// begins, while its blocks are still in the cache: the builder costs little beyond writing the messages out.
#pragma once

#include <string>

#include "platform/json.h"
#include "provider/messages.h"

namespace skarnolith::provider {

// The text of the user message put first when a history starts with the assistant.
inline constexpr const char* kConversationStartText = "(The start of this conversation is not available.)";
// The lead of the text that replaces a tool result answering no tool use of the message before it.
inline constexpr const char* kUnmatchedToolResultLead =
    "Result of an earlier tool call (its request is not in this conversation): ";

// The request messages of a history as a JSON array ({"role", "content"} each).
Json BuildRequestMessages(const Json& history, const RecordedResults* recorded = nullptr);
// Appends exactly WriteJSON(BuildRequestMessages(history, recorded)) to out, without building the array.
void AppendRequestMessages(std::string& out, const Json& history, const RecordedResults* recorded = nullptr);

}  // namespace skarnolith::provider
