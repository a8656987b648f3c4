// The agent's task list, projected out of the transcript: the task tools' results and the lists
// the agent pushes, shown as the current plan until it has been finished for a while.
import type { ViewItem } from './items';

export type TaskStatus = 'pending' | 'in_progress' | 'completed' | 'stopped';

export interface Task {
  id: number;
  description: string;
  status: TaskStatus;
}

export interface TaskSnapshot {
  tasks: unknown[];
  at: number;
}

// A finished plan stays shown for this many user turns after its last change.
export const COMPLETED_PLAN_TURN_RETENTION = 2;

const TASK_TOOLS = new Set(['task_create', 'task_update', 'task_stop']);
const PREFIXES: Record<string, string> = {
  task_create: 'Task created:',
  task_update: 'Task updated:',
  task_stop: 'Task stopped:',
};
const STATUSES = new Set(['pending', 'in_progress', 'completed', 'stopped']);

export function asTask(v: unknown): Task | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const t = v as Record<string, unknown>;
  if (typeof t.id !== 'number' || !Number.isInteger(t.id) || t.id <= 0) return null;
  if (typeof t.description !== 'string' || typeof t.status !== 'string' || !STATUSES.has(t.status)) return null;
  return { id: t.id, description: t.description, status: t.status as TaskStatus };
}

// The task a task tool's result reports, or null.
export function taskResult(item: ViewItem): Task | null {
  if (item.kind !== 'tool-result' || !item.toolName || item.success === false) return null;
  const prefix = PREFIXES[item.toolName];
  if (!prefix || !item.text.startsWith(prefix)) return null;
  const rest = item.text.slice(prefix.length).trim();
  if (!rest.startsWith('{')) return null;
  try {
    return asTask(JSON.parse(rest));
  } catch {
    return null;
  }
}

// Whether a transcript shows the item: the task tools' calls and results live in the task list.
export function visibleTaskItem(item: ViewItem): boolean {
  if (item.kind === 'tool-call' && item.toolName && TASK_TOOLS.has(item.toolName)) return false;
  return taskResult(item) === null;
}

const finished = (visible: Map<number, Task>) =>
  visible.size > 0 && [...visible.values()].every((t) => t.status === 'completed' || t.status === 'stopped');

export function projectTasks(items: ViewItem[], snapshot: TaskSnapshot | null): Task[] {
  let turn = 0;
  let planTurn = -1;
  let lastUpdateTurn = 0;
  const known = new Map<number, string>();
  const visible = new Map<number, Task>();

  const apply = (task: Task, created: boolean) => {
    const text = JSON.stringify(task);
    const wasKnown = known.has(task.id);
    if (wasKnown && known.get(task.id) === text && !created) return;
    const isNew = created || !wasKnown;
    if (isNew && (turn > planTurn || finished(visible))) {
      visible.clear();
      planTurn = turn;
    }
    known.set(task.id, text);
    if (isNew || visible.has(task.id)) {
      visible.set(task.id, task);
      lastUpdateTurn = turn;
    }
  };
  const applySnapshot = () => {
    for (const raw of snapshot!.tasks) {
      const task = asTask(raw);
      if (task) apply(task, false);
    }
  };

  for (let i = 0; i < items.length; i++) {
    if (snapshot && snapshot.at === i) applySnapshot();
    const item = items[i];
    if (item.kind === 'user') turn++;
    const task = taskResult(item);
    if (task) apply(task, item.toolName === 'task_create' && (!known.has(task.id) || turn > planTurn));
  }
  if (snapshot && snapshot.at === items.length) applySnapshot();

  if (finished(visible) && turn - lastUpdateTurn >= COMPLETED_PLAN_TURN_RETENTION) return [];
  return [...visible.values()];
}
