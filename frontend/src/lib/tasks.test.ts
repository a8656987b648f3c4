import { describe, expect, it } from 'vitest';
import type { ViewItem } from './items';
import { projectTasks, taskResult, visibleTaskItem } from './tasks';

const user = (text = 'q'): ViewItem => ({ kind: 'user', text, done: true, expanded: true });
const call = (tool: string): ViewItem => ({
  kind: 'tool-call',
  text: '{}',
  toolName: tool,
  done: true,
  expanded: false,
});
const result = (tool: string, id: number, status: string, description = `t${id}`, success = true): ViewItem => {
  const verb = { task_create: 'created', task_update: 'updated', task_stop: 'stopped' }[tool];
  return {
    kind: 'tool-result',
    text: `Task ${verb}: ${JSON.stringify({ id, description, status })}`,
    toolName: tool,
    done: true,
    expanded: false,
    success,
  };
};
const shown = (items: ViewItem[], snapshot = null as Parameters<typeof projectTasks>[1]) =>
  projectTasks(items, snapshot).map((t) => `${t.id}:${t.status}`);

describe('taskResult and visibleTaskItem', () => {
  it.each([
    ['a created task', result('task_create', 1, 'pending'), true],
    ['a failed update', result('task_update', 1, 'pending', 'd', false), false],
    ['an unknown status', result('task_update', 1, 'done'), false],
    ['id 0', result('task_create', 0, 'pending'), false],
    ['another tool', { ...result('task_create', 1, 'pending'), toolName: 'shell' }, false],
    ['text that is no JSON', { ...result('task_create', 1, 'pending'), text: 'Task created: {oops' }, false],
  ])('%s', (_what, item, isTask) => {
    expect(taskResult(item) !== null).toBe(isTask);
    expect(visibleTaskItem(item)).toBe(!isTask);
  });

  it('hides the task tools\' calls', () => {
    const tools = ['task_create', 'task_update', 'task_stop', 'task_list', 'shell'];
    expect(tools.map((t) => visibleTaskItem(call(t)))).toEqual([false, false, false, true, true]);
  });
});

describe('projectTasks', () => {
  it('follows a plan through its updates, keeping each task in its place', () => {
    const items = [
      user(),
      result('task_create', 1, 'pending'),
      result('task_create', 2, 'pending'),
      result('task_update', 2, 'in_progress'),
      result('task_update', 1, 'completed'),
    ];
    expect(shown(items)).toEqual(['1:completed', '2:in_progress']);
  });

  it('a finished plan goes once two more user turns have passed since its last update', () => {
    const plan = [user(), result('task_create', 1, 'pending'), result('task_update', 1, 'completed')];
    expect(shown([...plan, user()])).toEqual(['1:completed']);
    expect(shown([...plan, user(), user()])).toEqual([]);
    // An unfinished plan stays.
    expect(shown([user(), result('task_create', 1, 'pending'), user(), user(), user()])).toEqual(['1:pending']);
  });

  it('a task created in a later turn starts a new plan instead of adding to the shown one', () => {
    const items = [
      user(),
      result('task_create', 1, 'pending'),
      result('task_create', 2, 'pending'),
      user(),
      result('task_create', 3, 'pending'),
      result('task_update', 1, 'completed'),
    ];
    expect(shown(items)).toEqual(['3:pending']);
  });

  it('applies a pushed list at its place in the transcript', () => {
    const items = [user(), result('task_create', 1, 'pending'), user()];
    const snapshot = { tasks: [{ id: 1, description: 't1', status: 'completed' }, { bad: true }], at: 2 };
    expect(shown(items, snapshot)).toEqual(['1:completed']);
    expect(shown(items, { ...snapshot, at: 3 })).toEqual(['1:completed']);
    // Pushed after two more turns: new for the list, so it shows.
    expect(shown([...items, user()], { ...snapshot, at: 4 })).toEqual(['1:completed']);
  });
});
