// The frame: transcript with its render cache, palette place, status line, composer rows and cursor, footer,
// window title, and the modal overlay.
#include <fmt/format.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/utf8.h"
#include "ui/markdown/markdown.h"
#include "ui/model.h"

namespace skarnolith::ui {

using model::EntryKind;
using term::Hex;
using term::Style;

namespace {

// Builds the whole screen from the model's state as one term::Frame. RenderView divides the height
// between transcript, status line, composer and footer, collects one string per screen row, lays
// the modal over them and joins them. RenderTranscript shows a window of the rows that
// TranscriptBodyLines caches, where a change re-renders the tail from the first changed entry and
// earlier entries are added on demand. Drawing also writes state: it settles the scroll position,
// updates the cache and sets the composer's width.
Style fgBold(const char* hex) {
  Style s;
  s.Fg = Hex(hex);
  s.Bold = true;
  return s;
}

Style boldOf(Style s) {
  s.Bold = true;
  return s;
}

struct presentation {
  std::string label;
  Style labelStyle;
};

presentation entryPresentation(EntryKind kind) {
  const StyleSet& st = Styles();
  switch (kind) {
    case EntryKind::User: return {"You: ", fgBold(palette::kCyan)};
    case EntryKind::Assistant: return {"skarnolith: ", fgBold(palette::kGreen)};
    case EntryKind::Reasoning: return {"Thinking: ", boldOf(st.Muted)};
    case EntryKind::Info: return {"System: ", boldOf(st.InfoLabel)};
    case EntryKind::Debug: return {"Debug: ", boldOf(st.Muted)};
    case EntryKind::Error: return {"Error: ", boldOf(st.Error)};
    case EntryKind::Queued: return {"Queued: ", st.Plan};
    // Tool and Status entries end up here: without a label their body gets the full width.
    default: return {"", Style{}};
  }
}

std::string entryBody(EntryKind kind, const std::string& text, int width) {
  const StyleSet& st = Styles();
  switch (kind) {
    case EntryKind::Assistant: return markdown::RenderMarkdownAtWidth(text, width);
    case EntryKind::Tool: return RenderTool(text);
    case EntryKind::Reasoning:
    case EntryKind::Debug:
    case EntryKind::Status: return st.Muted.Render(text);
    case EntryKind::Error: return st.Error.Render(text);
    default: return text;
  }
}

}  // namespace

// The label takes cells from every row, not just the first: at width 80 "You: " leaves 75 for the
// body, and later rows start with 5 spaces.
std::vector<std::string> renderTranscriptEntry(EntryKind kind, std::string_view rawText, int width) {
  std::string text = DisplayText(rawText);
  presentation p = entryPresentation(kind);
  int labelWidth = term::Width(p.label);
  int bodyWidth = std::max(1, width - labelWidth);
  std::string body = entryBody(kind, text, bodyWidth);
  // Markdown and tool output arrive already laid out, so they are cut with every space kept; word
  // wrap would drop the spaces at a break.
  bool hard = kind == EntryKind::Assistant || kind == EntryKind::Tool;
  std::vector<std::string> rows = hard ? term::HardWrap(body, bodyWidth) : term::Wrap(body, bodyWidth);
  // An empty body still needs one row to carry its label.
  if (rows.empty()) rows.emplace_back();
  std::string indent(platform::RuneCount(p.label), ' ');
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i] = (i == 0 ? p.labelStyle.Render(p.label) : indent) + rows[i];
  }
  return rows;
}

