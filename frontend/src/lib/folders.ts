// Conversation folders: a document kept in the page's local storage, one per connection and
// assistant mode, and the pure functions that change it. Each function gives a new document, or
// the very same one when nothing changes, so callers can tell whether to save.

export interface Folder {
  id: string;
  name: string;
  pinned: boolean;
  parentId?: string;
  createdAt?: string;
  updatedAt?: string;
}

export interface FolderDocument {
  folders: Folder[];
  assignments: Record<string, string[]>;
  // Folder ids; the empty text stands for History.
  selected: string[];
}

export type Placement = 'before' | 'after' | 'inside' | 'root';

export const FOLDER_KEY_PREFIX = 'lumect-folders-v1:';
export const RESERVED_FOLDER_NAME = 'history';
export const SAMPLE_FOLDER_NAME = 'Sample Folder';

export const FOLDER_NAME_RULE_TEXT = 'Use a folder name of 1–80 characters without control characters.';
export const FOLDER_RESERVED_TEXT = 'History is reserved for all sessions.';
export const FOLDER_RESERVED_MENU_TEXT = 'History is reserved for all conversations.';
export const FOLDER_EXISTS_TEXT = 'A folder with that name already exists.';

export function emptyFolders(): FolderDocument {
  return { folders: [], assignments: {}, selected: [''] };
}

export function folderStorageKey(profileId: string | null | undefined, mode: string): string {
  return `${FOLDER_KEY_PREFIX}${encodeURIComponent(profileId || 'local')}:${encodeURIComponent(mode)}`;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function parseFolders(stored: string | null | undefined): FolderDocument {
  if (stored === null || stored === undefined) return emptyFolders();
  const raw: unknown = JSON.parse(stored);
  if (!isObject(raw) || !Array.isArray(raw.folders) || !isObject(raw.assignments)) {
    throw new Error('Invalid saved folder preferences');
  }
  const folders: Folder[] = [];
  const seen = new Set<string>();
  for (const f of raw.folders) {
    if (
      !isObject(f) ||
      typeof f.id !== 'string' ||
      f.id === '' ||
      seen.has(f.id) ||
      typeof f.name !== 'string' ||
      f.name.trim() === ''
    ) {
      throw new Error('Invalid saved folder');
    }
    seen.add(f.id);
    const folder: Folder = { id: f.id, name: f.name, pinned: f.pinned === true };
    if (typeof f.parentId === 'string' && f.parentId !== '') folder.parentId = f.parentId;
    if (typeof f.createdAt === 'string') folder.createdAt = f.createdAt;
    if (typeof f.updatedAt === 'string') folder.updatedAt = f.updatedAt;
    folders.push(folder);
  }
  for (const f of folders) if (f.parentId !== undefined && !seen.has(f.parentId)) delete f.parentId;
  const parent = new Map(folders.map((f) => [f.id, f.parentId]));
  for (const f of folders) {
    const passed = new Set<string>();
    for (let at: string | undefined = f.id; at !== undefined; at = parent.get(at)) {
      if (passed.has(at)) throw new Error('Invalid folder cycle');
      passed.add(at);
    }
  }
  const assignments: Record<string, string[]> = {};
  for (const [conversation, value] of Object.entries(raw.assignments)) {
    const list = typeof value === 'string' ? [value] : Array.isArray(value) ? value : [];
    const kept: string[] = [];
    for (const id of list) if (typeof id === 'string' && seen.has(id) && !kept.includes(id)) kept.push(id);
    if (kept.length > 0) assignments[conversation] = kept;
  }
  let selected: string[] = [''];
  if (Array.isArray(raw.selected)) {
    selected = [];
    for (const id of raw.selected) {
      if (typeof id === 'string' && (id === '' || seen.has(id)) && !selected.includes(id)) selected.push(id);
    }
  }
  return { folders, assignments, selected };
}

function withoutFolderIn(assignments: Record<string, string[]>, id: string): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const [conversation, list] of Object.entries(assignments)) {
    const kept = list.filter((f) => f !== id);
    if (kept.length > 0) out[conversation] = kept;
  }
  return out;
}

export function removeFolder(doc: FolderDocument, id: string): FolderDocument {
  const gone = doc.folders.find((f) => f.id === id);
  if (!gone) return doc;
  const folders = doc.folders
    .filter((f) => f.id !== id)
    .map((f) => {
      if (f.parentId !== id) return f;
      const moved = { ...f };
      if (gone.parentId === undefined) delete moved.parentId;
      else moved.parentId = gone.parentId;
      return moved;
    });
  return {
    folders,
    assignments: withoutFolderIn(doc.assignments, id),
    selected: doc.selected.filter((s) => s !== id),
  };
}

export function relocateFolder(doc: FolderDocument, id: string, target: string, placement: Placement): FolderDocument {
  const folder = doc.folders.find((f) => f.id === id);
  if (!folder || target === id) return doc;
  const targetFolder = doc.folders.find((f) => f.id === target);
  if (placement !== 'root' && !targetFolder) return doc;
  const newParent =
    placement === 'root' ? undefined : placement === 'inside' ? target : targetFolder!.parentId;
  const parent = new Map(doc.folders.map((f) => [f.id, f.parentId]));
  for (let at = newParent; at !== undefined; at = parent.get(at)) if (at === id) return doc;
  const moved: Folder = { ...folder };
  if (newParent === undefined) delete moved.parentId;
  else moved.parentId = newParent;
  const rest = doc.folders.filter((f) => f.id !== id);
  if (placement === 'root' || placement === 'inside') rest.push(moved);
  else {
    const at = rest.findIndex((f) => f.id === target);
    rest.splice(placement === 'before' ? at : at + 1, 0, moved);
  }
  return { ...doc, folders: rest };
}

