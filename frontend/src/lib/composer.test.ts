import { describe, expect, it } from 'vitest';
import { Composer, type ComposerApi, type ComposerHost } from './composer';

function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

// A backend whose queue behaves like the program's, recording every call.
function fakeHost() {
  const calls: Array<[string, ...unknown[]]> = [];
  const events: Array<[string, unknown]> = [];
  const stored = new Map<string, string>();
  let backendQueue: string[] = [];
  let busy = false;
  let ids = 0;
  const overrides: Partial<Record<keyof ComposerApi, (...args: any[]) => Promise<unknown>>> = {};
  const base: ComposerApi = {
    SendPrompt: async () => null,
    QueuePrompt: async (t: string) => {
      backendQueue.push(t);
      return null;
    },
    TakeQueuedPrompts: async () => {
      const out = backendQueue;
      backendQueue = [];
      return out;
    },
    ResolveSlashPrompt: async (t: string) => (t.startsWith('/review') ? `<skill>${t.slice(7).trim()}` : t),
    CancelTurn: async () => null,
    GetTurnState: async () => ({ busy: false }),
    NewSession: async () => null,
    ExportSession: async () => '/w/export.md',
    ShowUpdates: async () => null,
    GetSlashCompletions: async () => [
      { name: 'help', description: 'Show available commands', skill: false, profile: false },
    ],
    AttachDroppedFiles: async (paths: string[]) => paths.map((p) => `/w/.lumect/drop/${p.split('/').pop()}`),
    GetWorkingDirectory: async () => '/w',
    GetConnectionState: async () => ({ profileId: '' }),
  };
  const api = new Proxy(base, {
    get: (target, name: string) => (...args: unknown[]) => {
      calls.push([name, ...args]);
      const fn = overrides[name as keyof ComposerApi] ?? (target as any)[name];
      return fn(...args);
    },
  }) as ComposerApi;
  const host: ComposerHost = {
    api,
    dispatch: (name, detail) => events.push([name, detail]),
    storage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
    uuid: () => `id-${++ids}`,
    mode: () => 'code',
    turnBusy: () => busy,
    setTurnBusy: (b) => {
      busy = b;
    },
    focusBox: () => {},
    changed: () => {},
  };
  return {
    host,
    calls,
    events,
    stored,
    overrides,
    names: () => calls.map((c) => c[0]),
    setBusy: (b: boolean) => {
      busy = b;
    },
    get busy() {
      return busy;
    },
    get backendQueue() {
      return backendQueue;
    },
  };
}

async function started() {
  const f = fakeHost();
  const c = new Composer(f.host);
  c.start();
  c.onSessionLoaded({ id: '', key: 'KEYA', items: [], busy: false });
  await settle();
  f.calls.length = 0;
  return { f, c };
}

function type(c: Composer, text: string) {
  c.input(text, text.length);
}

// The program's side of a queued prompt: it pushes the whole queue back.
function pushQueue(c: Composer, f: ReturnType<typeof fakeHost>) {
  c.onQueueChanged([...f.backendQueue]);
}

describe('sending and queueing', () => {
  it('queues while a turn runs and sends the queue as one prompt when the turn ends', async () => {
    const { f, c } = await started();
    f.setBusy(true);
    type(c, '  first  ');
    await c.send();
    pushQueue(c, f);
    type(c, '/review the parser');
    await c.send();
    pushQueue(c, f);
    expect(c.text).toBe('');
    expect(c.queued).toEqual(['first', '<skill>the parser']);

    c.onAgentDone(null);
    await settle();
    expect(f.calls.filter((x) => x[0] === 'SendPrompt')).toEqual([['SendPrompt', 'first\n<skill>the parser']]);
    expect(f.events).toContainEqual(['lumect:user-message', { text: 'first\n<skill>the parser', id: 'id-1' }]);
    expect(f.busy).toBe(true);
  });

  it('keeps the queue after a stop until the user takes it back with Arrow Up', async () => {
    const { f, c } = await started();
    f.setBusy(true);
    type(c, 'later one');
    await c.send();
    type(c, 'later two');
    await c.send();
    pushQueue(c, f);
    await c.stop();
    expect(c.stopping).toBe(true);
    c.onAgentDone({ cancelled: true });
    await settle();
    expect(c.stopping).toBe(false);
    expect(f.names()).not.toContain('TakeQueuedPrompts');

    const up = { key: 'ArrowUp', shiftKey: false, ctrlKey: false, metaKey: false, altKey: false };
    expect(c.key(up, { start: 0, end: 0 })).toBe(true);
    await settle();
    expect(c.text).toBe('later one\nlater two');
    expect(f.names()).not.toContain('SendPrompt');
  });

  it('a failed send shows the error, withdraws the message and pauses the queue', async () => {
    const { f, c } = await started();
    f.overrides.SendPrompt = async () => {
      throw new Error('no active agent session');
    };
    type(c, 'hello');
    await c.send();
    expect(c.error).toBe('no active agent session');
    expect(c.text).toBe('hello');
    expect(f.busy).toBe(false);
    expect(c.queuePaused).toBe(true);
    expect(f.events).toEqual([
      ['lumect:user-message', { text: 'hello', id: 'id-1' }],
      ['lumect:send-failed', 'id-1'],
    ]);
  });

  it('puts the queue back when sending it fails, and into the box when that fails too', async () => {
    const { f, c } = await started();
    f.setBusy(true);
    for (const t of ['a', 'b']) {
      type(c, t);
      await c.send();
    }
    pushQueue(c, f);
    f.overrides.SendPrompt = async () => {
      throw new Error('wait for the current turn or connection change to finish');
    };
    c.onAgentDone(null);
    await settle();
    expect(f.backendQueue).toEqual(['a', 'b']);
    expect(c.queuePaused).toBe(true);

    f.overrides.QueuePrompt = async () => {
      throw new Error('queueing requires an active conversation');
    };
    c.queuePaused = false;
    await c.drainQueue();
    expect(c.text).toBe('a\nb');
    expect(c.error).toBe('queueing requires an active conversation');
  });
});