// The cache covers a run of entries from c.First on, and each cached entry's Start is the index of
// its first row in c.Lines. The returned reference points into the cache, so the next call may
// change it. *prepended tells the caller how many rows were put in front, which shifts every
// earlier row index.
const std::vector<std::string>& Model::TranscriptBodyLines(int bodyWidth, size_t minRows, int* prepended) {
  TranscriptRenderCache& c = transcript_cache_;
  *prepended = 0;
  bool resized = c.Width != bodyWidth || c.MarkdownWidth != width_;
  // A resize waits for the next tick, so a burst of resizes rebuilds once; until then the old rows are cut.
  if (resized && (c.Width == 0 || !resize_pending_)) {
    // Nothing rendered yet: entries are rendered from the end back, as far as the screen needs.
    c = TranscriptRenderCache{bodyWidth, width_, entries_.size(), {}, {}};
    // The fresh cache is empty and starts past the last entry, so the tail pass renders nothing
    // and the head loop does all the work.
    dirty_from_ = entries_.size();
    if (!transcript_follow_) minRows = SIZE_MAX;  // a reader scrolled back keeps the whole transcript at hand
  }
  // The changed tail: from the first changed entry on.
  size_t end = c.First + c.Entries.size();
  // With First 10 and five cached entries, end is 15: a dirty_from_ of 3 becomes 10, as entries
  // before First hold no rows yet, 12 stays, and 20 becomes 15, so newly appended entries are
  // still picked up.
  size_t n = std::min(std::clamp(dirty_from_, c.First, end), entries_.size());
  // A streaming entry is rendered at most once per tick however fast its deltas come.
  bool onlyStreamingChanged = n + 1 == entries_.size() && n < end && entries_[n].Streaming;
  // Skipping leaves dirty_from_ as it is, so the pending text is rendered by a later call, once
  // stream_rendered_ is false or another entry follows.
  if (!(onlyStreamingChanged && stream_rendered_)) {
    size_t keep = n - c.First;
    // Start must be read before Entries shrinks. For entries of 3, 2 and 4 rows the starts are 0,
    // 3 and 5, so keeping two entries cuts Lines to 5 rows.
    if (keep < c.Entries.size()) c.Lines.resize(c.Entries[keep].Start);
    c.Entries.resize(keep);
    for (size_t i = n; i < entries_.size(); ++i) {
      // Uses the cache's width, not bodyWidth: while a resize waits, new rows must match the ones
      // already cached.
      RenderedTranscriptEntry r{c.Lines.size(), renderTranscriptEntry(entries_[i].Kind, entries_[i].Text, c.Width)};
      c.Lines.insert(c.Lines.end(), r.Lines.begin(), r.Lines.end());
      c.Entries.push_back(std::move(r));
      if (entries_[i].Streaming) stream_rendered_ = true;
    }
    dirty_from_ = entries_.size();
  }
  // The head: earlier entries, until there are enough rows.
  if (c.Lines.size() >= minRows || c.First == 0) return c.Lines;
  std::vector<RenderedTranscriptEntry> head;
  size_t added = 0;
  // Whole entries are added, so the result may exceed minRows: with 50 rows cached and 60 wanted,
  // entries of 4 and 8 rows bring it to 62. Start stays 0 until the order is final.
  while (c.Lines.size() + added < minRows && c.First > 0) {
    --c.First;
    head.push_back({0, renderTranscriptEntry(entries_[c.First].Kind, entries_[c.First].Text, c.Width)});
    added += head.back().Lines.size();
  }
  std::reverse(head.begin(), head.end());
  std::vector<std::string> lines;
  lines.reserve(added + c.Lines.size());
  for (auto& h : head) {
    h.Start = lines.size();
    lines.insert(lines.end(), h.Lines.begin(), h.Lines.end());
  }
  // The cached entries now sit behind the new rows, so their starts move by the same amount;
  // otherwise the next tail cut would land in the wrong place.
  for (auto& e : c.Entries) e.Start += added;
  lines.insert(lines.end(), std::make_move_iterator(c.Lines.begin()), std::make_move_iterator(c.Lines.end()));
  head.insert(head.end(), std::make_move_iterator(c.Entries.begin()), std::make_move_iterator(c.Entries.end()));
  c.Lines = std::move(lines);
  c.Entries = std::move(head);
  *prepended = static_cast<int>(added);
  return c.Lines;
}

