import { describe, expect, it } from 'vitest';
import { readApprovalRequest, readQuestionRequest } from './approval';

describe('approval requests', () => {
  it.each([
    [{ toolName: 'write_file', args: { path: '/w/a.txt', content: 'x' } }, 'write_file', '/w/a.txt'],
    [{ name: 'shell', args: '{"command":"ls -l"}' }, 'shell', 'ls -l'],
    [{ toolName: 'switch_model', args: { model: 'big' } }, 'switch_model', 'big'],
    [{ args: 'not json' }, 'unknown', ''],
  ])('%j asks for %s about %j', (raw, tool, summary) => {
    const r = readApprovalRequest(raw);
    expect(r.toolName).toBe(tool);
    expect(r.summary).toBe(summary);
  });

  it('previews a file change only for a sub-agent, and keeps the scopes', () => {
    const raw = {
      toolCallId: 'c1',
      toolName: 'write_file',
      args: { path: 'a.txt', content: 'hi' },
      scopes: [{ key: 'write_file:*', label: 'write_file' }, null],
    };
    expect(readApprovalRequest(raw)).toMatchObject({ toolCallId: 'c1', source: '', childPreview: null });
    expect(readApprovalRequest(raw).scopes).toEqual([{ key: 'write_file:*', label: 'write_file' }]);
    const child = readApprovalRequest({ ...raw, subAgentId: 'sa1' });
    expect(child.source).toBe('sa1');
    expect(child.childPreview).toMatchObject({ path: 'a.txt', after: 'hi' });
  });

  it('reads a question and who asks it', () => {
    expect(readQuestionRequest({ question: 'Which?', subAgentId: 'sa1' })).toEqual({ question: 'Which?', source: 'sa1' });
    expect(readQuestionRequest(null)).toEqual({ question: '', source: '' });
  });
});
