import { describe, expect, it } from 'vitest';
import {
  App,
  CallError,
  Runtime,
  bindingMissingText,
  bridgeSocketURL,
  socketTransport,
  webkitTransport,
  type SocketLike,
  type Transport,
} from './runtime';

// A transport that answers each message through the runtime's receive, in the order the test
// releases them, as the bridge does.
function deferredTransport() {
  const sent: Array<{ id: number; method?: string; runtime?: string; args: unknown[] }> = [];
  const transport: Transport = {
    send: async (text) => {
      sent.push(JSON.parse(text));
      return undefined;
    },
  };
  return { sent, transport };
}

describe('calls', () => {
  it('resolve with the result and reject with the error text unchanged', async () => {
    const { sent, transport } = deferredTransport();
    const rt = new Runtime(transport);
    const ok = rt.call('Echo', ['hi', 2]);
    const bad = rt.call('SaveSettings', [{}]);
    await Promise.resolve();
    expect(sent.map((m) => [m.method, m.args])).toEqual([
      ['Echo', ['hi', 2]],
      ['SaveSettings', [{}]],
    ]);
    // Answers may come in any order; each reaches its own call.
    rt.receive([
      { id: sent[1].id, error: 'settings apply to local connections only' },
      { id: sent[0].id, result: 'hi' },
    ]);
    await expect(ok).resolves.toBe('hi');
    const err = await bad.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CallError);
    expect(String(err)).toBe('settings apply to local connections only');
    expect((err as Error).message).toBe('settings apply to local connections only');
  });

  it('take the reply of a transport that answers each message itself', async () => {
    const rt = new Runtime({
      send: async (text) => {
        const m = JSON.parse(text);
        return m.method === 'Echo' ? JSON.stringify({ id: 99, result: m.args[0] }) : 'not json';
      },
    });
    await expect(rt.call('Echo', [{ a: 1 }])).resolves.toEqual({ a: 1 });
    await expect(rt.call('Other', [])).rejects.toThrow('unreadable answer from the program');
  });

  it('fail with a clear text when the page runs outside the program', async () => {
    const rt = new Runtime(null);
    expect(rt.available).toBe(false);
    await expect(rt.call('GetSettings', [])).rejects.toThrow(bindingMissingText);
    // The module's own App has no binding under the test runner, and still answers.
    await expect(App.GetSettings()).rejects.toThrow(bindingMissingText);
    // A promise library probing for "then" must not see a method.
    expect((App as Record<string, unknown>).then).toBeUndefined();
  });
});

describe('events and drops', () => {
  it('reach their subscribers in order until unsubscribed', () => {
    const rt = new Runtime(null);
    const got: unknown[] = [];
    const off = rt.EventsOn('agent:message-delta', (d) => got.push(d));
    const other: unknown[] = [];
    rt.EventsOn('session:loaded', (d) => other.push(d));
    rt.receive([
      { event: 'agent:message-delta', data: 1 },
      { event: 'session:loaded', data: { id: 'x' } },
      { event: 'agent:message-delta', data: 2 },
    ]);
    off();
    rt.receive([{ event: 'agent:message-delta', data: 3 }]);
    expect(got).toEqual([1, 2]);
    expect(other).toEqual([{ id: 'x' }]);
    rt.EventsOff('session:loaded');
    rt.receive([{ event: 'session:loaded', data: 'again' }]);
    expect(other).toHaveLength(1);
  });

  it('keep going when one listener throws, and one callback subscribed twice leaves once', () => {
    const rt = new Runtime(null);
    const got: unknown[] = [];
    const cb = (d: unknown) => got.push(d);
    rt.EventsOn('e', () => {
      throw new Error('view bug');
    });
    const offFirst = rt.EventsOn('e', cb);
    rt.EventsOn('e', cb);
    offFirst();
    const quiet = console.error;
    console.error = () => {};
    try {
      rt.receive([{ event: 'e', data: 'x' }]);
    } finally {
      console.error = quiet;
    }
    expect(got).toEqual(['x']);
  });

  it('hand native drops to the drop callback until it is removed', () => {
    const rt = new Runtime(null);
    const drops: unknown[] = [];
    rt.OnFileDrop((x, y, paths) => drops.push([x, y, paths]));
    rt.receive([{ drop: { x: 3, y: 4, paths: ['/tmp/a.png'] } }]);
    rt.OnFileDropOff();
    rt.receive([{ drop: { x: 5, y: 6, paths: ['/tmp/b'] } }]);
    expect(drops).toEqual([[3, 4, ['/tmp/a.png']]]);
  });
});

describe('transports', () => {
  it('find the bridge only on a plain loopback page with a token', () => {
    expect(bridgeSocketURL({ protocol: 'http:', host: '127.0.0.1:4000', search: '?token=ab%2Bc' })).toBe(
      'ws://127.0.0.1:4000/ws?token=ab%2Bc',
    );
    expect(bridgeSocketURL({ protocol: 'http:', host: '127.0.0.1:4000', search: '' })).toBeNull();
    expect(bridgeSocketURL({ protocol: 'lumect:', host: 'app', search: '?token=x' })).toBeNull();
  });

  it('find the WebKit handler only where the window installed it', () => {
    expect(webkitTransport({})).toBeNull();
    expect(webkitTransport({ webkit: { messageHandlers: {} } })).toBeNull();
    expect(webkitTransport({ webkit: { messageHandlers: { lumect: { postMessage: async () => '{}' } } } })).not.toBeNull();
  });

  it('hold messages until the socket opens and fail every call once it closes', async () => {
    const handlers = new Map<string, (ev: { data?: unknown }) => void>();
    const written: string[] = [];
    const socket: SocketLike = {
      readyState: 0,
      send: (t) => written.push(t),
      addEventListener: (type, cb) => handlers.set(type, cb),
    };
    let rt!: Runtime;
    rt = new Runtime(socketTransport(socket, () => rt));
    const first = rt.call('Echo', ['a']);
    await Promise.resolve();
    expect(written).toEqual([]);
    socket.readyState = 1;
    handlers.get('open')!({});
    expect(written.map((t) => JSON.parse(t).method)).toEqual(['Echo']);
    handlers.get('message')!({ data: JSON.stringify({ id: JSON.parse(written[0]).id, result: 'a' }) });
    await expect(first).resolves.toBe('a');

    // A batch comes as one message holding an array, taken whole and in order.
    const seen: unknown[] = [];
    rt.EventsOn('e', (d) => seen.push(d));
    const second = rt.call('Echo', ['b']);
    await Promise.resolve();
    const id = JSON.parse(written[1]).id;
    handlers.get('message')!({
      data: JSON.stringify([
        { event: 'e', data: 1 },
        { id, result: 'b' },
        { event: 'e', data: 2 },
      ]),
    });
    expect(seen).toEqual([1, 2]);
    await expect(second).resolves.toBe('b');

    const waiting = rt.call('Sleep', [1000]);
    await Promise.resolve();
    handlers.get('close')!({});
    await expect(waiting).rejects.toThrow('the connection to the program was closed');
    await expect(rt.call('Echo', ['late'])).rejects.toThrow('the connection to the program was closed');
  });
});
