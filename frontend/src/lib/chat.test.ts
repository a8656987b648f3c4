import { describe, expect, it } from 'vitest';
import {
  type ChatState,
  type DeltaRun,
  applyDeltas,
  applyEvent,
  applyHydration,
  applyPreview,
  applySendFailed,
  applyUserMessage,
  initialChat,
  isDelta,
  messageChangeAt,
  queueDelta,
  responseOrdinals,
} from './chat';
import { normalizeItem } from './items';

// Applies events in order; gives the final state and the effects of the last one.
function run(events: Array<[string, unknown]>, state: ChatState = initialChat()) {
  let effects = {};
  for (const [name, payload] of events) {
    const u = applyEvent(state, name, payload);
    state = u.state;
    effects = u.effects;
  }
  return { state, effects };
}

const kinds = (s: ChatState) => s.items.map((i) => [i.kind, i.text, i.done]);

describe('normalizeItem', () => {
  it.each([
    ['an empty record', {}, { kind: 'system', text: '', done: true, expanded: false }],
    [
      'empty tool fields',
      { kind: 'tool-call', text: '{}', toolName: '', toolCallId: '', done: false, expanded: true },
      { kind: 'tool-call', text: '{}', done: false, expanded: true },
    ],
    [
      'done only when not exactly false',
      { kind: 'assistant', text: 'a', done: 0, success: false },
      { kind: 'assistant', text: 'a', done: true, expanded: false, success: false },
    ],
    [
      'metrics kept',
      { kind: 'assistant', text: 'a', responseMetrics: { tokens: 3, durationMs: 9 } },
      { kind: 'assistant', text: 'a', done: true, expanded: false, responseMetrics: { tokens: 3, durationMs: 9 } },
    ],
    ['not a record', null, { kind: 'system', text: '', done: true, expanded: false }],
  ])('%s', (_what, raw, want) => {
    expect(normalizeItem(raw)).toEqual(want);
  });
});

