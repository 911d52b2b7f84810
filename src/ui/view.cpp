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

Style fgBold(const char* hex) {
  Style s;
  s.fg = Hex(hex);
  s.bold = true;
  return s;
}

Style boldOf(Style s) {
  s.bold = true;
  return s;
}

struct presentation {
  std::string label;
  Style labelStyle;
};

presentation entryPresentation(EntryKind kind) {
  const styles& st = Styles();
  switch (kind) {
    case EntryKind::User: return {"You: ", fgBold(palette::kCyan)};
    case EntryKind::Assistant: return {"skarnolith: ", fgBold(palette::kGreen)};
    case EntryKind::Reasoning: return {"Thinking: ", boldOf(st.muted)};
    case EntryKind::Info: return {"System: ", boldOf(st.infoLabel)};
    case EntryKind::Debug: return {"Debug: ", boldOf(st.muted)};
    case EntryKind::Error: return {"Error: ", boldOf(st.error)};
    case EntryKind::Queued: return {"Queued: ", st.plan};
    default: return {"", Style{}};
  }
}

std::string entryBody(EntryKind kind, const std::string& text, int width) {
  const styles& st = Styles();
  switch (kind) {
    case EntryKind::Assistant: return markdown::RenderMarkdownAtWidth(text, width);
    case EntryKind::Tool: return renderTool(text);
    case EntryKind::Reasoning:
    case EntryKind::Debug:
    case EntryKind::Status: return st.muted.Render(text);
    case EntryKind::Error: return st.error.Render(text);
    default: return text;
  }
}

}  // namespace

std::vector<std::string> renderTranscriptEntry(EntryKind kind, std::string_view rawText, int width) {
  std::string text = displayText(rawText);
  presentation p = entryPresentation(kind);
  int labelWidth = term::Width(p.label);
  int bodyWidth = std::max(1, width - labelWidth);
  std::string body = entryBody(kind, text, bodyWidth);
  bool hard = kind == EntryKind::Assistant || kind == EntryKind::Tool;
  std::vector<std::string> rows = hard ? term::HardWrap(body, bodyWidth) : term::Wrap(body, bodyWidth);
  if (rows.empty()) rows.emplace_back();
  std::string indent(platform::RuneCount(p.label), ' ');
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i] = (i == 0 ? p.labelStyle.Render(p.label) : indent) + rows[i];
  }
  return rows;
}

const std::vector<std::string>& Model::transcriptBodyLines(int bodyWidth, size_t minRows, int* prepended) {
  transcriptRenderCache& c = transcriptCache;
  *prepended = 0;
  bool resized = c.width != bodyWidth || c.markdownWidth != width;
  // A resize waits for the next tick, so a burst of resizes rebuilds once; until then the old rows are cut.
  if (resized && (c.width == 0 || !resizePending)) {
    // Nothing rendered yet: entries are rendered from the end back, as far as the screen needs.
    c = transcriptRenderCache{bodyWidth, width, entries.size(), {}, {}};
    dirtyFrom = entries.size();
    if (!transcriptFollow) minRows = SIZE_MAX;  // a reader scrolled back keeps the whole transcript at hand
  }
  // The changed tail: from the first changed entry on.
  size_t end = c.first + c.entries.size();
  size_t n = std::min(std::clamp(dirtyFrom, c.first, end), entries.size());
  // A streaming entry is rendered at most once per tick however fast its deltas come.
  bool onlyStreamingChanged = n + 1 == entries.size() && n < end && entries[n].Streaming;
  if (!(onlyStreamingChanged && streamRendered)) {
    size_t keep = n - c.first;
    if (keep < c.entries.size()) c.lines.resize(c.entries[keep].start);
    c.entries.resize(keep);
    for (size_t i = n; i < entries.size(); ++i) {
      renderedTranscriptEntry r{c.lines.size(), renderTranscriptEntry(entries[i].Kind, entries[i].Text, c.width)};
      c.lines.insert(c.lines.end(), r.lines.begin(), r.lines.end());
      c.entries.push_back(std::move(r));
      if (entries[i].Streaming) streamRendered = true;
    }
    dirtyFrom = entries.size();
  }
  // The head: earlier entries, until there are enough rows.
  if (c.lines.size() >= minRows || c.first == 0) return c.lines;
  std::vector<renderedTranscriptEntry> head;
  size_t added = 0;
  while (c.lines.size() + added < minRows && c.first > 0) {
    --c.first;
    head.push_back({0, renderTranscriptEntry(entries[c.first].Kind, entries[c.first].Text, c.width)});
    added += head.back().lines.size();
  }
  std::reverse(head.begin(), head.end());
  std::vector<std::string> lines;
  lines.reserve(added + c.lines.size());
  for (auto& h : head) {
    h.start = lines.size();
    lines.insert(lines.end(), h.lines.begin(), h.lines.end());
  }
  for (auto& e : c.entries) e.start += added;
  lines.insert(lines.end(), std::make_move_iterator(c.lines.begin()), std::make_move_iterator(c.lines.end()));
  head.insert(head.end(), std::make_move_iterator(c.entries.begin()), std::make_move_iterator(c.entries.end()));
  c.lines = std::move(lines);
  c.entries = std::move(head);
  *prepended = static_cast<int>(added);
  return c.lines;
}

