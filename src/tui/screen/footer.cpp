/*
 * Lays out and draws the one-line footer, and builds the summary text of a turn. The layout
 * measures the left text and the sub-agent pill first, gives the right part what remains, and
 * shortens the pill and then the left text if that is not enough. Drawing recomputes this layout
 * and adds colours, while updatePRLinkBounds stores its plain text and link columns on the model.
 * A footer selection is drawn from those stored values, so they have to be refreshed before
 * rendering whenever the layout's inputs change.
 */
#include "tui/screen/footer.h"

#include <fmt/format.h>

#include <algorithm>

#include "tui/screen/notifications.h"
#include "tui/transcript/stream_state.h"
#include "tui/transcript/toolfmt.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

int footerBusyAgents(const model& m) {
  int n = 0;
  // A null stream state counts as not busy.
  for (const auto& [id, st] : m.subagentStreamState) n += st && st->Busy;
  return n;
}

// The nested reasoning.effort wins over the flat reasoning_effort. A value of the wrong JSON type
// is passed over, so an object without a usable effort still lets the flat key apply.
std::string footerEffort(const model& m) {
  const auto& eb = m.providerConfig.ExtraBody;
  if (auto r = eb.find("reasoning"); r != eb.end() && r->second.is_object()) {
    if (auto e = r->second.find("effort"); e != r->second.end() && e->is_string()) {
      return e->get<std::string>();
    }
  }
  if (auto e = eb.find("reasoning_effort"); e != eb.end() && e->second.is_string()) {
    return e->second.get<std::string>();
  }
  return {};
}

std::string footerLeft(const model& m) {
  const int agents = footerBusyAgents(m);
  std::string left = " ";
  // A sub-agent's conversation on screen says whose it is.
  if (!m.activeConversation.empty()) {
    std::string who = m.subagentDisplayName(m.activeConversation);
    if (auto n = m.subAgentNumbers.find(m.activeConversation); n != m.subAgentNumbers.end()) {
      who = n->second + ". " + who;
    }
    left += "viewing " + ui::Sanitize(who) + " · ";
  }
  // The busy form returns early, so the model name, the plan and explore marks and the vim mode
  // appear only while idle.
  if (m.busy) {
    if (!m.composer.queuedPrompt.empty()) {
      // A queued prompt whose count is still 0 is shown as 1 queued.
      left += fmt::format("{} queued · Esc to interrupt", std::max(m.composer.queuedCount, 1));
    } else {
      left += "Esc to interrupt";
    }
    if (agents == 1) left += " · 1 agent";
    if (agents > 1) left += fmt::format(" · {} agents", agents);
    left += costSuffix(m.sessionCostUSD);
    return left;
  }
  std::string modelText = formatProviderModel(m.providerName, m.modelID, footerEffort(m));
  // About two thirds of the line, but at least 10 columns: a width of 80 gives 53 - 4 = 49, and a
  // width of 20 gives 9, raised to 10.
  const int limit = std::max(m.width * 2 / 3 - 4, 10);
  if (ui::Width(modelText) > limit) modelText = truncateMiddle(modelText, limit);
  left += modelText;
  // Anything below half a cent would print as $0.00, so it is left out.
  if (m.sessionCostUSD >= 0.005) left += fmt::format(" · ${:.2f}", m.sessionCostUSD);
  if (agents == 1) left += " · 1 agent · Ctrl+D to stop";
  if (agents > 1) left += fmt::format(" · {} agents · Ctrl+D to stop", agents);
  if (m.planMode) left += " · plan";
  if (m.exploreMode) left += " · explore";
  if (m.composer.vim.enabled) {
    left += m.composer.vim.mode == vimMode::Normal   ? " · NORMAL"
            : m.composer.vim.mode == vimMode::Visual ? " · VISUAL"
                                                     : " · INSERT";
  }
  return left;
}

struct footerRight {
  std::string ctxPrefix, path, prText, prURL;
  bool hasPR = false;

