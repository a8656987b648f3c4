// What the approval card and the question dialog take from the program's requests.
import type { FilePreview } from './items';
import { parseArgs, proposedFile } from './tools';

export interface ApprovalScope {
  key: string;
  label: string;
}

export interface ApprovalRequest {
  toolName: string;
  toolCallId: string;
  source: string;
  summary: string;
  scopes: ApprovalScope[];
  childPreview: FilePreview | null;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

function argsOf(raw: unknown): Record<string, unknown> | null {
  if (typeof raw === 'string') return parseArgs(raw);
  return raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : null;
}

export function readApprovalRequest(raw: unknown): ApprovalRequest {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const toolName = text(r.toolName) || text(r.name) || 'unknown';
  const args = argsOf(r.args);
  const scopes: ApprovalScope[] = Array.isArray(r.scopes)
    ? r.scopes
        .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object')
        .map((s) => ({ key: text(s.key), label: text(s.label) }))
    : [];
  const source = text(r.subAgentId);
  const summary = text(args?.path) || text(args?.command) || text(args?.model);
  return {
    toolName,
    toolCallId: text(r.toolCallId),
    source,
    summary,
    scopes,
    childPreview: source !== '' ? proposedFile(toolName, args) : null,
  };
}

export interface QuestionRequest {
  question: string;
  source: string;
}

export function readQuestionRequest(raw: unknown): QuestionRequest {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  return { question: text(r.question), source: text(r.subAgentId) };
}