std::vector<std::string> Model::renderTranscript(int w, int rows) {
  std::vector<std::string> out;
  if (rows <= 0) {
    transcriptLines = 0;
    transcriptViewport = 0;
    return out;
  }
  std::string title = model::IsPlan(app.CurrentMode()) ? Styles().plan.Render("skarnolith [Plan mode]") : "skarnolith";
  int viewport = std::max(0, rows - 2);
  // Rows at hand: two screens below a reader at the end, more when scrolling reaches the top of what is rendered,
  // everything for the very top.
  size_t minRows = 2 * static_cast<size_t>(viewport);
  if (scrollTop) minRows = SIZE_MAX;
  else if (!transcriptFollow && transcriptScroll < viewport) minRows = transcriptCache.lines.size() + minRows;
  int prepended = 0;
  const std::vector<std::string>& body = transcriptBodyLines(std::max(8, w), minRows, &prepended);
  if (scrollTop) transcriptScroll = 0;
  else if (!transcriptFollow) transcriptScroll += prepended;  // the same rows stay in view
  scrollTop = false;
  // The Working row is not cached: it changes every tick.
  std::string working;
  if (running) working = Styles().muted.Render("• Working (" + compactDuration(now() - workingStarted) + " • esc to interrupt)");
  int total = static_cast<int>(body.size()) + (running ? 1 : 0);
  transcriptLines = total;
  transcriptViewport = viewport;
  int maxScroll = std::max(0, total - transcriptViewport);
  if (transcriptFollow) transcriptScroll = maxScroll;
  else transcriptScroll = std::min(transcriptScroll, maxScroll);

  out.push_back(borderTitle(title, w));
  for (int i = transcriptScroll; i < total && i < transcriptScroll + transcriptViewport; ++i) {
    const std::string& row = static_cast<size_t>(i) < body.size() ? body[static_cast<size_t>(i)] : working;
    out.push_back(fixedANSI(row, w, Style{}));
  }
  while (static_cast<int>(out.size()) < rows - 1) out.push_back(std::string(static_cast<size_t>(std::max(0, w)), ' '));
  if (rows >= 2) {
    std::string rule;
    for (int i = 0; i < w; ++i) rule += "─";
    out.push_back(rule);
  }
  out.resize(static_cast<size_t>(rows));
  return out;
}

std::string Model::statusLine() const {
  std::string state;
  if (approval) {
    state = "approval pending";
  } else if (!running) {
    state = "idle";
  } else {
    static const char* frames[] = {"⠁", "⠂", "⠄", "⠂"};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    state = std::string(frames[(ms / 100) % 4]) + " thinking";
  }
  std::string s = fmt::format("{}  mode={}  model=Opus", state, app.CurrentMode());
  if (auto g = app.Goals->Get()) {
    s += fmt::format("  goal={} ({}", g->Status, g->TokensUsed);
    if (g->TokenBudget != 0) s += fmt::format("/{}", g->TokenBudget);
    s += ")";
  }
  if (usage) {
    s += fmt::format("  tokens in={} out={}", usage->InputTokens, usage->OutputTokens);
    if (usage->CacheReadInputTokens != 0) s += fmt::format(" cache_read={}", usage->CacheReadInputTokens);
    if (usage->CacheWriteInputTokens != 0) s += fmt::format(" cache_write={}", usage->CacheWriteInputTokens);
    if (usage->ReasoningTokens) s += fmt::format(" reasoning={}", *usage->ReasoningTokens);
    s += fmt::format(" total={}", usage->TotalTokens);
  }
  if (!transcriptFollow) s += "  scroll=manual";
  if (approval) s += "  respond with y/a/n/d/w  arrows+enter to choose";
  return Styles().muted.Render(s);
}

std::string Model::composerFooter() const {
  const styles& st = Styles();
  if (planNudgeVisible()) {
    return st.plan.Render("Create a plan?") + st.muted.Render("  shift + tab use Plan mode   esc dismiss");
  }
  std::string mode = model::IsPlan(app.CurrentMode()) ? st.plan.Render("Plan mode")
                                                      : st.muted.Render(app.CurrentMode() + " mode");
  return st.muted.Render("  ") + mode + st.muted.Render(" (shift + tab to change)    enter send");
}

std::string Model::renderComposerLine(size_t start, size_t end) const {
  const Style& base = Styles().composer;
  Style markerStyle = base;
  markerStyle.fg = Hex(palette::kNearBlack);
  markerStyle.bold = true;
  std::string_view text = composer.Value();
  auto ranges = composer.markerRanges();
  std::string out;
  size_t at = start;
  while (at < end) {
    const markerRange* next = nullptr;
    for (const auto& r : ranges) {
      if (r.end > at && r.start < end && (next == nullptr || r.start < next->start)) next = &r;
    }
    if (next == nullptr) break;
    size_t from = std::max(next->start, at);
    size_t to = std::min(next->end, end);
    if (from > at) out += base.Render(composerGlyphs(text.substr(at, from - at)));
    out += markerStyle.Render(composerGlyphs(text.substr(from, to - from)));
    at = to;
  }
  if (at < end) out += base.Render(composerGlyphs(text.substr(at, end - at)));
  return out;
}