  // Shortens the folder first and keeps the context and pull request text whole. Only if that is
  // still too wide is the end of the entire string cut, which can remove part of the pull request
  // number.
  std::string fit(int avail) const {
    avail = std::max(avail, 1);
    auto build = [&](const std::string& p) {
      return ctxPrefix + (hasPR ? "PR " + prText + " · " : std::string()) + p;
    };
    std::string right = build(path);
    if (ui::Width(right) > avail) {
      int before = ui::Width(ctxPrefix);
      // The two threes are the columns of "PR " and " · ", so "#42" takes 3 + 3 + 3 = 9 columns.
      // The byte size of prText equals its width because it is only '#' and digits.
      if (hasPR) before += static_cast<int>(prText.size()) + 3 + 3;
      right = build(collapsePath(path, avail - before));
      if (ui::Width(right) > avail) right = ui::Truncate(right, avail, "");
    }
    return right;
  }
};

ui::Style footerInfoStyle(const model& m) {
  return ui::Style().Foreground(m.theme.Dark ? "245" : "248");
}

// Call this only when footerHasPR is true, as both pointers are dereferenced unchecked. A merged
// or closed state decides the colour before Status is looked at.
std::string footerPRColor(const model& m) {
  const gitPRInfo& pr = *m.screen.gitInfo->PR;
  if (pr.State == "MERGED") return "#A855F7";
  if (pr.State == "CLOSED") return "#8A3324";
  switch (pr.Status) {
    case 3:
      return "#5EC66A";
    case 1:
      return "#D4A843";
    case 2:
      return "#D06060";
    default:
      return m.theme.Dark ? "245" : "248";
  }
}

bool footerHasPR(const model& m) {
  return m.screen.gitInfo && m.screen.gitInfo->PR && m.width > 0;
}

}  // namespace

std::string footerLayout::plainText() const {
  std::string s = left + std::string(static_cast<size_t>(std::max(padLeft, 0)), ' ');
  if (!pill.empty()) s += pill + std::string(static_cast<size_t>(std::max(padRight, 0)), ' ');
  return s + right + " ";
}

// Adds up the columns in front of the right part, then skips the 3 of "PR " so that only the
// number is the link. With 8 columns on the left, 49 of padding and right starting with "PR #42",
// the result is (60, 63).
std::pair<int, int> footerLayout::prBounds() const {
  if (prLabel.empty()) return {0, 0};
  int x = padLeft + ui::Width(left);
  if (!pill.empty()) x += padRight + ui::Width(pill);
  const size_t at = right.find("PR " + prLabel);
  if (at == std::string::npos) return {0, 0};
  const int x0 = x + ui::Width(std::string_view(right).substr(0, at)) + 3;
  return {x0, x0 + ui::Width(prLabel)};
}

footerLayout computeFooterLayout(const model& m) {
  footerLayout f;
  f.left = footerLeft(m);
  footerRight r;
  r.path = shortenHome(m.workingDir);
  const std::string ctx = contextPercentLabel(m);
  if (!ctx.empty()) r.ctxPrefix = ctx + " · ";
  if (footerHasPR(m)) {
    r.hasPR = true;
    r.prText = fmt::format("#{}", m.screen.gitInfo->PR->Number);
    f.prURL = m.screen.gitInfo->PR->URL;
  }
  int L = ui::Width(f.left);
  int G = 4;
  int total = 0;
  // Fits the right part to what the left text, this pill and the gap leave over. Since fit works
  // with at least one column, total can exceed the width only when those three leave no room.
  auto measure = [&](const std::string& pill) {
    f.right = r.fit(m.width - ui::Width(pill) - L - G);
    total = ui::Width(f.right) + L + ui::Width(pill) + G;
  };
  const std::string full = subagentPillLabel(m, false);
  if (!full.empty()) {
    measure(full);
    f.pill = full;
    if (total > m.width) {
      const std::string compact = subagentPillLabel(m, true);
      // Measured again so that the right part gains the columns the shorter pill frees.
      measure(compact);
      f.pill = compact;
      f.pillIsCompact = compact != full;
    }
  } else {
    measure("");
  }
  if (total > m.width) {
    // Takes exactly the overflow off the left text, but leaves it at least 5 columns.
    const int allowed = std::max(m.width + L - total, 5);
    if (L > allowed) {
      f.left = truncateMiddle(f.left, allowed);
      L = ui::Width(f.left);
    }
  }
  const int pillW = ui::Width(f.pill);
  const int h = L + ui::Width(f.right) + pillW;
  if (m.width < h + G) {
    if (f.pill.empty()) {
      G = 0;
    } else {
      // With a pill the gap shrinks step by step: two spare columns still give a space on each
      // side, one gives a space before the pill, and none lets the parts touch.
      G = m.width >= h + 2 ? 2 : m.width >= h + 1 ? 1 : 0;
    }
  }
  const int free = std::max(m.width - h - G, 0);
  if (f.pill.empty()) {
    f.padLeft = free;
    f.padRight = 0;
  } else {
    const int v = G >= 1 ? 1 : 0;
    const int u = G >= 2 ? 1 : 0;
    // The space left after one column on each side is halved, and an odd column goes to the right:
    // free = 7 gives mm = 5, so padLeft is 1 + 2 = 3 and padRight is 3 + 1 = 4.
    const int mm = std::max(free - v - u, 0);
    f.padLeft = v + mm / 2;
    f.padRight = mm - mm / 2 + u;
  }
  // The label is set only if the whole number survived fitting, so a cut number is never offered
  // as a link.
  if (r.hasPR && f.right.find("PR " + r.prText) != std::string::npos) f.prLabel = r.prText;
  return f;
}