// Gives exactly rows rows: title, viewport, rule. With 20 rows the viewport is 18; with one row
// only the title is left. Zero rows draws nothing but clears the line and viewport counts, and
// leaves a pending scroll_top_ for a later frame.
std::vector<std::string> Model::RenderTranscript(int w, int rows) {
  std::vector<std::string> out;
  if (rows <= 0) {
    transcript_lines_ = 0;
    transcript_viewport_ = 0;
    return out;
  }
  std::string title = model::IsPlan(app_.CurrentMode()) ? Styles().Plan.Render("skarnolith [Plan mode]") : "skarnolith";
  int viewport = std::max(0, rows - 2);
  // Rows at hand: two screens below a reader at the end, more when scrolling reaches the top of what is rendered,
  // everything for the very top.
  size_t minRows = 2 * static_cast<size_t>(viewport);
  if (scroll_top_) minRows = SIZE_MAX;
  else if (!transcript_follow_ && transcript_scroll_ < viewport) minRows = transcript_cache_.Lines.size() + minRows;
  int prepended = 0;
  const std::vector<std::string>& body = TranscriptBodyLines(std::max(8, w), minRows, &prepended);
  if (scroll_top_) transcript_scroll_ = 0;
  else if (!transcript_follow_) transcript_scroll_ += prepended;  // the same rows stay in view
  scroll_top_ = false;
  // The Working row is not cached: it changes every tick.
  std::string working;
  if (running_) working = Styles().Muted.Render("• Working (" + CompactDuration(Now() - working_started_) + " • esc to interrupt)");
  // The Working row counts as one more row after the body, so index body.size() selects it below.
  int total = static_cast<int>(body.size()) + (running_ ? 1 : 0);
  transcript_lines_ = total;
  transcript_viewport_ = viewport;
  // With 50 rows and a viewport of 18 the last position is 32, which shows rows 32 to 49.
  int maxScroll = std::max(0, total - transcript_viewport_);
  if (transcript_follow_) transcript_scroll_ = maxScroll;
  else transcript_scroll_ = std::min(transcript_scroll_, maxScroll);

  out.push_back(BorderTitle(title, w));
  for (int i = transcript_scroll_; i < total && i < transcript_scroll_ + transcript_viewport_; ++i) {
    const std::string& row = static_cast<size_t>(i) < body.size() ? body[static_cast<size_t>(i)] : working;
    // Cached rows can be wider than w, either because a resize is still waiting or because the
    // body is never laid out below 8 cells.
    out.push_back(FixedANSI(row, w, Style{}));
  }
  while (static_cast<int>(out.size()) < rows - 1) out.push_back(std::string(static_cast<size_t>(std::max(0, w)), ' '));
  if (rows >= 2) {
    std::string rule;
    // The rule character is several bytes but one cell, so it is appended once per cell.
    for (int i = 0; i < w; ++i) rule += "─";
    out.push_back(rule);
  }
  out.resize(static_cast<size_t>(rows));
  return out;
}

std::string Model::StatusLine() const {
  std::string state;
  // A pending approval takes precedence over the running state.
  if (approval_) {
    state = "approval pending";
  } else if (!running_) {
    state = "idle";
  } else {
    static const char* frames[] = {"⠁", "⠂", "⠄", "⠂"};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
    // The frame comes from the clock alone: it changes every 100 ms and repeats after 400, so 250
    // ms gives index 2.
    state = std::string(frames[(ms / 100) % 4]) + " thinking";
  }
  std::string s = fmt::format("{}  mode={}  model=Opus", state, app_.CurrentMode());
  if (auto g = app_.Goals->Get()) {
    s += fmt::format("  goal={} ({}", g->Status, g->TokensUsed);
    // A budget of 0 is left out: 1200 tokens show as "(1200)", or "(1200/5000)" with a budget of
    // 5000.
    if (g->TokenBudget != 0) s += fmt::format("/{}", g->TokenBudget);
    s += ")";
  }
  if (usage_) {
    s += fmt::format("  tokens in={} out={}", usage_->InputTokens, usage_->OutputTokens);
    if (usage_->CacheReadInputTokens != 0) s += fmt::format(" cache_read={}", usage_->CacheReadInputTokens);
    if (usage_->CacheWriteInputTokens != 0) s += fmt::format(" cache_write={}", usage_->CacheWriteInputTokens);
    // Shown whenever a value is present, even zero, unlike the cache counts.
    if (usage_->ReasoningTokens) s += fmt::format(" reasoning={}", *usage_->ReasoningTokens);
    s += fmt::format(" total={}", usage_->TotalTokens);
  }
  if (!transcript_follow_) s += "  scroll=manual";
  if (approval_) s += "  respond with y/a/n/d/w  arrows+enter to choose";
  return Styles().Muted.Render(s);
}

