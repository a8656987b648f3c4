import { describe, expect, it } from 'vitest';
import { appendAttachments, droppedPaths, isImagePath } from './composerAttachments';

describe('attachment lines', () => {
  it('numbers images and other files apart, each on its own line after the prompt', () => {
    const r = appendAttachments('Look at these', { images: 0, files: 0 }, ['/d/a.PNG', '/d/spec.pdf', '/d/b.jpeg']);
    expect(r.text).toBe('Look at these\nIMAGE 1: /d/a.PNG\nFILE 1: /d/spec.pdf\nIMAGE 2: /d/b.jpeg');
    expect(r.counts).toEqual({ images: 2, files: 1 });
  });

  it('continues the numbering of the draft and starts an empty box on the first line', () => {
    expect(appendAttachments('', { images: 2, files: 1 }, ['/d/c.gif', '/d/notes']).text).toBe(
      'IMAGE 3: /d/c.gif\nFILE 2: /d/notes',
    );
    expect(appendAttachments('x\n', { images: 0, files: 0 }, ['/d/n.txt']).text).toBe('x\nFILE 1: /d/n.txt');
  });

  it.each([
    ['/a/b.png', true],
    ['/a/b.HEIC', true],
    ['/a/b.tif', true],
    ['/a/b.avif', true],
    ['/a/b.svg', true],
    ['/a/b.pdf', false],
    ['/a/png', false],
    ['/a.png/readme', false],
    ['/a/.png', false],
  ])('%s is an image: %s', (path, want) => {
    expect(isImagePath(path)).toBe(want);
  });

  it('drops blank and non-text paths', () => {
    expect(droppedPaths(['/a', '', '  ', 3, '/b'])).toEqual(['/a', '/b']);
    expect(droppedPaths(undefined)).toEqual([]);
  });
});