export function toggleFolder(doc: FolderDocument, conversation: string, folder: string): FolderDocument {
  if (!doc.folders.some((f) => f.id === folder)) return doc;
  const list = doc.assignments[conversation] ?? [];
  const next = list.includes(folder) ? list.filter((f) => f !== folder) : [...list, folder];
  const assignments = { ...doc.assignments };
  if (next.length > 0) assignments[conversation] = next;
  else delete assignments[conversation];
  return { ...doc, assignments };
}

// source is the folder the conversation was dragged from, or the empty text for History.
export function moveConversationToFolder(
  doc: FolderDocument,
  conversation: string,
  source: string,
  target: string,
): FolderDocument {
  if (source === target || !doc.folders.some((f) => f.id === target)) return doc;
  const list = doc.assignments[conversation] ?? [];
  const next = list.filter((f) => f !== source);
  if (!next.includes(target)) next.push(target);
  if (next.length === list.length && next.every((f, i) => f === list[i])) return doc;
  return { ...doc, assignments: { ...doc.assignments, [conversation]: next } };
}

export interface FolderTreeEntry {
  folder: Folder;
  depth: number;
}

export function folderTree(folders: readonly Folder[], folded: Readonly<Record<string, boolean>>): FolderTreeEntry[] {
  const ids = new Set(folders.map((f) => f.id));
  const children = new Map<string, Folder[]>();
  const top: Folder[] = [];
  for (const f of folders) {
    if (f.parentId !== undefined && ids.has(f.parentId)) {
      const c = children.get(f.parentId);
      if (c) c.push(f);
      else children.set(f.parentId, [f]);
    } else top.push(f);
  }
  const out: FolderTreeEntry[] = [];
  const seen = new Set<string>();
  const walk = (f: Folder, depth: number) => {
    if (seen.has(f.id)) return;
    seen.add(f.id);
    out.push({ folder: f, depth });
    if (folded[f.id]) return;
    for (const c of children.get(f.id) ?? []) walk(c, depth + 1);
  };
  for (const f of top) walk(f, 0);
  return out;
}

// "Sample Folder", else "Sample Folder 2", 3, … : the first name no folder has, case aside.
export function nextFolderName(folders: readonly Folder[]): string {
  const taken = new Set(folders.map((f) => f.name.toLowerCase()));
  if (!taken.has(SAMPLE_FOLDER_NAME.toLowerCase())) return SAMPLE_FOLDER_NAME;
  for (let n = 2; ; n++) {
    const name = `${SAMPLE_FOLDER_NAME} ${n}`;
    if (!taken.has(name.toLowerCase())) return name;
  }
}

// The trimmed name, or the reason it is refused. except is the folder being renamed.
export function checkFolderName(
  draft: string,
  folders: readonly Folder[],
  except?: string,
  reservedText = FOLDER_RESERVED_TEXT,
): { name: string } | { error: string } {
  const name = draft.trim();
  const length = [...name].length;
  if (length === 0 || length > 80 || /[\u0000-\u001f\u007f]/u.test(name)) return { error: FOLDER_NAME_RULE_TEXT };
  if (name.toLowerCase() === RESERVED_FOLDER_NAME) return { error: reservedText };
  const lower = name.toLowerCase();
  if (folders.some((f) => f.id !== except && f.name.toLowerCase() === lower)) return { error: FOLDER_EXISTS_TEXT };
  return { name };
}

// The document as it is saved: times kept, or set where a folder is new or changed.
export function stampFolders(previous: FolderDocument, next: FolderDocument, now: string): FolderDocument {
  const before = new Map(previous.folders.map((f) => [f.id, f]));
  const childrenOf = (doc: FolderDocument, id: string) =>
    doc.folders
      .filter((f) => f.parentId === id)
      .map((f) => f.id)
      .join('\n');
  const membersOf = (doc: FolderDocument, id: string) =>
    Object.entries(doc.assignments)
      .filter(([, list]) => list.includes(id))
      .map(([c]) => c)
      .sort()
      .join('\n');
  const folders = next.folders.map((f) => {
    const old = before.get(f.id);
    const stamped: Folder = { ...f };
    const created = old ? old.createdAt : (f.createdAt ?? now);
    if (created !== undefined) stamped.createdAt = created;
    else delete stamped.createdAt;
    const changed =
      !old ||
      old.name !== f.name ||
      old.parentId !== f.parentId ||
      old.pinned !== f.pinned ||
      childrenOf(previous, f.id) !== childrenOf(next, f.id) ||
      membersOf(previous, f.id) !== membersOf(next, f.id);
    if (changed) stamped.updatedAt = now;
    else if (old.updatedAt !== undefined) stamped.updatedAt = old.updatedAt;
    else delete stamped.updatedAt;
    return stamped;
  });
  return { ...next, folders };
}

// Conversation ids assigned to a folder, in assignment order.
export function folderMembers(doc: FolderDocument, id: string): string[] {
  return Object.entries(doc.assignments)
    .filter(([, list]) => list.includes(id))
    .map(([c]) => c);
}

export function withoutConversation(doc: FolderDocument, conversation: string): FolderDocument {
  if (!(conversation in doc.assignments)) return doc;
  const assignments = { ...doc.assignments };
  delete assignments[conversation];
  return { ...doc, assignments };
}

// Where a pointer at y falls on a heading spanning top..top+height.
export function dropPlacement(y: number, top: number, height: number): Placement {
  if (height <= 0) return 'inside';
  const at = (y - top) / height;
  if (at < 0.25) return 'before';
  if (at > 0.75) return 'after';
  return 'inside';
}
