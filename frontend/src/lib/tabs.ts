// Conversation tabs: the pure list operations behind the strip above the chat view.

export interface ConversationTab {
  // The backend's conversation key, unique among tabs.
  key: string;
  // The saved conversation's id; empty for a new conversation not saved yet.
  id: string;
  title: string;
}

export const maxTabs = 10;
export const TAB_LIMIT_TEXT = `Up to ${maxTabs} tabs can be open. Close a tab first.`;

export function navigateTabs(
  tabs: readonly ConversationTab[],
  activeKey: string,
  tab: ConversationTab,
  append = false,
): ConversationTab[] {
  const same = tabs.findIndex((t) => t.key === tab.key);
  if (same >= 0) return tabs.map((t, i) => (i === same ? tab : t));
  if (append) return tabs.length < maxTabs ? [...tabs, tab] : [...tabs];
  const active = tabs.findIndex((t) => t.key === activeKey);
  if (active >= 0) return tabs.map((t, i) => (i === active ? tab : t));
  return [tab];
}

export function reorderTabs(tabs: readonly ConversationTab[], key: string, before: string): ConversationTab[] {
  const from = tabs.findIndex((t) => t.key === key);
  if (from < 0 || key === before) return [...tabs];
  const rest = tabs.filter((t) => t.key !== key);
  const at = rest.findIndex((t) => t.key === before);
  if (at < 0) rest.push(tabs[from]);
  else rest.splice(at, 0, tabs[from]);
  return rest;
}
