// The journey map as the page draws it: the tree of lanes and objectives laid out in levels, the
// colour of each node, and the comparisons that keep polled views from redrawing unchanged data.

export interface TrajectoryStep {
  index: number;
  role: string;
  label: string;
  text: string;
  category: string;
}

export interface TrajectoryEpisode {
  label: string;
  summary: string;
  start: number;
  end: number;
  category: string;
  children?: TrajectoryEpisode[] | null;
}

export interface TrajectoryLane {
  id: string;
  parentId?: string;
  name: string;
  status: string;
  depth: number;
  omitted: number;
  steps: TrajectoryStep[];
  episodes: TrajectoryEpisode[] | null;
}

export interface TrajectoryMap {
  sessionId: string;
  title: string;
  lanes: TrajectoryLane[];
  semantic: boolean;
  warning: string;
  omittedAgents: number;
  updatedAt: string;
  annotator?: { service: string; model: string };
}

export interface TreeNode {
  id: string;
  label: string;
  category: string;
  children: TreeNode[];
  lane: TrajectoryLane;
  episode?: TrajectoryEpisode;
  lines: string[];
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface TreeLayout {
  nodes: TreeNode[];
  edges: Array<{ parent: TreeNode; child: TreeNode }>;
  width: number;
  height: number;
  root: TreeNode;
}

export const categoryColors: Record<string, string> = {
  instruction: 'var(--text-secondary)',
  other: 'var(--text-secondary)',
  planning: 'var(--accent-purple)',
  'context-collection': 'var(--accent-blue)',
  implementation: 'var(--accent-green)',
  testing: 'var(--accent-yellow)',
  'environment-setup': 'var(--accent-red)',
};

export function trajectoryNodeColor(node: Pick<TreeNode, 'lane' | 'category'>): string {
  if (node.lane.status === 'completed') {
    return 'color-mix(in srgb, var(--accent-green) 60%, var(--text-secondary))';
  }
  if (node.lane.status === 'idle') return 'var(--text-secondary)';
  return categoryColors[node.category] ?? categoryColors.other;
}

const GREETING = /^(hello|hi|hey)[\s!.]*$/i;

// A lane that only says hello has nothing worth grouping.
export function isGreetingLane(lane: TrajectoryLane): boolean {
  const steps = lane.steps ?? [];
  return steps.length > 0 && steps.length <= 2 && GREETING.test(steps[0].text.trim());
}

const GAP = 18;
const LEVEL_GAP = 26;
const MARGIN = 10;
const MIN_WIDTH = 54;
const MAX_WIDTH = 172;

function textWidth(text: string): number {
  let w = 0;
  for (const ch of text) w += (ch.codePointAt(0) ?? 0) > 255 ? 12 : 6.5;
  return w;
}

// Greedy wrapping into lines of at most width px (words joined by 7 px); a word wider than a
// line takes as many lines as it needs.
export function wrapLabel(label: string, width: number): string[] {
  const lines: string[] = [];
  let line = '';
  let lineWidth = 0;
  for (const word of label.split(/\s+/).filter((w) => w !== '')) {
    const w = textWidth(word);
    if (line !== '' && lineWidth + 7 + w <= width) {
      line += ' ' + word;
      lineWidth += 7 + w;
      continue;
    }
    if (line !== '') lines.push(line);
    line = '';
    lineWidth = 0;
    for (const ch of word) {
      const cw = textWidth(ch);
      if (line !== '' && lineWidth + cw > width) {
        lines.push(line);
        line = '';
        lineWidth = 0;
      }
      line += ch;
      lineWidth += cw;
    }
  }
  if (line !== '' || lines.length === 0) lines.push(line);
  return lines;
}

function makeNode(id: string, label: string, category: string, lane: TrajectoryLane, episode?: TrajectoryEpisode): TreeNode {
  const width = Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, textWidth(label) + 22));
  const lines = wrapLabel(label, width - 18);
  return { id, label, category, children: [], lane, episode, lines, x: 0, y: 0, width, height: 18 + 13 * lines.length };
}

function episodeNodes(lane: TrajectoryLane, episodes: TrajectoryEpisode[] | null | undefined, prefix: string): TreeNode[] {
  return (episodes ?? []).map((e, i) => {
    const id = `${prefix}/${i}`;
    const node = makeNode(id, e.label, e.category, lane, e);
    node.children = episodeNodes(lane, e.children, id);
    return node;
  });
}

