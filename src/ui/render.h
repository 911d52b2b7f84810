// Drawing helpers of the chat screen: the palette and text styles, fixed-width rows, boxes and overlays, durations,
// the window title's text and the display form of transcript text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/text.h"

namespace skarnolith::ui {

namespace palette {
inline constexpr const char* kDarkBlue = "#40318D";
inline constexpr const char* kLightBlue = "#7869C4";
inline constexpr const char* kCyan = "#67B6BD";
inline constexpr const char* kGreen = "#55A049";
inline constexpr const char* kYellow = "#BFD072";
inline constexpr const char* kPurple = "#8B3F96";
inline constexpr const char* kRed = "#883932";
inline constexpr const char* kWhite = "#FFFFFF";
inline constexpr const char* kNearBlack = "#090300";
}  // namespace palette

// The text styles, built once.
struct StyleSet {
  term::Style Muted, Error, Composer, Selected, Plan, InfoLabel;
};
const StyleSet& Styles();

// The text cut to width cells (escape sequences kept), then the style's rendering of the missing spaces.
std::string FixedANSI(std::string_view text, int width, const term::Style& style);
std::string BorderTitle(std::string_view title, int width);
// A framed box of width cells (at least 4) with the title in its top border; lines are hard-wrapped inside.
std::vector<std::string> box(std::string_view title, const std::vector<std::string>& lines, int width);
// The overlay rows centred over the frame rows, each replacing a whole row.
std::vector<std::string> OverlayCentered(std::vector<std::string> frame, const std::vector<std::string>& overlay,
                                         int width, int height);
// "59s", "1m 01s", "1h 02m 05s" (whole seconds; a negative duration counts as 0).
std::string CompactDuration(std::chrono::nanoseconds d);
// A directory name made safe and short for the window title; "workspace" when nothing is left.
std::string SanitizeTitle(std::string_view text);
// Transcript text as drawn: escape sequences removed, CR LF and CR as LF, tabs as four spaces, other control
// characters dropped, invalid UTF-8 as U+FFFD.
std::string DisplayText(std::string_view text);
// Tool text: diff lines coloured, every other line muted.
std::string RenderTool(std::string_view text);

}  // namespace skarnolith::ui