describe('the event rules', () => {
  it('streams an answer and a thought into their own items and ends them', () => {
    const { state } = run([
      ['agent:thinking-start', null],
      ['agent:thinking-delta', { Text: 'hm', Delta: 'hm' }],
      ['agent:thinking-end', null],
      ['agent:message-start', null],
      ['agent:message-delta', { Delta: 'Hel' }],
      ['agent:message-delta', 'lo'],
      ['agent:message-delta', { delta: '!' }],
    ]);
    expect(kinds(state)).toEqual([
      ['thinking', 'hm', true],
      ['assistant', 'Hello!', false],
    ]);
    expect(state.items.map((i) => i.expanded)).toEqual([false, true]);
    expect(kinds(run([['agent:message-end', null]], state).state)[1]).toEqual(['assistant', 'Hello!', true]);
  });

  it('drops a delta without an open item; a second start opens a new item', () => {
    const { state } = run([
      ['agent:message-delta', { Delta: 'lost' }],
      ['agent:message-start', null],
      ['agent:message-delta', { Delta: 'one' }],
      ['agent:message-start', null],
      ['agent:message-delta', { Delta: 'two' }],
    ]);
    expect(kinds(state)).toEqual([
      ['assistant', 'one', false],
      ['assistant', 'two', false],
    ]);
  });

  it.each([
    ['write_file', '{\n  "path": "a",\n  "content": "final"\n}'],
    ['shell', '{\n  "command": "ls"\n}'],
  ])('a repeated %s call keeps one item, replacing the text only for file writes', (tool, text) => {
    const first = tool === 'shell' ? { command: 'ls' } : { path: 'a' };
    const second = tool === 'shell' ? { command: 'rm' } : { path: 'a', content: 'final' };
    const { state } = run([
      ['agent:tool-call', { ID: 'c1', Name: tool, Args: first }],
      ['agent:tool-call', { ID: 'c1', Name: tool, Args: second }],
    ]);
    expect(state.items).toEqual([
      { kind: 'tool-call', text, toolName: tool, toolCallId: 'c1', done: false, expanded: false },
    ]);
  });

  it('a result ends its call and adds a folded result item; an error marks it failed', () => {
    const { state } = run([
      ['agent:tool-call', { ID: 'c1', Name: 'shell', Args: null }],
      ['agent:tool-call', { id: 'c2', name: 'read_file', args: { path: 'x' } }],
      ['agent:tool-result', { ID: 'c1', Name: 'shell', Result: 'out', Error: '' }],
      ['agent:tool-result', { id: 'c2', result: '', error: 'no such file' }],
    ]);
    expect(state.items.map((i) => [i.kind, i.toolCallId, i.done, i.success, i.text])).toEqual([
      ['tool-call', 'c1', true, undefined, '{}'],
      ['tool-call', 'c2', true, undefined, '{\n  "path": "x"\n}'],
      ['tool-result', 'c1', true, true, 'out'],
      ['tool-result', 'c2', true, false, ''],
    ]);
    expect(state.items[3].toolName).toBe('read_file');
  });

  it.each([
    ['a launched sub-agent adds no result', '', ['tool-call', 'assistant']],
    ['a failed delegation shows its result', 'refused', ['tool-call', 'tool-result', 'assistant']],
  ])('%s', (_what, error, want) => {
    const { state } = run([
      ['agent:tool-call', { ID: 'd1', Name: 'delegate', Args: { task: 't' } }],
      [
        'agent:tool-result',
        { ID: 'd1', Name: 'delegate', Result: 'Sub-agent launched (ID: d1). Running in the background.', Error: error },
      ],
      ['agent:message-start', null],
      ['agent:message-delta', { Delta: 'x' }],
      ['agent:done', null],
    ]);
    expect(state.items.map((i) => i.kind)).toEqual(want);
    expect(state.items.every((i) => i.done)).toBe(true);
  });

  it('an approval request of the agent unfolds its call with a preview and asks for the real one', () => {
    const args = { path: '/a', content: 'x' };
    const start = run([['agent:tool-call', { ID: 'w1', Name: 'write_file', Args: args }]]).state;
    const u = applyEvent(start, 'agent:approval-request', {
      toolCallId: 'w1',
      toolName: 'write_file',
      args: { path: '/a', content: 'x' },
      subAgentId: '',
    });
    expect(u.state.items[0].expanded).toBe(true);
    expect(u.state.items[0].preview).toMatchObject({ path: '/a', after: 'x', kind: 'write_file' });
    expect(u.effects.preview).toEqual({ toolCallId: 'w1', generation: start.hydration });

    const failed = applyPreview(u.state, u.effects.preview!, { error: 'not available yet' });
    expect(failed.items[0].preview!.note).toBe(
      'Proposed file contents · may overwrite an existing file · not available yet',
    );
    // A conversation switch in between drops the answer.
    const switched = applyEvent(u.state, 'session:created', { id: 's' }).state;
    expect(applyPreview(switched, u.effects.preview!, { error: 'e' })).toBe(switched);
  });

  it('an approval request of a sub-agent adds nothing; one for an unknown call adds it unfolded', () => {
    const sub = applyEvent(initialChat(), 'agent:approval-request', { toolCallId: 'x', args: {}, subAgentId: 'k' });
    expect(sub.state.items).toEqual([]);
    const own = applyEvent(initialChat(), 'agent:approval-request', {
      toolCallId: 'x',
      toolName: 'shell',
      args: { command: 'ls' },
      subAgentId: '',
    });
    expect(own.state.items).toEqual([
      {
        kind: 'tool-call',
        text: '{\n  "command": "ls"\n}',
        toolName: 'shell',
        toolCallId: 'x',
        done: false,
        expanded: true,
      },
    ]);
    expect(own.effects.preview).toBeUndefined();
  });

  it.each([
    ['a text', 'boom', 'boom'],
    ['a message', { message: 'bad' }, 'bad'],
    ['anything else', { code: 3 }, '{"code":3}'],
  ])('an error given as %s reads as its text', (_what, payload, text) => {
    expect(run([['agent:error', payload]]).state.items).toEqual([{ kind: 'error', text, done: true, expanded: true }]);
  });

  it('metrics go to the last answer; a compaction summary is added unless it failed', () => {
    const { state } = run([
      ['agent:message-start', null],
      ['agent:message-end', null],
      ['agent:response-metrics', { tokens: 12, durationMs: 340 }],
      ['agent:compact-end', { Summary: 'sum', Error: '' }],
      ['agent:compact-end', { Summary: 'no', Error: 'failed' }],
      ['agent:compact-end', { summary: '' }],
    ]);
    expect(state.items[0].responseMetrics).toEqual({ tokens: 12, durationMs: 340 });
    expect(kinds(state)).toEqual([
      ['assistant', '', true],
      ['summary', 'sum', true],
    ]);
  });

  it('a task list pushed by the agent is kept with the list length', () => {
    const { state } = run([
      ['agent:message-start', null],
      ['agent:task-update', [{ id: 1, description: 'd', status: 'pending' }]],
      ['agent:task-update', { not: 'a list' }],
    ]);
    expect(state.taskSnapshot).toEqual({ tasks: [{ id: 1, description: 'd', status: 'pending' }], at: 1 });
  });

  it('a loaded conversation replaces the list; a created one keeps it', () => {
    const streamed = run([['agent:message-start', null]]).state;
    const created = applyEvent(streamed, 'session:created', { id: 's1' });
    expect(created.state.items).toHaveLength(1);
    expect(created.state.lastHydratedSession).toBe('s1');
    expect(created.state.renderKey).toBe('');

    const loaded = applyEvent(created.state, 'session:loaded', {
      id: 's2',
      key: 'K',
      items: [{ kind: 'user', text: 'q' }],
      busy: false,
    });
    expect(loaded.state).toMatchObject({ lastHydratedSession: 's2', renderKey: 's2', taskSnapshot: null });
    expect(kinds(loaded.state)).toEqual([['user', 'q', true]]);
    expect(loaded.effects).toEqual({ follow: true, scroll: true });
    expect(applyEvent(loaded.state, 'session:loaded', { id: '', items: [] }).state.items).toEqual([]);
  });

  it('hydration answers that arrive after new content are dropped', () => {
    const gen = initialChat().hydration + 1;
    const asked = { ...initialChat(), hydration: gen };
    expect(applyHydration(asked, gen, 's', [{ kind: 'user', text: 'old' }])!.state.renderKey).toBe('s');
    for (const [name, payload] of [
      ['agent:message-start', null],
      ['agent:thinking-start', null],
      ['session:created', { id: 'n' }],
      ['session:loaded', { id: 'n', items: [] }],
    ] as const) {
      expect(applyHydration(applyEvent(asked, name, payload).state, gen, 's', []), name).toBeNull();
    }
    expect(applyHydration(applyUserMessage(asked, { text: 'q', id: 'u' }).state, gen, 's', [])).toBeNull();
  });

  it('a failed send takes back its own user item only', () => {
    let s = applyUserMessage(initialChat(), { text: 'a', id: 'u1' }).state;
    s = applyUserMessage(s, { text: 'b', id: 'u2' }).state;
    expect(applySendFailed(s, 'u1').state.items.map((i) => i.text)).toEqual(['b']);
  });
});