export function layoutTrajectory(map: TrajectoryMap): TreeLayout {
  const lanes = map.lanes ?? [];
  const laneNodes = new Map<string, TreeNode>();
  lanes.forEach((lane, i) => {
    const node = makeNode(`lane:${lane.id}`, lane.id === 'main' ? 'main' : `Agent ${i}`, 'other', lane);
    if (map.semantic && !isGreetingLane(lane)) node.children = episodeNodes(lane, lane.episodes, `episode:${lane.id}`);
    laneNodes.set(lane.id, node);
  });
  let root = laneNodes.get('main');
  if (!root) {
    const lane: TrajectoryLane = { id: 'main', name: 'Main conversation', status: 'idle', depth: 0, omitted: 0, steps: [], episodes: [] };
    root = makeNode('lane:main', 'main', 'other', lane);
  }
  const byID = new Map(lanes.map((l) => [l.id, l]));
  // A lane hangs under its parent lane unless following parents leads nowhere or in a circle.
  const reachesMain = (lane: TrajectoryLane): boolean => {
    const seen = new Set<string>([lane.id]);
    let parent = lane.parentId;
    while (parent) {
      if (parent === 'main') return true;
      if (seen.has(parent) || !byID.has(parent)) return false;
      seen.add(parent);
      parent = byID.get(parent)?.parentId;
    }
    return false;
  };
  for (const lane of lanes) {
    if (lane.id === 'main') continue;
    const node = laneNodes.get(lane.id)!;
    const parent = lane.parentId && reachesMain(lane) ? laneNodes.get(lane.parentId) : undefined;
    (parent ?? root).children.push(node);
  }

  const levels: number[] = [];
  const measure = (node: TreeNode, depth: number) => {
    levels[depth] = Math.max(levels[depth] ?? 0, node.height);
    for (const c of node.children) measure(c, depth + 1);
  };
  measure(root, 0);
  const tops: number[] = [];
  let top = MARGIN;
  for (const h of levels) {
    tops.push(top);
    top += h + LEVEL_GAP;
  }
  const subtree = new Map<TreeNode, number>();
  const widthOf = (node: TreeNode): number => {
    const kids = node.children.reduce((sum, c) => sum + widthOf(c), 0) + GAP * Math.max(0, node.children.length - 1);
    const w = Math.max(node.width, kids);
    subtree.set(node, w);
    return w;
  };
  const total = widthOf(root);
  const nodes: TreeNode[] = [];
  const edges: TreeLayout['edges'] = [];
  let bottom = 0;
  const place = (node: TreeNode, left: number, depth: number) => {
    const w = subtree.get(node)!;
    node.x = left + w / 2;
    node.y = tops[depth];
    bottom = Math.max(bottom, node.y + node.height);
    nodes.push(node);
    const kids = node.children.reduce((sum, c) => sum + subtree.get(c)!, 0) + GAP * Math.max(0, node.children.length - 1);
    let cursor = left + (w - kids) / 2;
    for (const c of node.children) {
      edges.push({ parent: node, child: c });
      place(c, cursor, depth + 1);
      cursor += subtree.get(c)! + GAP;
    }
  };
  place(root, MARGIN, 0);
  return { nodes, edges, width: total + 20, height: bottom + 12, root };
}

// The steps an inspected node stands for: an episode's span, or all of its lane's steps.
export function nodeSteps(node: Pick<TreeNode, 'lane' | 'episode'>): TrajectoryStep[] {
  const steps = node.lane.steps ?? [];
  const e = node.episode;
  return e ? steps.filter((s) => s.index >= e.start && s.index <= e.end) : steps;
}

export const ROW_FIELDS = ['kind', 'text', 'toolName', 'toolCallId', 'done', 'expanded', 'success'] as const;

type Row = Partial<Record<(typeof ROW_FIELDS)[number], unknown>>;

export function sameRow(a: Row, b: Row): boolean {
  return ROW_FIELDS.every((f) => a[f] === b[f]);
}

// The new rows with every unchanged one replaced by its previous object, or null when nothing
// changed at all.
export function mergeRows<T extends Row>(previous: readonly T[], next: readonly T[]): T[] | null {
  let changed = previous.length !== next.length;
  const out = next.map((row, i) => {
    const old = previous[i];
    if (old && sameRow(old, row)) return old;
    changed = true;
    return row;
  });
  return changed ? out : null;
}

export interface FolderEntry {
  name: string;
  directory: boolean;
}

export interface FolderListing {
  root: string;
  path: string;
  entries: FolderEntry[];
  truncated: boolean;
}

export function sameListing(a: FolderListing | null, b: FolderListing): boolean {
  if (!a) return false;
  if (a.root !== b.root || a.path !== b.path || a.truncated !== b.truncated) return false;
  if (a.entries.length !== b.entries.length) return false;
  return a.entries.every((e, i) => e.name === b.entries[i].name && e.directory === b.entries[i].directory);
}

export function parentPath(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

export function joinPath(path: string, name: string): string {
  return path === '' ? name : `${path}/${name}`;
}
