// Follows a drag with the primary button across the whole window, so it goes on when the pointer
// leaves the element it started on. moved gets each move while the button stays down; the drag
// ends when it is released, when the window loses focus (no pointerup would come) or when the
// returned stop is called, and ended is told once.
export function followPointer(moved: (e: PointerEvent) => void, ended?: () => void): () => void {
  let done = false;
  const move = (e: PointerEvent) => {
    if ((e.buttons & 1) === 0) return stop();
    moved(e);
  };
  const stop = () => {
    if (done) return;
    done = true;
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', stop);
    window.removeEventListener('blur', stop);
    ended?.();
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', stop);
  window.addEventListener('blur', stop);
  return stop;
}