std::vector<std::string> Model::renderComposer(int w, int rows, int* cursorRow, int* cursorCol) {
  const Style& st = Styles().composer;
  composer.width = std::max(1, w - 3);
  auto pos = cursorVisualLine(composer.Value(), composer.cursor, composer.width);
  int r = static_cast<int>(pos.row);
  int scroll = std::max(0, r - rows + 1);
  std::vector<std::string> out;
  for (int i = scroll; i < static_cast<int>(pos.rows.size()) && static_cast<int>(out.size()) < rows; ++i) {
    const visualLine& row = pos.rows[static_cast<size_t>(i)];
    std::string prefix = out.empty() ? boldOf(st).Render("›") + st.Render("  ") : st.Render("   ");
    out.push_back(fixedANSI(prefix + renderComposerLine(row.start, row.end), w, st));
  }
  while (static_cast<int>(out.size()) < rows) out.push_back(fixedANSI("", w, st));
  const visualLine& cur = pos.rows[pos.row];
  size_t cursor = clampOffset(composer.Value(), composer.cursor);
  *cursorCol = 3 + composerWidth(std::string_view(composer.Value()).substr(cur.start, cursor - cur.start));
  *cursorRow = r - scroll;
  return out;
}

std::string Model::windowTitle() const {
  auto cwd = platform::CurrentDir();
  std::string dir = cwd ? *cwd : std::string();
  std::string last = dir.substr(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/') + 1);
  std::string title = "skarnolith — " + sanitizeTitle(last);
  if (!running) return title;
  static const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  return std::string(frames[(ms / 100) % 10]) + " " + title;
}

std::vector<std::string> Model::planPromptLines(int w) const {
  static const char* labels[] = {"Yes, implement this plan", "No, stay in Plan mode", "Exit Plan mode"};
  static const char* descriptions[] = {"Switch to Default and start coding.", "Continue planning with the model.",
                                       "Switch to Default without starting work."};
  std::vector<std::string> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(fmt::format("{} {}. {}  {}", i == planPrompt ? "›" : " ", i + 1, labels[i], descriptions[i]));
  }
  rows.emplace_back();
  rows.emplace_back("Use ↑/↓ and Enter. Esc keeps Plan mode.");
  return box("Implement this plan?", rows, std::min(110, std::max(58, w - 8)));
}

term::Frame Model::View() { return renderView(); }

term::Frame Model::renderView() {
  term::Frame f;
  if (width < 1 || height < 1) {
    f.content = "Starting skarnolith...";
    return f;
  }
  int v = static_cast<int>(visualLines(composer.Value(), std::max(1, width - 3)).size());
  int c = std::min(std::max(1, height - 1), std::max(3, v));
  int d = height - std::min(c + 1, height);
  std::vector<std::string> rows;
  if (d > 0) {
    int a = d - 1;
    if (paletteShown()) {
      renderTranscript(width, 0);
      auto palette = renderSlashPalette(width, a);
      palette.resize(static_cast<size_t>(a));
      for (auto& row : palette) rows.push_back(fixedANSI(row, width, Style{}));
    } else {
      rows = renderTranscript(width, a);
    }
    rows.push_back(fixedANSI(statusLine(), width, Style{}));
  } else {
    renderTranscript(width, 0);
  }
  int composerTop = static_cast<int>(rows.size());
  int cursorRow = 0, cursorCol = 0;
  auto composerRows = renderComposer(width, c, &cursorRow, &cursorCol);
  rows.insert(rows.end(), composerRows.begin(), composerRows.end());
  rows.push_back(fixedANSI(composerFooter(), width, Styles().muted));
  while (static_cast<int>(rows.size()) < height) rows.push_back(std::string(static_cast<size_t>(width), ' '));
  if (static_cast<int>(rows.size()) > height) {
    int drop = static_cast<int>(rows.size()) - height;
    rows.erase(rows.begin(), rows.begin() + drop);
    composerTop -= drop;
  }
  rows = overlayCentered(std::move(rows), modalLines(width, height), width, height);

  std::string content;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) content += "\n";
    content += rows[i];
  }
  f.content = std::move(content);
  f.title = windowTitle();
  f.defaultBackground = Hex(palette::kDarkBlue);
  f.defaultForeground = Hex(palette::kLightBlue);
  if (!approval && planPrompt < 0 && permissionPrompt < 0) {
    f.cursorShape = 1;  // blinking block
    f.cursorColor = Hex(palette::kDarkBlue);
    f.cursorCol = std::min(std::max(0, cursorCol), width - 1);
    f.cursorRow = std::max(0, std::min(composerTop + cursorRow, height - 1));
  }
  return f;
}

}  // namespace skarnolith::ui