void updatePRLinkBounds(model& m) {
  const footerLayout f = computeFooterLayout(m);
  std::tie(m.screen.prLinkX0, m.screen.prLinkX1) = f.prBounds();
  m.screen.prLinkURL = f.prLabel.empty() ? std::string() : f.prURL;
  m.screen.footerPlain = f.plainText();
}

std::string renderInfoLine(const model& m) {
  const footerLayout f = computeFooterLayout(m);
  const ui::Style info = footerInfoStyle(m);
  const std::string ctx = contextPercentLabel(m);
  const std::string ctxLead = ctx.empty() ? std::string() : ctx + " · ";
  std::string ctxPart;
  if (!ctx.empty()) ctxPart = contextPercentStyle(m).Render(ctx) + info.Render(" · ");
  std::string_view rest = f.right;
  // The context label has its own colour and is already in ctxPart, so it is removed here to avoid
  // printing it twice.
  if (rest.starts_with(ctxLead)) rest.remove_prefix(ctxLead.size());
  std::string tail;
  if (!f.prLabel.empty()) {
    const std::string lead = "PR " + f.prLabel;
    if (rest.starts_with(lead)) rest.remove_prefix(lead.size());
    // Style setters change the object they are called on, so underlining works on a copy and info
    // stays plain for the text that follows.
    tail = ctxPart + ui::Style().Foreground(footerPRColor(m)).Render("PR") + " " +
           ui::Style(info).Underline().Render(f.prLabel) + info.Render(rest) + " ";
  } else {
    tail = ctxPart + info.Render(rest) + " ";
  }
  std::string line = info.Render(f.left) + std::string(static_cast<size_t>(f.padLeft), ' ');
  if (!f.pill.empty()) {
    line += renderSubagentPillLabel(m, f.pill) + std::string(static_cast<size_t>(f.padRight), ' ');
  }
  line += tail;
  // The layout can come out a column too wide: with a pill and just two spare columns, both are
  // used as padding and the trailing space is added on top.
  if (ui::Width(line) > m.width) line = ui::Truncate(line, m.width, "");

  // With both ends on the same column nothing is selected and the line above stands.
  if (m.screen.footerDragActive && m.screen.footerDragX != m.screen.footerDragCurrentX) {
    std::u32string chars;
    std::vector<std::string> glyphs;
    // Splits the stored plain line into UTF-8 characters by their lead byte, so "·" (0xC2 0xB7)
    // stays one entry of two bytes. Each entry then counts as one column.
    for (size_t i = 0; i < m.screen.footerPlain.size();) {
      size_t n = 1;
      const auto c = static_cast<unsigned char>(m.screen.footerPlain[i]);
      if (c >= 0xf0)
        n = 4;
      else if (c >= 0xe0)
        n = 3;
      else if (c >= 0xc0)
        n = 2;
      glyphs.push_back(m.screen.footerPlain.substr(i, n));
      i += n;
    }
    const int count = static_cast<int>(glyphs.size());
    // The drag may run either way and end outside the line. The range is half-open: from 10 back
    // to 4 marks columns 4 to 9.
    const int lo =
        std::clamp(std::min(m.screen.footerDragX, m.screen.footerDragCurrentX), 0, count);
    const int hi =
        std::clamp(std::max(m.screen.footerDragX, m.screen.footerDragCurrentX), 0, count);
    const bool pr = footerHasPR(m) && m.screen.prLinkX1 > m.screen.prLinkX0;
    const std::string selBg = m.theme.Dark ? "#404050" : "#c0c0d0";
    line.clear();
    for (int x = 0; x < count; ++x) {
      ui::Style st = info;
      // These two columns hold the letters "PR"; the one just before prLinkX0 is the space.
      if (pr && (x == m.screen.prLinkX0 - 3 || x == m.screen.prLinkX0 - 2))
        st.Foreground(footerPRColor(m));
      if (pr && x >= m.screen.prLinkX0 && x < m.screen.prLinkX1) st.Underline();
      if (x >= lo && x < hi) st.Background(selBg);
      line += st.Render(glyphs[static_cast<size_t>(x)]);
    }
  }
  return line;
}