std::string Model::ComposerFooter() const {
  const StyleSet& st = Styles();
  if (PlanNudgeVisible()) {
    return st.Plan.Render("Create a plan?") + st.Muted.Render("  shift + tab use Plan mode   esc dismiss");
  }
  std::string mode = model::IsPlan(app_.CurrentMode()) ? st.Plan.Render("Plan mode")
                                                      : st.Muted.Render(app_.CurrentMode() + " mode");
  // Each piece is styled separately because Render ends with a reset, which would also end a style
  // put around the whole line.
  return st.Muted.Render("  ") + mode + st.Muted.Render(" (shift + tab to change)    enter send");
}

std::string Model::RenderComposerLine(size_t start, size_t end) const {
  const Style& base = Styles().Composer;
  Style markerStyle = base;
  markerStyle.Fg = Hex(palette::kNearBlack);
  markerStyle.Bold = true;
  std::string_view text = composer_.Value();
  auto ranges = composer_.MarkerRanges();
  std::string out;
  size_t at = start;
  while (at < end) {
    const MarkerRange* next = nullptr;
    for (const auto& r : ranges) {
      // Takes the earliest overlapping range, so the order of ranges does not matter. Requiring
      // End > at makes each round advance, so the loop ends.
      if (r.End > at && r.Start < end && (next == nullptr || r.Start < next->Start)) next = &r;
    }
    if (next == nullptr) break;
    // A marker that wraps over several rows is clipped to this one.
    size_t from = std::max(next->Start, at);
    size_t to = std::min(next->End, end);
    if (from > at) out += base.Render(ComposerGlyphs(text.substr(at, from - at)));
    out += markerStyle.Render(ComposerGlyphs(text.substr(from, to - from)));
    at = to;
  }
  if (at < end) out += base.Render(ComposerGlyphs(text.substr(at, end - at)));
  return out;
}

std::vector<std::string> Model::RenderComposer(int w, int rows, int* cursorRow, int* cursorCol) {
  const Style& st = Styles().Composer;
  // The 3 cells are the prefix below; RenderView's line count and the cursor column use the same
  // number and must change with it.
  composer_.Width = std::max(1, w - 3);
  auto pos = CursorVisualLine(composer_.Value(), composer_.Cursor, composer_.Width);
  int r = static_cast<int>(pos.Row);
  // Scrolls just far enough to keep the cursor in view: cursor row 7 with 5 rows gives 3, showing
  // rows 3 to 7.
  int scroll = std::max(0, r - rows + 1);
  std::vector<std::string> out;
  for (int i = scroll; i < static_cast<int>(pos.Rows.size()) && static_cast<int>(out.size()) < rows; ++i) {
    const VisualLine& row = pos.Rows[static_cast<size_t>(i)];
    std::string prefix = out.empty() ? boldOf(st).Render("›") + st.Render("  ") : st.Render("   ");
    out.push_back(FixedANSI(prefix + RenderComposerLine(row.Start, row.End), w, st));
  }
  while (static_cast<int>(out.size()) < rows) out.push_back(FixedANSI("", w, st));
  const VisualLine& cur = pos.Rows[pos.Row];
  // The column is measured in cells from the row's start to the cursor, not in bytes.
  size_t cursor = ClampOffset(composer_.Value(), composer_.Cursor);
  *cursorCol = 3 + ComposerWidth(std::string_view(composer_.Value()).substr(cur.Start, cursor - cur.Start));
  *cursorRow = r - scroll;
  return out;
}

