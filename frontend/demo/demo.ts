// The demo page of the window and bridge tests: it calls the test object's echo, receives a
// pushed event, counts its starts in localStorage, shows file drops and reports what it saw.
import {
  App,
  BrowserOpenURL,
  ClipboardSetText,
  EventsOn,
  OnFileDrop,
  bindingAvailable,
  runtime,
} from '../src/lib/runtime';

const show = (id: string, text: string) => {
  document.getElementById(id)!.textContent = text;
};

async function report(key: string, value: unknown) {
  try {
    await App.Report(key, value);
  } catch {
    // the page opened outside the program
  }
}

async function start() {
  show('binding', `binding: ${bindingAvailable ? 'yes' : 'missing'}`);
  const starts = Number(localStorage.getItem('demo-starts') ?? '0') + 1;
  localStorage.setItem('demo-starts', String(starts));
  show('starts', `starts: ${starts}`);
  void report('starts', starts);

  OnFileDrop((x, y, paths) => {
    show('drop', `drop: ${paths.join(', ')}`);
    void report('drop', { x, y, paths });
  });

  const gotEvent = new Promise<unknown>((resolve) => {
    const off = EventsOn('demo:ping', (data) => {
      off();
      resolve(data);
    });
  });
  const echo = await App.Echo('hello');
  show('echo', `echo: ${echo}`);
  await App.Emit('demo:ping', 'ping');
  const data = await gotEvent;
  show('event', `event: ${data}`);
  void report('echo', echo);
  void report('event', data);
  requestAnimationFrame(() => requestAnimationFrame(() => void report('painted', true)));
  void report('ready', true);
  // A folder dialog: the window's test cancels it, the bridge answers its test setting.
  const folder = await App.OpenFolder();
  void report('folder', folder);
  // In the window a navigation away from the embedded page is refused.
  if (location.protocol === 'lumect:') {
    location.assign('http://127.0.0.1:9/elsewhere');
    setTimeout(() => void report('still-here', location.href), 500);
  }
}

void start().catch((err) => {
  show('echo', `error: ${String(err)}`);
  void report('error', String(err));
});

// Scenarios the bridge test drives from the browser.
declare global {
  interface Window {
    demo: typeof demoApi;
  }
}
const demoApi = {
  App,
  EventsOn,
  BrowserOpenURL,
  ClipboardSetText,
  runtime,
};
window.demo = demoApi;
