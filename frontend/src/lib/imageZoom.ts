// The image viewer's zoom and pan: a scale from 1 to 16 around a point, which stays in place.

export const MIN_SCALE = 1;
export const MAX_SCALE = 16;
export const KEY_STEP = 1.25;

export interface View {
  scale: number;
  x: number;
  y: number;
}

export const initialView: View = { scale: 1, x: 0, y: 0 };

// The view zoomed to wanted at a point given as its offset (px, py) from the surface centre.
export function zoomAt(view: View, wanted: number, px = 0, py = 0): View {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, Number.isFinite(wanted) ? wanted : view.scale));
  if (scale === MIN_SCALE) return { scale, x: 0, y: 0 };
  const f = scale / view.scale;
  return { scale, x: px - (px - view.x) * f, y: py - (py - view.y) * f };
}

// What a key does while the viewer is open; null for keys it leaves alone.
export function keyAction(key: string): 'close' | 'in' | 'out' | 'reset' | null {
  switch (key) {
    case 'Escape':
      return 'close';
    case '+':
    case '=':
      return 'in';
    case '-':
      return 'out';
    case '0':
      return 'reset';
    default:
      return null;
  }
}

// The pixels of one unit of wheel movement by its delta mode (0 pixels, 1 lines, 2 pages).
export function wheelUnit(deltaMode: number, surfaceHeight: number): number {
  if (deltaMode === 1) return 16;
  if (deltaMode === 2) return surfaceHeight;
  return 1;
}

export interface Wheel {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  zoom: boolean; // Control or Command held
}

// The view after a wheel or trackpad movement at (px, py) from the surface centre.
export function wheelView(view: View, wheel: Wheel, px: number, py: number, surfaceHeight: number): View {
  const unit = wheelUnit(wheel.deltaMode, surfaceHeight);
  if (wheel.zoom) return zoomAt(view, view.scale * Math.exp(-wheel.deltaY * unit * 0.01), px, py);
  if (view.scale <= MIN_SCALE) return view;
  return { ...view, x: view.x - wheel.deltaX * unit, y: view.y - wheel.deltaY * unit };
}

export const percent = (scale: number) => `${Math.round(scale * 100)}%`;