std::string Model::WindowTitle() const {
  auto cwd = platform::CurrentDir();
  std::string dir = cwd ? *cwd : std::string();
  // "/home/proj" gives "proj"; a path without a slash is kept whole, and "/" gives an empty name.
  std::string last = dir.substr(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/') + 1);
  std::string title = "skarnolith — " + SanitizeTitle(last);
  if (!running_) return title;
  static const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  return std::string(frames[(ms / 100) % 10]) + " " + title;
}

std::vector<std::string> Model::PlanPromptLines(int w) const {
  static const char* labels[] = {"Yes, implement this plan", "No, stay in Plan mode", "Exit Plan mode"};
  static const char* descriptions[] = {"Switch to Default and start coding.", "Continue planning with the model.",
                                       "Switch to Default without starting work."};
  std::vector<std::string> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(fmt::format("{} {}. {}  {}", i == plan_prompt_ ? "›" : " ", i + 1, labels[i], descriptions[i]));
  }
  rows.emplace_back();
  rows.emplace_back("Use ↑/↓ and Enter. Esc keeps Plan mode.");
  // The width follows the window between two limits: 80 gives 72, 200 gives 110 and 60 gives 58.
  return box("Implement this plan?", rows, std::min(110, std::max(58, w - 8)));
}

term::Frame Model::View() { return RenderView(); }

term::Frame Model::RenderView() {
  term::Frame f;
  if (width_ < 1 || height_ < 1) {
    f.Content = "Starting skarnolith...";
    return f;
  }
  int v = static_cast<int>(VisualLines(composer_.Value(), std::max(1, width_ - 3)).size());
  // The composer grows with its text from 3 rows, leaving one for the footer. At height 24 with
  // one line of text, c is 3 and d is 20: 19 transcript rows and the status line. At height 3, c
  // is 2 and d is 0.
  int c = std::min(std::max(1, height_ - 1), std::max(3, v));
  int d = height_ - std::min(c + 1, height_);
  std::vector<std::string> rows;
  if (d > 0) {
    int a = d - 1;
    if (PaletteShown()) {
      // Draws nothing; it zeroes the transcript's line and viewport counts while the palette takes
      // its place.
      RenderTranscript(width_, 0);
      auto palette = RenderSlashPalette(width_, a);
      palette.resize(static_cast<size_t>(a));
      for (auto& row : palette) rows.push_back(FixedANSI(row, width_, Style{}));
    } else {
      rows = RenderTranscript(width_, a);
    }
    rows.push_back(FixedANSI(StatusLine(), width_, Style{}));
  } else {
    RenderTranscript(width_, 0);
  }
  int composerTop = static_cast<int>(rows.size());
  int cursorRow = 0, cursorCol = 0;
  auto composerRows = RenderComposer(width_, c, &cursorRow, &cursorCol);
  rows.insert(rows.end(), composerRows.begin(), composerRows.end());
  rows.push_back(FixedANSI(ComposerFooter(), width_, Styles().Muted));
  while (static_cast<int>(rows.size()) < height_) rows.push_back(std::string(static_cast<size_t>(width_), ' '));
  // Happens only at height 1, where composer and footer need two rows. Dropping from the top keeps
  // the footer and makes composerTop -1, hence the clamp on the cursor row.
  if (static_cast<int>(rows.size()) > height_) {
    int drop = static_cast<int>(rows.size()) - height_;
    rows.erase(rows.begin(), rows.begin() + drop);
    composerTop -= drop;
  }
  rows = OverlayCentered(std::move(rows), ModalLines(width_, height_), width_, height_);

  std::string content;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Newlines go between rows only; one after the last would add a row.
    if (i > 0) content += "\n";
    content += rows[i];
  }
  f.Content = std::move(content);
  f.Title = WindowTitle();
  f.DefaultBackground = Hex(palette::kDarkBlue);
  f.DefaultForeground = Hex(palette::kLightBlue);
  // While one of these prompts is open, the cursor fields keep the Frame's defaults.
  if (!approval_ && plan_prompt_ < 0 && permission_prompt_ < 0) {
    f.CursorShape = 1;  // blinking block
    f.CursorColor = Hex(palette::kDarkBlue);
    // Text that fills its row puts the cursor one past the edge: at width 80, 3 + 77 is 80, which
    // becomes 79.
    f.CursorCol = std::min(std::max(0, cursorCol), width_ - 1);
    f.CursorRow = std::max(0, std::min(composerTop + cursorRow, height_ - 1));
  }
  return f;
}

}  // namespace skarnolith::ui
