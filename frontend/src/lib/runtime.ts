// The page's side of the native layer. In the desktop window the page talks to the program
// through WebKit's script message handler "lumect"; served by the program's test bridge it talks
// over a WebSocket to the same bound object. Both carry the same JSON messages:
//   page -> native  {"id":1,"method":"Echo","args":[...]}  or  {"id":2,"runtime":"Quit","args":[]}
//   native -> page  {"id":1,"result":...} / {"id":1,"error":"text"}, {"event":"name","data":v},
//                   {"drop":{"x":1,"y":2,"paths":["/abs/path"]}}
// The bridge sends each batch of these as one WebSocket message holding their JSON array.

export type EventCallback = (data: unknown) => void;
export type DropCallback = (x: number, y: number, paths: string[]) => void;

// A failed call. Its text is the backend's error text, unchanged: String(err) and err.message
// both give it, so a view shows it as it stands.
export class CallError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CallError';
  }
  override toString(): string {
    return this.message;
  }
}

export const bindingMissingText = 'the desktop binding is not available';
export const connectionClosedText = 'the connection to the program was closed';

// How messages travel. send gives the reply text when the transport answers each message itself
// (WebKit's handler with reply), or undefined when replies arrive later through receive (the
// bridge).
export interface Transport {
  send(text: string): Promise<string | undefined>;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: CallError) => void;
}

export interface NativeMessage {
  id?: number;
  result?: unknown;
  error?: string;
  event?: string;
  data?: unknown;
  drop?: { x: number; y: number; paths: string[] };
}

export class Runtime {
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private listeners = new Map<string, Set<EventCallback>>();
  private dropCallback: DropCallback | null = null;

  constructor(private transport: Transport | null) {}

  get available(): boolean {
    return this.transport !== null;
  }

  call(method: string, args: unknown[]): Promise<unknown> {
    return this.request({ method, args });
  }

  runtimeCall(name: string, args: unknown[] = []): Promise<unknown> {
    return this.request({ runtime: name, args });
  }

  private request(body: { method?: string; runtime?: string; args: unknown[] }): Promise<unknown> {
    if (!this.transport) return Promise.reject(new CallError(bindingMissingText));
    const id = this.nextId++;
    const text = JSON.stringify({ id, ...body });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.transport!.send(text).then(
        (reply) => {
          if (reply === undefined) return;
          let message: NativeMessage;
          try {
            message = JSON.parse(reply) as NativeMessage;
          } catch {
            this.settle({ id, error: 'unreadable answer from the program' });
            return;
          }
          this.settle({ ...message, id });
        },
        (err: unknown) => this.settle({ id, error: errorText(err) }),
      );
    });
  }

  private settle(message: NativeMessage): void {
    const waiter = this.pending.get(message.id!);
    if (!waiter) return;
    this.pending.delete(message.id!);
    if (typeof message.error === 'string') waiter.reject(new CallError(message.error));
    else waiter.resolve(message.result ?? null);
  }

  // Takes messages from the native side, in the order they were sent.
  receive(messages: NativeMessage[]): void {
    for (const m of messages) {
      if (m.event !== undefined) this.dispatch(m.event, m.data);
      else if (m.drop !== undefined) this.dropCallback?.(m.drop.x, m.drop.y, m.drop.paths);
      else if (typeof m.id === 'number') this.settle(m);
    }
  }

  // Rejects every call still waiting (the connection went away).
  failPending(text: string): void {
    for (const [id] of this.pending) this.settle({ id, error: text });
  }

  private dispatch(name: string, data: unknown): void {
    const set = this.listeners.get(name);
    if (!set) return;
    for (const cb of [...set]) {
      try {
        cb(data);
      } catch (err) {
        console.error(`listener of ${name} failed`, err);
      }
    }
  }

  EventsOn(name: string, cb: EventCallback): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    // Each subscription is its own entry, so one callback subscribed twice is removed once.
    const entry: EventCallback = (data) => cb(data);
    set.add(entry);
    return () => {
      set!.delete(entry);
    };
  }

  EventsOff(name: string): void {
    this.listeners.delete(name);
  }

  OnFileDrop(cb: DropCallback): void {
    this.dropCallback = cb;
  }

  OnFileDropOff(): void {
    this.dropCallback = null;
  }
}

function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

interface WebKitHandlers {
  webkit?: { messageHandlers?: { lumect?: { postMessage(text: string): Promise<unknown> } } };
}

