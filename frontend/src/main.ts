import { mount } from 'svelte';
import App from './App.svelte';
import { markdownWarmUps } from './lib/markdown';
import 'katex/dist/katex.min.css';
import './style.css';
import './sidebar.css';

// Every view reaches the program through the bound object under the name App.
const bound = window.go?.gui?.Desktop;
if (bound) window.App = bound;

mount(App, { target: document.getElementById('app')! });

// Once the page is idle, one step at a time: the first use of the markdown renderers, before an
// answer needs them, and of number formatting (its locale data takes tens of milliseconds to
// load, which the end of the first answer, showing its token count, would pay for). A step
// takes up to some 35 ms, so it waits for a long idle period: the rest of a frame while an
// answer streams is too short.
const IDLE_STEP_MS = 40;
const idle = window.requestIdleCallback ?? ((fn: () => void) => setTimeout(fn, 200));
const warmUps = [() => void (1000).toLocaleString('en-US'), ...markdownWarmUps()];
const warmUp = (deadline?: IdleDeadline) => {
  if (!deadline || deadline.timeRemaining() >= IDLE_STEP_MS) warmUps.shift()?.();
  if (warmUps.length > 0) idle(warmUp);
  else performance.mark('lumect-warmed-up');
};
idle(warmUp);
