// Files dropped on the window become numbered lines of the prompt, images and other files
// counted apart within one draft: "IMAGE 1: /path", "FILE 1: /path".

const imageExtensions = new Set([
  'png',
  'jpg',
  'jpeg',
  'gif',
  'webp',
  'bmp',
  'svg',
  'heic',
  'heif',
  'tiff',
  'tif',
  'ico',
  'avif',
]);

export interface AttachmentCounts {
  images: number;
  files: number;
}

export function isImagePath(path: string): boolean {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 && imageExtensions.has(name.slice(dot + 1).toLowerCase());
}

// The dropped paths worth sending to the backend.
export function droppedPaths(paths: unknown): string[] {
  if (!Array.isArray(paths)) return [];
  return paths.filter((p): p is string => typeof p === 'string' && p.trim() !== '');
}

// The draft with one line per attached path after it, and the counts that numbered them.
export function appendAttachments(
  draft: string,
  counts: AttachmentCounts,
  paths: string[],
): { text: string; counts: AttachmentCounts } {
  let { images, files } = counts;
  let text = draft;
  for (const path of paths) {
    const line = isImagePath(path) ? `IMAGE ${++images}: ${path}` : `FILE ${++files}: ${path}`;
    text = text === '' || text.endsWith('\n') ? text + line : `${text}\n${line}`;
  }
  return { text, counts: { images, files } };
}