describe('responseOrdinals', () => {
  it('numbers the answers with text from 0', () => {
    const { state } = run([
      ['agent:message-start', null],
      ['agent:message-delta', 'a'],
      ['agent:message-start', null],
      ['agent:message-start', null],
      ['agent:message-delta', 'b'],
    ]);
    const n = responseOrdinals(state.items);
    expect(state.items.map((i) => n.get(i))).toEqual([0, undefined, 1]);
  });
});

describe('messageChangeAt', () => {
  const { state: before } = run([
    ['agent:message-start', null],
    ['agent:message-delta', 'a'],
    ['agent:thinking-start', null],
    ['agent:thinking-delta', 't'],
  ]);
  const after = (events: Array<[string, unknown]>) => run(events, before).state.items;
  it.each([
    ['a piece of the open thought', [['agent:thinking-delta', 'u']], 1],
    ['the thought ending', [['agent:thinking-end', null]], 1],
    ['a new item', [['agent:message-start', null]], -1],
    ['a tool call', [['agent:tool-call', { ID: 'c1', Name: 'shell', Args: '{}' }]], -1],
    ['nothing', [], -1],
  ] as Array<[string, Array<[string, unknown]>, number]>)('%s', (_name, events, want) => {
    expect(messageChangeAt(before.items, after(events))).toBe(want);
  });

  it('is -1 when two items changed or an item changed its kind', () => {
    const items = before.items;
    const two = items.map((it) => ({ ...it }));
    expect(messageChangeAt(items, two)).toBe(-1);
    const kind = [...items];
    kind[1] = { ...items[1], kind: 'assistant' };
    expect(messageChangeAt(items, kind)).toBe(-1);
    const tool = [...items, { kind: 'tool-result', text: 'x', done: true, expanded: false }] as typeof items;
    const toolChanged = [...tool];
    toolChanged[2] = { ...tool[2], text: 'y' };
    expect(messageChangeAt(tool, toolChanged)).toBe(-1);
  });
});

describe('streamed pieces applied once a frame', () => {
  const open: Array<[string, unknown]> = [
    ['agent:thinking-start', {}],
    ['agent:message-start', {}],
  ];
  // Each sequence of pieces, queued and applied at once, leaves the list as applying each
  // piece when it came does.
  it.each<[string, Array<[string, unknown]>]>([
    [
      'one answer in several forms of piece',
      [
        ['agent:message-delta', { Delta: 'Hel' }],
        ['agent:message-delta', 'lo'],
        ['agent:message-delta', { delta: ' there' }],
        ['agent:message-delta', {}],
      ],
    ],
    [
      'thought and answer interleaved',
      [
        ['agent:thinking-delta', { Delta: 'hm' }],
        ['agent:message-delta', { Delta: 'A' }],
        ['agent:thinking-delta', { Delta: 'mm' }],
        ['agent:message-delta', { Delta: 'B' }],
        ['agent:message-delta', { Delta: 'C' }],
      ],
    ],
  ])('%s', (_name, pieces) => {
    const start = run(open).state;
    const runs: DeltaRun[] = [];
    for (const [name, payload] of pieces) if (isDelta(name)) queueDelta(runs, name, payload);
    const queued = applyDeltas(start, runs);
    const oneByOne = run(pieces, start);
    expect(kinds(queued.state)).toEqual(kinds(oneByOne.state));
    expect(queued.effects).toEqual({ scroll: true });
    // Consecutive pieces of one stream are joined.
    expect(runs.length).toBeLessThan(pieces.length);
  });

  it('drops pieces that have no open entry, as one by one', () => {
    const runs: DeltaRun[] = [];
    queueDelta(runs, 'agent:message-delta', { Delta: 'lost' });
    const u = applyDeltas(initialChat(), runs);
    expect(u.state.items).toEqual([]);
    expect(u.effects).toEqual({});
  });
});