describe('conversations', () => {
  it('keeps a draft for each conversation', async () => {
    const { c } = await started();
    type(c, 'draft of A');
    c.onSessionLoaded({ id: 'b', key: 'KEYB', items: [], busy: true });
    expect(c.text).toBe('');
    type(c, 'draft of B');
    c.onSessionLoaded({ id: '', key: 'KEYA', items: [], busy: false });
    expect(c.text).toBe('draft of A');
    c.onSessionLoaded({ id: 'b', key: 'KEYB', items: [], busy: false });
    expect(c.text).toBe('draft of B');
  });

  it('keeps what was typed before the program named the first conversation', async () => {
    const f = fakeHost();
    const c = new Composer(f.host);
    c.start();
    type(c, 'typed at start-up');
    c.onSessionLoaded({ id: '', key: 'KEYA', items: [], busy: false });
    expect(c.text).toBe('typed at start-up');
    // Later switches keep each conversation's own draft.
    c.onSessionLoaded({ id: 'b', key: 'KEYB', items: [], busy: false });
    expect(c.text).toBe('');
    c.onSessionLoaded({ id: '', key: 'KEYA', items: [], busy: false });
    expect(c.text).toBe('typed at start-up');
  });

  it('a prompt that fails after a switch becomes the old conversation\u2019s draft', async () => {
    const { f, c } = await started();
    const sent = deferred();
    f.overrides.SendPrompt = () => sent.promise;
    type(c, 'slow prompt');
    const sending = c.send();
    await settle();
    c.onSessionLoaded({ id: 'b', key: 'KEYB', items: [], busy: false });
    sent.reject(new Error('failed'));
    await sending;
    expect(c.error).toBe('');
    expect(c.text).toBe('');
    c.onSessionLoaded({ id: '', key: 'KEYA', items: [], busy: false });
    expect(c.text).toBe('slow prompt');
  });

  it('ignores a queue take-back that answers after a switch', async () => {
    const { f, c } = await started();
    c.onQueueChanged(['queued']);
    const taken = deferred();
    f.overrides.TakeQueuedPrompts = () => taken.promise;
    const back = c.takeBack();
    c.onSessionLoaded({ id: 'b', key: 'KEYB', items: [], busy: false });
    taken.resolve(['queued']);
    await back;
    expect(c.text).toBe('');
  });
});

describe('page commands, history and attachments', () => {
  it('runs the page commands without sending a prompt', async () => {
    const { f, c } = await started();
    const run = async (t: string) => {
      type(c, t);
      await c.send();
    };
    await run('/models gpt');
    await run('/help');
    await run('/export html');
    await run('/update');
    await run('/clear');
    // Typing a command token also refreshes the completion list.
    const made = f.calls.filter((x) => x[0] !== 'GetSlashCompletions');
    expect(made).toEqual([['ExportSession', 'html'], ['ShowUpdates'], ['NewSession']]);
    expect(f.events).toEqual([
      ['lumect:models', { query: 'gpt' }],
      ['lumect:system-message', '/help — Show available commands'],
      ['lumect:system-message', 'Exported session to /w/export.md'],
    ]);
    expect(c.text).toBe('');
  });

  it('remembers sent and delivered prompts under the folder\u2019s key', async () => {
    const { f, c } = await started();
    type(c, 'one');
    await c.send();
    f.setBusy(false);
    c.onQueueDelivered('two');
    expect(f.stored.get('lumect-prompt-history:local:code:/w')).toBe('["one","two"]');
    expect(f.events).toContainEqual(['lumect:user-message', { text: 'two', id: 'id-2' }]);
    const up = { key: 'ArrowUp', shiftKey: false, ctrlKey: false, metaKey: false, altKey: false };
    expect(c.key(up, { start: 0, end: 0 })).toBe(true);
    expect(c.text).toBe('two');
  });

  it('appends dropped files as numbered lines', async () => {
    const { f, c } = await started();
    type(c, 'compare');
    await c.attach(['/x/a.png', ' ', '/x/b.jpg', '/x/doc.pdf']);
    expect(f.calls).toEqual([['AttachDroppedFiles', ['/x/a.png', '/x/b.jpg', '/x/doc.pdf']]]);
    expect(c.text).toBe(
      'compare\nIMAGE 1: /w/.lumect/drop/a.png\nIMAGE 2: /w/.lumect/drop/b.jpg\nFILE 1: /w/.lumect/drop/doc.pdf',
    );
    expect(c.attaching).toBe(0);
  });
});
