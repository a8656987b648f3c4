// The composer's behaviour, apart from its markup: sending, queueing while a turn runs and
// sending the queue when it ends, the page's own commands, drafts per conversation, the prompt
// history, completions and attachments. The component feeds it the user's input and the
// program's events and draws its state; everything it reaches goes through ComposerHost, so
// tests drive it with fakes.
import { type AttachmentCounts, appendAttachments, droppedPaths } from './composerAttachments';
import {
  type CompletionToken,
  type SlashCompletion,
  applyCompletion,
  completionToken,
  matchingCompletions,
  normalizeCompletions,
} from './composerCompletion';
import {
  type PromptHistory,
  emptyHistory,
  historyKey,
  parseStoredHistory,
  recallNext,
  recallPrevious,
  remember,
} from './composerHistory';
import { type KeyContext, type KeyInput, helpText, keyAction, sendAction, submitAction } from './composerInput';

export interface ComposerApi {
  SendPrompt(text: string): Promise<unknown>;
  QueuePrompt(text: string): Promise<unknown>;
  TakeQueuedPrompts(): Promise<unknown>;
  ResolveSlashPrompt(text: string): Promise<unknown>;
  CancelTurn(): Promise<unknown>;
  GetTurnState(): Promise<unknown>;
  NewSession(): Promise<unknown>;
  ExportSession(format: string): Promise<unknown>;
  ShowUpdates(): Promise<unknown>;
  GetSlashCompletions(): Promise<unknown>;
  AttachDroppedFiles(paths: string[]): Promise<unknown>;
  GetWorkingDirectory(): Promise<unknown>;
  GetConnectionState(): Promise<unknown>;
}

export interface ComposerHost {
  api: ComposerApi;
  // A window event for the other views ("lumect:user-message", ...).
  dispatch(name: string, detail?: unknown): void;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  uuid(): string;
  mode(): string;
  turnBusy(): boolean;
  setTurnBusy(busy: boolean): void;
  // Focuses the box, with the caret where asked (left alone when undefined).
  focusBox(caret?: number): void;
  // The state changed: redraw.
  changed(): void;
}

function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

type SubmitResult = 'done' | 'failed' | 'refused';

export class Composer {
  text = '';
  caret = 0;
  sending = false;
  stopping = false;
  error = '';
  attaching = 0;
  counts: AttachmentCounts = { images: 0, files: 0 };
  queued: string[] = [];
  queuePaused = false;
  conversationKey = '';
  history: PromptHistory = emptyHistory();
  completions: SlashCompletion[] = [];
  highlighted = 0;
  dismissedFor: string | null = null;

  private drafts = new Map<string, string>();
  private scope = 0;
  private historyKey: string | null = null;
  private historyLoads = 0;
  private completionLoads = 0;
  private turnEventSeen = false;
  // Whether the program has named the conversation the box writes in.
  private conversationKnown = false;
  private removed = false;

  constructor(private host: ComposerHost) {}

  // --- start and end ----------------------------------------------------------------------------

  start(): void {
    const scope = this.scope;
    this.host.api.GetTurnState().then(
      (state) => {
        if (scope !== this.scope || this.turnEventSeen) return;
        this.host.setTurnBusy((state as { busy?: unknown } | null)?.busy === true);
        this.host.changed();
      },
      () => {},
    );
    this.loadCompletions();
    this.loadHistory();
  }

  remove(): void {
    this.removed = true;
    this.scope++;
    this.queued = [];
    this.queuePaused = true;
    this.completionLoads++;
    this.historyLoads++;
  }

  // --- what the view shows ------------------------------------------------------------------------

  get busy(): boolean {
    return this.host.turnBusy();
  }

  get blank(): boolean {
    return this.text.trim() === '';
  }

  token(): CompletionToken | null {
    return completionToken(this.text.slice(0, this.caret));
  }

  shownCompletions(): SlashCompletion[] {
    return matchingCompletions(this.completions, this.token(), this.text, this.dismissedFor);
  }

  // --- input ------------------------------------------------------------------------------------

  input(text: string, caret: number): void {
    if (text !== this.text) this.highlighted = 0;
    this.text = text;
    this.caret = caret;
    if (this.token()) this.loadCompletions();
    this.host.changed();
  }