export function webkitTransport(win: WebKitHandlers): Transport | null {
  const handler = win.webkit?.messageHandlers?.lumect;
  if (!handler) return null;
  return {
    send: async (text) => {
      const reply = await handler.postMessage(text);
      return typeof reply === 'string' ? reply : JSON.stringify({ error: 'unreadable answer' });
    },
  };
}

// The bridge's WebSocket address for a page served by it, or null: the page must come from
// http://127.0.0.1 with the token in its address.
export function bridgeSocketURL(location: { protocol: string; host: string; search: string }): string | null {
  if (location.protocol !== 'http:') return null;
  const token = new URLSearchParams(location.search).get('token');
  if (!token) return null;
  return `ws://${location.host}/ws?token=${encodeURIComponent(token)}`;
}

export interface SocketLike {
  readyState: number;
  send(text: string): void;
  addEventListener(type: string, cb: (ev: { data?: unknown }) => void): void;
}

// Messages sent before the socket opens wait for it; replies arrive through the runtime's
// receive.
export function socketTransport(socket: SocketLike, runtime: () => Runtime): Transport {
  const waiting: string[] = [];
  let closed = false;
  socket.addEventListener('open', () => {
    for (const text of waiting.splice(0)) socket.send(text);
  });
  socket.addEventListener('message', (ev) => {
    try {
      const parsed = JSON.parse(String(ev.data)) as NativeMessage | NativeMessage[];
      runtime().receive(Array.isArray(parsed) ? parsed : [parsed]);
    } catch (err) {
      console.error('unreadable message from the bridge', err);
    }
  });
  socket.addEventListener('close', () => {
    closed = true;
    waiting.length = 0;
    runtime().failPending(connectionClosedText);
  });
  return {
    send: async (text) => {
      if (closed) throw new CallError(connectionClosedText);
      if (socket.readyState === 1) socket.send(text);
      else waiting.push(text);
      return undefined;
    },
  };
}

declare global {
  interface Window {
    __lumectRuntime?: Runtime;
  }
}

function startRuntime(): Runtime {
  if (typeof window === 'undefined') return new Runtime(null);
  const fromWebKit = webkitTransport(window as unknown as WebKitHandlers);
  let runtime: Runtime;
  if (fromWebKit) {
    runtime = new Runtime(fromWebKit);
  } else {
    const url = bridgeSocketURL(window.location);
    if (url) {
      const socket = new WebSocket(url);
      runtime = new Runtime(socketTransport(socket, () => runtime));
      // The bridge's page-ready hook, as the window's load-finished signal.
      void runtime.runtimeCall('DomReady').catch(() => {});
    } else {
      runtime = new Runtime(null);
    }
  }
  // The window delivers its events here.
  window.__lumectRuntime = runtime;
  // The program logs when the page first showed (start-up time).
  if (runtime.available && typeof requestAnimationFrame === 'function') {
    requestAnimationFrame(() => requestAnimationFrame(() => void runtime.runtimeCall('FirstPaint').catch(() => {})));
  }
  return runtime;
}

export const runtime = startRuntime();

export const bindingAvailable = runtime.available;

// The bound object: App.<Method>(...args) calls the program's method of that name.
export const App: Record<string, (...args: unknown[]) => Promise<any>> = new Proxy(
  {},
  {
    get: (_target, name) => {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return (...args: unknown[]) => runtime.call(name, args);
    },
  },
);

declare global {
  interface Window {
    // The binding table: the bound object under its package and type name, as the program
    // binds it.
    go?: { gui?: { Desktop?: typeof App } };
    App?: typeof App;
  }
}

if (typeof window !== 'undefined' && runtime.available) window.go = { gui: { Desktop: App } };

export const EventsOn = (name: string, cb: EventCallback) => runtime.EventsOn(name, cb);
export const EventsOff = (name: string) => runtime.EventsOff(name);
export const OnFileDrop = (cb: DropCallback) => runtime.OnFileDrop(cb);
export const OnFileDropOff = () => runtime.OnFileDropOff();
export const BrowserOpenURL = (url: string) => runtime.runtimeCall('BrowserOpenURL', [url]);
export const ClipboardSetText = async (text: string): Promise<boolean> =>
  (await runtime.runtimeCall('ClipboardSetText', [text])) === true;
export const WindowShow = () => runtime.runtimeCall('WindowShow');
export const WindowUnminimise = () => runtime.runtimeCall('WindowUnminimise');
export const Quit = () => runtime.runtimeCall('Quit');
