import { describe, expect, it } from 'vitest';
import {
  type TrajectoryLane,
  type TrajectoryMap,
  layoutTrajectory,
  mergeRows,
  nodeSteps,
  sameListing,
  trajectoryNodeColor,
  wrapLabel,
} from './journey';

function lane(id: string, parentId = '', steps: string[] = ['work'], status = 'running'): TrajectoryLane {
  return {
    id,
    parentId,
    name: id,
    status,
    depth: id === 'main' ? 0 : 1,
    omitted: 0,
    steps: steps.map((text, i) => ({ index: i + 1, role: 'user', label: text, text, category: 'instruction' })),
    episodes: steps.map((text, i) => ({ label: text, summary: '', start: i + 1, end: i + 1, category: 'testing', children: [] })),
  };
}

function map(lanes: TrajectoryLane[], semantic = false): TrajectoryMap {
  return { sessionId: 's', title: 't', lanes, semantic, warning: '', omittedAgents: 0, updatedAt: '' };
}

describe('layoutTrajectory', () => {
  it('hangs lanes under their parent lane, and under main when the parent is missing or circular', () => {
    const layout = layoutTrajectory(
      map([lane('main'), lane('a', 'main'), lane('b', 'a'), lane('c', 'gone'), lane('d', 'e'), lane('e', 'd')]),
    );
    const children = (id: string) => layout.nodes.find((n) => n.id === id)!.children.map((c) => c.id);
    expect(layout.root.id).toBe('lane:main');
    expect(children('lane:main')).toEqual(['lane:a', 'lane:c', 'lane:d', 'lane:e']);
    expect(children('lane:a')).toEqual(['lane:b']);
    expect(layout.nodes.find((n) => n.id === 'lane:b')!.label).toBe('Agent 2');
    expect(layout.edges).toHaveLength(5);
  });

  it('shows episodes only in a semantic map and never for a greeting', () => {
    const nested = lane('a', 'main', ['one', 'two', 'three']);
    nested.episodes![0].children = [{ label: 'inner', summary: '', start: 1, end: 1, category: 'planning' }];
    const semantic = layoutTrajectory(map([lane('main', '', ['Hey!']), nested], true));
    expect(semantic.nodes.map((n) => n.id)).toEqual([
      'lane:main',
      'lane:a',
      'episode:a/0',
      'episode:a/0/0',
      'episode:a/1',
      'episode:a/2',
    ]);
    expect(layoutTrajectory(map([lane('main'), nested])).nodes).toHaveLength(2);
    // A map without a main lane still has a root.
    expect(layoutTrajectory(map([lane('x', 'main')])).root.id).toBe('lane:main');
  });

  it('sizes nodes by their label and places levels below each other', () => {
    const long = 'a'.repeat(60);
    const layout = layoutTrajectory(map([lane('main'), lane('a', 'main', [long]), lane('b', 'main')], true));
    const byID = new Map(layout.nodes.map((n) => [n.id, n]));
    const root = byID.get('lane:main')!;
    expect(root.width).toBe(54);
    expect(root.height).toBe(31);
    expect(root.y).toBe(10);
    const episode = byID.get('episode:a/0')!;
    expect(episode.width).toBe(172);
    expect(episode.lines.length).toBe(3);
    expect(byID.get('lane:a')!.y).toBe(10 + 31 + 26);
    // Lanes come after the main lane's own episodes; neighbouring subtrees are 18 px apart.
    expect(root.children.map((c) => c.id)).toEqual(['episode:main/0', 'lane:a', 'lane:b']);
    const a = byID.get('lane:a')!;
    const b = byID.get('lane:b')!;
    expect(b.x - b.width / 2 - (a.x + 172 / 2)).toBe(18);
    expect(layout.width).toBe(54 + 18 + 172 + 18 + b.width + 20);
  });

  it('colours nodes by their lane first, then by category', () => {
    const done = lane('a', 'main', ['x'], 'completed');
    expect(trajectoryNodeColor({ lane: done, category: 'testing' })).toContain('60%');
    expect(trajectoryNodeColor({ lane: lane('b', '', ['x'], 'idle'), category: 'testing' })).toBe('var(--text-secondary)');
    expect(trajectoryNodeColor({ lane: lane('c'), category: 'testing' })).toBe('var(--accent-yellow)');
    expect(trajectoryNodeColor({ lane: lane('c'), category: 'unknown' })).toBe('var(--text-secondary)');
  });

  it('lists the steps an episode spans', () => {
    const l = lane('a', 'main', ['1', '2', '3', '4']);
    expect(nodeSteps({ lane: l, episode: { label: 'x', summary: '', start: 2, end: 3, category: 'other' } }).map((s) => s.index)).toEqual([2, 3]);
    expect(nodeSteps({ lane: l })).toHaveLength(4);
  });

  it('wraps words greedily and breaks a word wider than the line', () => {
    expect(wrapLabel('fix the parser', 60)).toEqual(['fix the', 'parser']);
    expect(wrapLabel('x'.repeat(20), 65)).toEqual(['x'.repeat(10), 'x'.repeat(10)]);
  });
});

describe('polled views', () => {
  it('keeps unchanged rows and reports no change when nothing moved', () => {
    const a = { kind: 'user', text: 'hi', done: true, expanded: false };
    const b = { kind: 'assistant', text: 'yo', done: false, expanded: false };
    expect(mergeRows([a, b], [{ ...a }, { ...b }])).toBeNull();
    const merged = mergeRows([a, b], [{ ...a }, { ...b, done: true }])!;
    expect(merged[0]).toBe(a);
    expect(merged[1]).not.toBe(b);
    expect(mergeRows([a], [{ ...a }, { ...b }])).toHaveLength(2);
  });

  it('compares folder listings by what the viewer shows', () => {
    const one = { root: '/w', path: '', truncated: false, entries: [{ name: 'a', directory: true }] };
    expect(sameListing(one, structuredClone(one))).toBe(true);
    expect(sameListing(null, one)).toBe(false);
    expect(sameListing(one, { ...one, path: 'a' })).toBe(false);
    expect(sameListing(one, { ...one, entries: [{ name: 'a', directory: false }] })).toBe(false);
  });
});