  moveCaret(caret: number): void {
    if (caret === this.caret) return;
    this.caret = caret;
    this.host.changed();
  }

  // Handles a key of the text area; true when the composer took it (the view then prevents the
  // text area's own handling).
  key(k: KeyInput, selection: { start: number; end: number }): boolean {
    const shown = this.shownCompletions();
    const ctx: KeyContext = {
      blank: this.blank,
      queued: this.queued.length,
      completionsShown: shown.length > 0,
      caretAtStart: selection.start === 0 && selection.end === 0,
      caretAtEnd: selection.start === this.text.length && selection.end === this.text.length,
      hasSelection: selection.start !== selection.end,
    };
    switch (keyAction(k, ctx)) {
      case 'takeBack':
        void this.takeBack();
        return true;
      case 'highlightNext':
        this.highlighted = (this.highlighted + 1) % shown.length;
        this.host.changed();
        return true;
      case 'highlightPrevious':
        this.highlighted = (this.highlighted - 1 + shown.length) % shown.length;
        this.host.changed();
        return true;
      case 'complete':
        this.complete(shown[Math.min(this.highlighted, shown.length - 1)]);
        return true;
      case 'dismiss':
        this.dismissedFor = this.text;
        this.host.changed();
        return true;
      case 'recallPrevious': {
        const r = recallPrevious(this.history, this.text);
        if (!r) return false;
        this.showRecalled(r.history, r.text, 0);
        return true;
      }
      case 'recallNext': {
        const r = recallNext(this.history);
        if (!r) return false;
        this.showRecalled(r.history, r.text, r.text.length);
        return true;
      }
      case 'send':
        void this.send();
        return true;
      default:
        return false;
    }
  }

  private showRecalled(history: PromptHistory, text: string, caret: number): void {
    this.history = history;
    this.text = text;
    this.caret = caret;
    this.dismissedFor = text;
    this.highlighted = 0;
    this.host.changed();
    this.host.focusBox(caret);
  }

  complete(entry: SlashCompletion | undefined): void {
    const token = this.token();
    if (!entry || !token) return;
    const next = applyCompletion(this.text, this.caret, token, entry);
    this.text = next.text;
    this.caret = next.caret;
    this.highlighted = 0;
    this.host.changed();
    this.host.focusBox(next.caret);
  }

  // --- sending ----------------------------------------------------------------------------------

  async send(): Promise<void> {
    const text = this.text.trim();
    const action = sendAction(text, { busy: this.busy, sending: this.sending, attaching: this.attaching > 0 });
    const scope = this.scope;
    if (action.kind === 'none') return;
    // An error stays shown until the next send.
    this.error = '';
    switch (action.kind) {
      case 'update':
        try {
          await this.host.api.ShowUpdates();
          if (scope !== this.scope) return;
          this.remember(text);
          this.setBox('');
        } catch (err) {
          this.fail(scope, err);
        }
        return;
      case 'export':
        try {
          const path = await this.host.api.ExportSession(action.format);
          if (scope !== this.scope) return;
          this.remember(text);
          if (this.text.trim() === text) this.setBox('');
          this.host.dispatch('lumect:system-message', `Exported session to ${String(path ?? '')}`);
        } catch (err) {
          this.fail(scope, err);
        }
        if (scope === this.scope && !this.busy && !this.queuePaused) await this.drainQueue();
        return;
      case 'queue':
        this.queuePaused = false;
        try {
          const prompt = text.startsWith('/') ? String(await this.host.api.ResolveSlashPrompt(text)) : text;
          await this.host.api.QueuePrompt(prompt);
          if (scope !== this.scope) return;
          if (this.text.trim() === text) this.setBox('');
        } catch (err) {
          this.fail(scope, err);
        }
        if (scope === this.scope && !this.busy && !this.queuePaused) await this.drainQueue();
        return;
      case 'submit':
        this.queuePaused = false;
        await this.submit(text, false);
        return;
    }
  }