// Computes the share from the token counts when the maximum is known, and otherwise uses the
// stored percentage, or no label if nothing has been used.
std::string contextPercentLabel(const model& m) {
  double p = 0;
  if (m.contextMaxTokens > 0) {
    p = static_cast<double>(m.contextUsedTokens) * 100.0 / static_cast<double>(m.contextMaxTokens);
  } else if (m.contextUsedTokens <= 0) {
    return {};
  } else {
    p = static_cast<double>(m.contextPercent);
  }
  const char* prefix = m.contextEstimated ? "~" : "";
  // From 10 up the fraction is cut, not rounded: 45.7 shows as 45%. Below 10 one decimal is kept
  // and rounded, so 9.96 shows as 10.0%.
  if (p >= 10) return fmt::format("{}{}%", prefix, static_cast<int64_t>(p));
  return fmt::format("{}{:.1f}%", prefix, p);
}

// Without a configured threshold, heavier use or saveData lowers the point where the warning
// colour starts. The comparison uses the stored contextPercent, not the share computed for the
// label.
ui::Style contextPercentStyle(const model& m) {
  int t = m.compactionCfg.SoftThreshold;
  if (t <= 0) {
    if (m.contextUsedTokens <= 100000) {
      t = m.saveData ? 70 : 90;
    } else {
      t = m.saveData ? 50 : 70;
    }
  }
  const int64_t p = m.contextPercent;
  if (p >= t) return ui::Style().Foreground(m.theme.Dark ? "#D06060" : "#B91C1C");
  // The middle colour covers the ten points below the threshold, without the lower end: for 70
  // that is 61 to 69.
  if (p > std::max(t - 10, 0)) return ui::Style().Foreground(m.theme.Dark ? "#D4A843" : "#B45309");
  return footerInfoStyle(m);
}

std::string turnSummary(const model& m) {
  std::vector<std::string> parts;
  if (m.turnStart != WallTime{}) {
    parts.push_back(formatDuration(m.clock->WallNow() - m.turnStart));
  }
  if (m.turnChars > 0) parts.push_back(formatTokens(m.turnChars));
  int calls = 0;
  int errors = 0;
  // Walks back from the newest item and stops at the last user item, so calls from earlier turns
  // are not counted.
  for (int i = static_cast<int>(m.items.size()) - 1; i >= 0; --i) {
    const conversationItem& it = m.items[static_cast<size_t>(i)];
    if (it.Kind == itemToolCall) ++calls;
    if (it.Kind == itemToolResult && it.IsError) ++errors;
    if (it.Kind == itemUser) break;
  }
  if (calls == 1) parts.push_back("1 tool call");
  if (calls > 1) parts.push_back(fmt::format("{} tool calls", calls));
  if (errors == 1) parts.push_back("1 error");
  if (errors > 1) parts.push_back(fmt::format("{} errors", errors));
  if (m.notifier) {
    if (std::string where = contextLine(*m.notifier); !where.empty()) parts.push_back(where);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

}  // namespace lumect::tui