  private async submit(text: string, fromQueue: boolean): Promise<SubmitResult> {
    if (text.trim() === '' || this.sending || this.busy) return 'refused';
    const scope = this.scope;
    const action = submitAction(text);
    if (action.kind === 'models') {
      this.remember(text);
      if (!fromQueue) this.setBox('');
      this.host.dispatch('lumect:models', { query: action.query });
      return 'done';
    }
    if (action.kind === 'help') {
      this.remember(text);
      if (!fromQueue) this.setBox('');
      this.host.dispatch('lumect:system-message', helpText(this.completions, action.skillsOnly));
      return 'done';
    }
    if (action.kind === 'clear') {
      try {
        await this.host.api.NewSession();
        if (scope === this.scope) this.setBox('');
        return 'done';
      } catch (err) {
        this.fail(scope, err);
        return 'failed';
      }
    }

    const key = this.conversationKey;
    const id = this.host.uuid();
    this.host.setTurnBusy(true);
    this.host.dispatch('lumect:user-message', { text, id });
    this.sending = true;
    this.host.changed();
    let result: SubmitResult = 'done';
    try {
      const prompt = text.startsWith('/') ? String(await this.host.api.ResolveSlashPrompt(text)) : text;
      await this.host.api.SendPrompt(prompt);
      this.remember(text);
      if (scope !== this.scope) {
        if (this.drafts.get(key) === text) this.drafts.delete(key);
      } else if (!fromQueue && this.text.trim() === text) {
        this.setBox('');
      }
    } catch (err) {
      result = 'failed';
      if (scope !== this.scope) {
        this.drafts.set(key, text);
      } else {
        this.error = errorText(err);
        this.queuePaused = true;
        this.host.setTurnBusy(false);
        this.host.dispatch('lumect:send-failed', id);
      }
    }
    if (scope === this.scope) {
      this.sending = false;
      this.host.changed();
      this.host.focusBox();
      if (!this.queuePaused && !this.busy && this.queued.length > 0) await this.drainQueue();
    }
    return result;
  }

  // Sends what waits in the backend's queue as one prompt, once no turn runs.
  async drainQueue(): Promise<void> {
    if (this.busy || this.sending || this.queuePaused || this.queued.length === 0) return;
    const scope = this.scope;
    let prompts: string[];
    try {
      prompts = texts(await this.host.api.TakeQueuedPrompts());
    } catch (err) {
      if (scope === this.scope) this.queuePaused = true;
      this.fail(scope, err);
      return;
    }
    if (scope !== this.scope || prompts.length === 0) return;
    if ((await this.submit(prompts.join('\n'), true)) !== 'failed' || scope !== this.scope) return;
    this.queuePaused = true;
    for (let i = 0; i < prompts.length; i++) {
      try {
        await this.host.api.QueuePrompt(prompts[i]);
      } catch (err) {
        if (scope !== this.scope) return;
        // What could not go back to the queue goes back to the box, so nothing is lost.
        this.appendToBox(prompts.slice(i).join('\n'));
        this.error = errorText(err);
        this.host.changed();
        return;
      }
    }
  }

  // Puts the queued prompts back into the box for editing.
  async takeBack(): Promise<void> {
    if (!this.blank || this.queued.length === 0) return;
    const scope = this.scope;
    let prompts: string[];
    try {
      prompts = texts(await this.host.api.TakeQueuedPrompts());
    } catch (err) {
      this.fail(scope, err);
      return;
    }
    if (scope !== this.scope) return;
    this.appendToBox(prompts.join('\n'));
    this.dismissedFor = this.text;
    this.host.changed();
    this.host.focusBox(this.text.length);
  }

  async stop(): Promise<void> {
    const scope = this.scope;
    this.queuePaused = true;
    this.stopping = true;
    this.host.changed();
    try {
      await this.host.api.CancelTurn();
    } catch (err) {
      if (scope !== this.scope) return;
      this.stopping = false;
      this.fail(scope, err);
    }
  }

  // --- attachments ------------------------------------------------------------------------------

  async attach(paths: unknown): Promise<void> {
    const wanted = droppedPaths(paths);
    if (wanted.length === 0) return;
    const scope = this.scope;
    this.attaching++;
    this.host.changed();
    try {
      const copies = texts(await this.host.api.AttachDroppedFiles(wanted));
      if (scope !== this.scope) return;
      const next = appendAttachments(this.text, this.counts, copies);
      this.text = next.text;
      this.counts = next.counts;
      this.caret = next.text.length;
    } catch (err) {
      this.fail(scope, err);
    } finally {
      if (scope === this.scope) {
        this.attaching--;
        this.host.changed();
      }
    }
  }

  // --- the program's events -----------------------------------------------------------------------

  onAgentDone(payload: unknown): void {
    this.turnEventSeen = true;
    this.stopping = false;
    this.host.setTurnBusy(false);
    if ((payload as { cancelled?: unknown } | null)?.cancelled === true) this.queuePaused = true;
    this.host.changed();
    void this.drainQueue();
  }

  onAgentError(): void {
    this.turnEventSeen = true;
    this.queuePaused = true;
    this.host.changed();
  }

  onSessionLoaded(payload: unknown): void {
    const p = (payload ?? {}) as { id?: unknown; key?: unknown; busy?: unknown };
    this.turnEventSeen = true;
    this.host.setTurnBusy(p.busy === true);
    // What was typed before the program named the page's first conversation (the first moments
    // after start-up) was typed for that conversation: it stays in the box.
    const early = this.conversationKnown ? '' : this.text;
    this.conversationKnown = true;
    if (early === '') {
      if (this.text !== '') this.drafts.set(this.conversationKey, this.text);
      else this.drafts.delete(this.conversationKey);
    }
    this.conversationKey = typeof p.key === 'string' && p.key !== '' ? p.key : typeof p.id === 'string' ? p.id : '';
    this.scope++;
    this.sending = false;
    // The old conversation's turn ends out of sight: its "Stopping…" would never clear here.
    this.stopping = false;
    this.queued = [];
    this.queuePaused = false;
    this.text = early || (this.drafts.get(this.conversationKey) ?? '');
    this.caret = this.text.length;
    this.error = '';
    this.counts = { images: 0, files: 0 };
    this.attaching = 0;
    this.highlighted = 0;
    this.dismissedFor = null;
    this.host.changed();
    this.host.focusBox(this.caret);
    this.loadCompletions();
    this.loadHistory();
  }

  onQueueChanged(list: unknown): void {
    this.queued = texts(list);
    this.host.changed();
  }

  onQueueDelivered(text: unknown): void {
    if (typeof text !== 'string') return;
    this.remember(text);
    this.host.dispatch('lumect:user-message', { text, id: this.host.uuid() });
  }

  // "location:changed" and "connection:changed": another folder or backend, other lists.
  onPlaceChanged(): void {
    this.loadCompletions();
    this.loadHistory();
  }

  // --- loads ------------------------------------------------------------------------------------

  loadCompletions(): void {
    if (this.removed) return;
    const gen = ++this.completionLoads;
    this.host.api.GetSlashCompletions().then(
      (list) => {
        if (gen !== this.completionLoads) return;
        this.completions = normalizeCompletions(list);
        this.host.changed();
      },
      () => {},
    );
  }

  loadHistory(): void {
    if (this.removed) return;
    const gen = ++this.historyLoads;
    this.history = emptyHistory();
    this.historyKey = null;
    Promise.all([this.host.api.GetWorkingDirectory(), this.host.api.GetConnectionState()]).then(
      ([folder, connection]) => {
        if (gen !== this.historyLoads) return;
        const key = historyKey((connection as { profileId?: unknown } | null)?.profileId, this.host.mode(), folder);
        let stored: string | null = null;
        try {
          stored = this.host.storage?.getItem(key) ?? null;
        } catch {
          stored = null;
        }
        this.historyKey = key;
        this.history = { entries: parseStoredHistory(stored), offset: 0, draft: '' };
      },
      () => {},
    );
  }

  // --- helpers ----------------------------------------------------------------------------------

  private remember(text: string): void {
    this.history = remember(this.history, text);
    if (!this.historyKey || !this.host.storage) return;
    try {
      this.host.storage.setItem(this.historyKey, JSON.stringify(this.history.entries));
    } catch {
      // A full or unavailable storage only costs the history.
    }
  }

  private setBox(text: string): void {
    this.text = text;
    this.caret = text.length;
    if (text === '') this.counts = { images: 0, files: 0 };
    this.highlighted = 0;
    this.host.changed();
  }

  private appendToBox(lines: string): void {
    if (lines === '') return;
    if (this.blank) this.text = lines;
    else this.text = this.text.endsWith('\n') ? this.text + lines : `${this.text}\n${lines}`;
    this.caret = this.text.length;
  }

  private fail(scope: number, err: unknown): void {
    if (scope !== this.scope) return;
    this.error = errorText(err);
    this.host.changed();
  }
}
